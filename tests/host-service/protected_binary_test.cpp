// Freeing the protected binary: which processes are ended, and when nothing is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host-service/cli_output.hpp"
#include "host-service/protected_binary.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/process.hpp"
#include "platform/winsim.hpp"
#include "platform/winsim_scm.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace protected_binary_test {

namespace fs = std::filesystem;

constexpr const char* kProtected = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
constexpr const char* kUserCopy = "C:\\Users\\alice\\AppData\\Local\\Kelvara\\kelvara-host-service.exe";

class ProtectedBinary : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    set_cli_output_for_tests([this](const std::string& line) { printed_ += line; });
    for (const char* p : {kProtected, kUserCopy}) {
      fs::create_directories(winsim::host_path(p).parent_path());
      fs::copy_file("/bin/sleep", winsim::host_path(p));
    }
  }
  void TearDown() override {
    set_cli_output_for_tests(nullptr);
    MachineTest::TearDown();
  }
  // A process of the machine running `image` (a copy of sleep).
  win::OwnedHandle run(const std::string& image) {
    auto cl = utf8_to_utf16("\"" + image + "\" 120").value();
    const auto app = utf8_to_utf16(image).value();
    win::STARTUPINFOW si{};
    si.cb = sizeof si;
    win::PROCESS_INFORMATION pi{};
    EXPECT_TRUE(win::CreateProcessW(app.c_str(), cl.data(), nullptr, nullptr, 0, win::CREATE_NO_WINDOW, nullptr,
                                    nullptr, &si, &pi));
    win::CloseHandle(pi.hThread);
    return win::OwnedHandle(pi.hProcess);
  }
  static bool running(const win::OwnedHandle& h) { return win::WaitForSingleObject(h.get(), 0) == win::WAIT_TIMEOUT; }
  std::string printed_;
};

TEST_F(ProtectedBinary, OnlyLeftoversOfTheProtectedPathAreEnded) {
  auto holder = run(kProtected);
  auto other = run(kUserCopy);
  EXPECT_FALSE(protected_binary_is_free(kProtected));
  EXPECT_TRUE(ensure_protected_binary_free(kProtected));
  EXPECT_FALSE(running(holder));
  EXPECT_TRUE(running(other));  // same file name, another place
  EXPECT_EQ(printed_, std::string("kelvara-host-service: freed ") + kProtected + " after reaping 1 leftover process(es)\n");
  EXPECT_TRUE(protected_binary_is_free(kProtected));
  EXPECT_TRUE(protected_binary_is_free("C:\\no\\such\\file.exe"));
}

TEST_F(ProtectedBinary, NothingIsEndedWhileTheServiceMayBeLive) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string line;
  };
  const std::string refusal = std::string("kelvara-host-service: KelvaraHostSvc is registered and not stopped; refusing "
                                          "to terminate the running host to free ") + kProtected + "\n";
  const Case cases[] = {
      {"the control arm", [this] { set_env("KELVARA_SKIP_PROTECTED_REAP", "1"); },
       "kelvara-host-service: KELVARA_SKIP_PROTECTED_REAP=1 — skipping the reap (control arm)\n"},
      {"a live registration",
       [] {
         ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", kProtected).ok());
         ASSERT_TRUE(winsim::hang_service("KelvaraHostSvc", 4u, false).ok());
       },
       refusal},
      {"a manager that cannot be asked",
       [] { ASSERT_TRUE(winsim::add_fault_rule({"OpenSCManagerW", "", 5, 1, 0, "fail"}).ok()); }, refusal},
      {"a service that cannot be opened",
       [] {
         ASSERT_TRUE(winsim::add_service("KelvaraHostSvc", kProtected).ok());
         ASSERT_TRUE(winsim::add_fault_rule({"OpenServiceW", "KelvaraHostSvc", 5, 1, 0, "fail"}).ok());
       },
       refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    auto holder = run(kProtected);
    printed_.clear();
    EXPECT_FALSE(ensure_protected_binary_free(kProtected));
    EXPECT_TRUE(running(holder));
    EXPECT_EQ(printed_, c.line);
    win::TerminateProcess(holder.get(), 1);
    win::WaitForSingleObject(holder.get(), 10000);
    set_env("KELVARA_SKIP_PROTECTED_REAP", nullptr);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    std::error_code ec;
    fs::remove(winsim::service_file("KelvaraHostSvc"), ec);
  }
}

TEST_F(ProtectedBinary, OnlyTheSingleCharacterOneSkipsTheReap) {
  for (const char* value : {"true", "01", "", "1 "}) {
    SCOPED_TRACE(value);
    set_env("KELVARA_SKIP_PROTECTED_REAP", value);
    auto holder = run(kProtected);
    EXPECT_TRUE(ensure_protected_binary_free(kProtected));
    EXPECT_FALSE(running(holder));
  }
}

TEST_F(ProtectedBinary, PathsCompareIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(paths_equal_ignoring_ascii_case("C:\\PROGRAM FILES\\Kelvara\\X.EXE", "c:\\program files\\kelvara\\x.exe"));
  EXPECT_FALSE(paths_equal_ignoring_ascii_case("C:\\Program Files\\Kelvara\\x.exe", "C:\\Program Files\\Kelvara\\y.exe"));
  EXPECT_FALSE(paths_equal_ignoring_ascii_case("C:\\Ä\\x.exe", "C:\\ä\\x.exe"));  // only A to Z fold
  // Two names of one existing file are the same path.
  EXPECT_TRUE(paths_equal_ignoring_ascii_case(kProtected, "C:\\Program Files\\Kelvara\\.\\kelvara-host-service.exe"));
}

TEST_F(ProtectedBinary, RegisteredCommandLinesAreQuotedWhenTheyMustBe) {
  EXPECT_EQ(service_command_line(kProtected), std::string("\"") + kProtected + "\"");
  EXPECT_EQ(service_command_line("C:\\Kelvara\\k.exe"), "C:\\Kelvara\\k.exe");
  EXPECT_EQ(service_command_line(""), "\"\"");
  EXPECT_EQ(service_command_line("C:\\a\"b\\k.exe"), "\"C:\\a\\\"b\\k.exe\"");
  EXPECT_EQ(service_command_line("C:\\new\nline\\k.exe"), "\"C:\\new\nline\\k.exe\"");
}


// A clock whose sleeps run a hook instead: with a delay rule the hook acts at one chosen
// moment inside a call.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<void()> hook) : hook_(std::move(hook)) {}
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override { hook_(); }

 private:
  std::function<void()> hook_;
};

// The staged copy is compared byte for byte with the build being staged: a copy of the
// right size whose bytes differ (here one byte past the first 64 KiB, changed after it was
// written) never replaces the protected binary.
TEST_F(ProtectedBinary, AStagedCopyThatDiffersFromTheBuildIsRefused) {
  const std::string source = "C:\\Users\\alice\\Downloads\\kelvara-host-service.exe";
  const std::string build = std::string(150'000, 'a') + "build-2";
  test::write_host_file(winsim::host_path(source), build);
  winsim::set_module_file_name_for_tests(source);
  const fs::path dest = winsim::host_path(kProtected);
  const std::string before = test::read_host_file(dest);
  int changed = 0;
  HookClock clock([&] {
    for (const auto& e : fs::directory_iterator(dest.parent_path())) {
      if (e.path().filename().string().find(".staging-") == std::string::npos) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100'000);
      f.put('b');
      ++changed;
    }
  });
  set_process_clock(&clock);
  ASSERT_TRUE(winsim::add_fault_rule({.call = "FlushFileBuffers", .object = ".staging-", .count = 1, .effect = "delay:1"})
                  .ok());
  const auto staged = stage_protected_service_binary(clock);
  set_process_clock(nullptr);
  EXPECT_EQ(changed, 1);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().one_line(), std::string(kProtected) +
                                           " does not match the build being staged — the protected service binary "
                                           "was NOT replaced");
  EXPECT_EQ(test::read_host_file(dest), before) << "the protected binary was replaced";
  for (const auto& e : fs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();

  // The same staging with the copy left alone replaces it.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  const auto again = stage_protected_service_binary(clock);
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(test::read_host_file(dest), build);
}

}  // namespace protected_binary_test
}  // namespace kv::service
