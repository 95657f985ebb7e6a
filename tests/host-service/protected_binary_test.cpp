// Freeing the protected binary: which processes are ended, and when nothing is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "host-service/cli_output.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/service_install.hpp"
#include "platform/base/clock.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/host-service/user_hold.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"
#include "tests/support/hook_clock.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace protected_binary_test {

namespace fs = std::filesystem;

constexpr const char* kProtected = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
constexpr const char* kUserCopy = "C:\\Users\\alice\\AppData\\Local\\Kelvara\\kelvara-host-service.exe";

template <class T>
Status status_of(Result<T> r) {
  if (r) return ok();
  return std::move(r).error();
}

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


using test::HookClock;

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

// The copy of the new build is SYSTEM's and the Administrators' alone from the moment it is
// made until it is in place: a standard user gets no right on it, so she can neither read
// nor hold it. In place, it is what the accounts that run it may read and run, and no more.
// A user who holds the file in place open (sharing reading only) keeps it from being
// replaced: the staging says which file and that another process holds it, never that the
// service does, puts nothing in place and leaves no copy behind.
TEST_F(ProtectedBinary, AStagedCopyIsTheAdministratorsAloneUntilItIsInPlace) {
  const std::string source = "C:\\Users\\alice\\Downloads\\kelvara-host-service.exe";
  test::write_host_file(winsim::host_path(source), "build-2");
  winsim::set_module_file_name_for_tests(source);
  const fs::path dest = winsim::host_path(kProtected);
  const std::string before = test::read_host_file(dest);
  auto staged_copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dest.parent_path()))
      if (e.path().filename().string().find(".staging-") != std::string::npos)
        out.push_back(std::string(kProtected) + e.path().filename().string().substr(std::string("kelvara-host-service.exe").size()));
    return out;
  };
  constexpr win::DWORD kReadRun = 0x1200a9;

  auto prepared = prepare_protected_staging();
  ASSERT_TRUE(prepared.ok()) << prepared.error().one_line();
  auto copies = staged_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::sddl_of(copies[0]), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  // He may read its attributes, as Windows lets anyone who may list the folder, and nothing more.
  EXPECT_EQ(test::rights_of("bob", copies[0]) & ~win::FILE_READ_ATTRIBUTES, 0u) << "bob may open the staged copy";
  auto placed = commit_protected_staging(*prepared);
  ASSERT_TRUE(placed.ok()) << placed.error().one_line();
  EXPECT_EQ(test::read_host_file(dest), "build-2");
  EXPECT_EQ(test::sddl_of(kProtected), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  EXPECT_EQ(test::rights_of("bob", kProtected) & ~kReadRun, 0u);
  EXPECT_EQ(test::rights_of("bob", kProtected) & kReadRun, kReadRun);
  EXPECT_TRUE(staged_copies().empty());
  for (const auto& e : fs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".previous-"), std::string::npos) << e.path();

  // Bob reads it, sharing reading only.
  test::write_host_file(winsim::host_path(source), "build-3");
  auto held = test::hold_as("bob", kProtected, win::FILE_SHARE_READ);
  ASSERT_TRUE(held.file.has_value());
  ManualClock clock;  // the wait for leftovers to let go, in virtual time
  const auto refused = stage_protected_service_binary(clock);
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().one_line();
  EXPECT_NE(text.find("could not open " + std::string(kProtected) + " to replace it: "), std::string::npos) << text;
  EXPECT_NE(text.find("(os error 32): another process holds it open (any account that may read it can) — " +
                      std::string(kProtected) + " was NOT replaced"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("is the service still running"), std::string::npos) << text;
  held.file.reset();
  EXPECT_EQ(test::read_host_file(dest), "build-2");
  EXPECT_TRUE(staged_copies().empty());
  winsim::set_module_file_name_for_tests(std::nullopt);
}

// --install started from the protected binary itself, its path typed in other letters'
// case: Windows names one file by both, so nothing is staged, and the file in place stays
// the very file it was (a copy renamed over it would be another).
TEST_F(ProtectedBinary, StagingFromTheProtectedBinaryTypedInAnotherCaseCopiesNothing) {
  const std::string typed = "c:\\PROGRAM FILES\\kelvara\\Kelvara-Host-Service.EXE";
  const fs::path dest = winsim::host_path(kProtected);
  ASSERT_EQ(winsim::host_path(typed), dest);
  struct ::stat before{}, after{};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  const std::string bytes = test::read_host_file(dest);
  winsim::set_module_file_name_for_tests(typed);
  ManualClock clock;
  const auto staged = stage_protected_service_binary(clock);
  winsim::set_module_file_name_for_tests(std::nullopt);
  ASSERT_TRUE(staged.ok()) << staged.error().one_line();
  EXPECT_EQ(*staged, kProtected);
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a copy was put in place of the protected binary";
  EXPECT_EQ(test::read_host_file(dest), bytes);
  for (const auto& e : fs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
}

// --install started from her Downloads folder. Windows lets her rename the running
// executable away (she can neither delete nor write it) and put a build of hers at its
// name; the machine does too. Whenever she does it, what is staged is the build that runs
// or nothing, never hers: at the start path before the copy, her file is refused as not
// the running image; once the copy began, the image is held and her rename is refused.
TEST_F(ProtectedBinary, AFileSwappedInAtTheStartPathIsNeverStaged) {
  const std::string source = "C:\\Users\\alice\\Downloads\\kelvara-host-service.exe";
  const std::string moved = "C:\\Users\\alice\\Downloads\\renamed-away.exe";
  const auto as_alice = [this](const std::function<Status()>& act) {
    set_env("WINSIM_PROCESS_USER", "alice");
    set_env("WINSIM_PROCESS_SESSION", "1");
    Status st = act();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    return st;
  };
  {  // the premise, with a process running from her Downloads
    fs::create_directories(winsim::host_path(source).parent_path());
    fs::copy_file(KV_SPAWN_PROBE_BIN, winsim::host_path(source));
    test::write_probe_plan("sleep");
    auto proc = run(source);
    ASSERT_TRUE(running(proc));
    const auto record = [&](const std::string& plan) {
      std::optional<nlohmann::json> r;
      for (int i = 0; i < 1500; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if ((r = test::read_probe_record(win::GetProcessId(proc.get()))) && (*r)["plan"] == plan) return r;
      return std::optional<nlohmann::json>();
    };
    const auto at_start = record("sleep");
    ASSERT_TRUE(at_start);
    EXPECT_EQ((*at_start)["module"], source);
    const auto code = [](const Status& st) { return st.ok() ? 0u : st.error().os_code().value_or(0); };
    EXPECT_EQ(code(as_alice([&] { return status_of(win::create_file(source, win::GENERIC_WRITE, 0, win::OPEN_EXISTING)); })),
              win::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(code(as_alice([&] { return win::delete_file(source); })), win::ERROR_ACCESS_DENIED);
    ASSERT_TRUE(as_alice([&] { return win::move_file(source, moved, 0); }).ok());
    ASSERT_TRUE(as_alice([&] { return win::write_file(source, "her build", false); }).ok());
    EXPECT_TRUE(running(proc)) << "it runs on from the name it was moved to";
    // The name it learns for its image is still the one it was started by, where her build
    // now stands; its image is the file she moved away.
    test::write_probe_plan("record");
    const auto after = record("record");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["module"], source);
    win::TerminateProcess(proc.get(), 1);
    win::WaitForSingleObject(proc.get(), 5000);
  }

  const std::string build = std::string(150'000, 'a') + "the build";
  const fs::path dest = winsim::host_path(kProtected);
  const std::string before = test::read_host_file(dest);
  struct Case {
    const char* name;
    const char* call;    // the call at whose start she acts
    std::string object;  // of that call
    bool refused;        // the staging is refused (else it stages the build)
  };
  const Case cases[] = {
      {"at the start path, before the copy", "CreateFileW", source, true},
      {"while the copy is flushed", "FlushFileBuffers", ".staging-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(winsim::host_path(moved));
    test::write_host_file(winsim::host_path(source), build);
    test::write_host_file(dest, before);
    winsim::set_module_file_name_for_tests(source);
    std::optional<Status> her_rename;
    HookClock clock([&] {
      // She renames the running image away and puts her build at its name, which is the
      // name this process still learns for its image, as on Windows.
      her_rename = as_alice([&] { return win::move_file(source, moved, 0); });
      if (!her_rename->ok()) return;
      (void)as_alice([&] { return win::write_file(source, "her build", false); });
    });
    set_process_clock(&clock);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_TRUE(winsim::add_fault_rule({.call = c.call, .object = c.object, .count = 1, .effect = "delay:1"}).ok());
    const auto staged = stage_protected_service_binary(clock);
    set_process_clock(nullptr);
    ASSERT_TRUE(her_rename.has_value()) << "she never had her moment";
    EXPECT_NE(test::read_host_file(dest), "her build") << "her file was staged";
    if (c.refused) {
      EXPECT_TRUE(her_rename->ok());
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error().one_line(),
                source + " is no longer the executable this process runs (it was moved away and another file put at "
                         "its name since the start) — the protected service binary was NOT replaced");
      EXPECT_EQ(test::read_host_file(dest), before);
    } else {
      ASSERT_FALSE(her_rename->ok());
      EXPECT_EQ(her_rename->error().os_code(), win::ERROR_SHARING_VIOLATION);
      ASSERT_TRUE(staged.ok()) << staged.error().one_line();
      EXPECT_EQ(test::read_host_file(dest), build);
    }
    for (const auto& e : fs::directory_iterator(dest.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos) << e.path();
  }
}

// A first staging that fails leaves no empty install folder behind, and one run from a file
// the machine cannot open (a build outside its drives) says so and what to do, before it
// makes anything. A folder that was there before stays.
TEST_F(ProtectedBinary, AFailedFirstStagingLeavesNoFolder) {
  const fs::path folder = winsim::host_path(kProtected).parent_path();
  const std::string downloaded = "C:\\Users\\alice\\Downloads\\kelvara-host-service.exe";
  test::write_host_file(winsim::host_path(downloaded), "a build");
  struct Row {
    const char* what;
    std::string source;
    bool copy_fails;
    bool folder_before;
    std::string error;
  };
  const Row rows[] = {
      {"outside the machine", "/nowhere/build/kelvara-host-service", false, false,
       "the running executable /nowhere/build/kelvara-host-service is not a file on this machine's drives, so "
       "nothing was copied to " +
           std::string(kProtected) +
           ": copy it onto the machine's drive (for example into C:\\Users\\Public) and run it from there: The system "
           "cannot find the path specified. (os error 3)"},
      {"the copy fails", downloaded, true, false,
       "copy " + downloaded + " -> " + kProtected +
           " (needs elevation): There is not enough space on the "
           "disk. (os error 112)"},
      {"the copy fails, the folder was there", downloaded, true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder);
    if (row.folder_before) fs::create_directories(folder);
    if (row.copy_fails) {
      ASSERT_TRUE(winsim::add_fault_rule({"WriteFile", ".staging-", 112, 1, 0, "fail"}).ok());
    }
    winsim::set_module_file_name_for_tests(row.source);
    ManualClock clock;
    const auto staged = stage_protected_service_binary(clock);
    winsim::set_module_file_name_for_tests(std::nullopt);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    ASSERT_FALSE(staged.ok());
    if (!row.error.empty()) {
      EXPECT_EQ(staged.error().one_line(), row.error);
    }
    EXPECT_EQ(fs::exists(folder), row.folder_before);
    EXPECT_TRUE(!row.folder_before || fs::is_empty(folder));
  }
}

// A build run without the machine named (no WINSIM_ROOT) acts on the default machine, where
// it is not a file: the refusal says the variable is not set, which machine that left, and
// the line that names the machine `make run` keeps beside the build, when there is one.
TEST_F(ProtectedBinary, ABuildRunWithoutTheMachineNamedSaysHowToNameIt) {
  test::ScratchDir scratch("kv-unnamed");
  const fs::path build = scratch.path() / "build", home = scratch.path() / "home";
  const std::string exe = (build / "host-service" / "kelvara-host-service").string();
  const std::string dest = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
  const std::string head = "the running executable " + exe + " is not a file on this machine's drives, so nothing " +
                           "was copied to " + dest + ": WINSIM_ROOT is not set, so this is the machine under " +
                           (home / ".kelvara-winsim").string() + "; ";
  const std::string tail = ", then copy it onto that machine's drive (for example into C:\\Users\\Public) and run it "
                           "from there: The system cannot find the path specified. (os error 3)";
  set_env("WINSIM_ROOT", nullptr);
  set_env("HOME", home.c_str());
  const auto refusal = [&] {
    const Status st = check_staging_source(exe, dest);
    return st.ok() ? std::string("accepted") : st.error().one_line();
  };
  EXPECT_EQ(refusal(), head + "to use another, export WINSIM_ROOT naming its folder (`make run` keeps its machine in "
                              "<build>/winsim-root)" + tail);
  fs::create_directories(build / "winsim-root");
  EXPECT_EQ(refusal(), head + "to use the machine `make run` keeps beside this build, run `export WINSIM_ROOT=" +
                           (build / "winsim-root").string() + "`" + tail);
  EXPECT_FALSE(fs::exists(home / ".kelvara-winsim")) << "the refusal made a machine";
  set_env("WINSIM_ROOT", root_.c_str());
}

// The folders the service runs from keep their own lists: a standard user can read and run
// the service's executable but neither replace it, nor move her own file over it, nor put
// a build into the staging folder; and her --install stops before anything is copied.
TEST_F(ProtectedBinary, UsersCannotReplaceTheServiceExecutable) {
  const std::string folder = "C:\\Program Files\\Kelvara";
  const std::string staging = folder + "\\staging";
  const std::string staged = staging + "\\kelvara-host-service.exe";
  ASSERT_TRUE(make_protected_folder(folder, storage::AccessList::install_folder).ok());
  ASSERT_TRUE(make_protected_folder(staging, storage::AccessList::staging_folder).ok());
  const auto list_of = [](const std::string& path) {
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string wide = *utf8_to_utf16(path);
    if (win::GetNamedSecurityInfoW(wide.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd) != win::ERROR_SUCCESS)
      return std::string("(none)");
    win::LPWSTR text = nullptr;
    std::string out = "(unreadable)";
    if (win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, win::SDDL_REVISION_1,
                                                                  win::DACL_SECURITY_INFORMATION, &text, nullptr)) {
      out = *utf16_to_utf8(text);
      win::LocalFree(text);
    }
    win::LocalFree(sd);
    return out;
  };
  EXPECT_EQ(list_of(folder), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(list_of(staging), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(list_of("C:\\Program Files"), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  const std::string before = test::read_host_file(winsim::host_path(kProtected));
  // Her own build, in her profile.
  const std::string mine = "C:\\Users\\alice\\Downloads\\kelvara-host-service.exe";
  test::write_host_file(winsim::host_path(mine), "her build");

  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  const auto denied = [](const Status& st) { return !st.ok() && st.error().os_code() == win::ERROR_ACCESS_DENIED; };
  EXPECT_TRUE(win::create_file(kProtected, win::GENERIC_READ | win::GENERIC_EXECUTE, win::FILE_SHARE_READ,
                               win::OPEN_EXISTING)
                  .ok());
  struct Attempt {
    const char* what;
    Status outcome;
  };
  const Attempt attempts[] = {
      {"write the executable", status_of(win::create_file(kProtected, win::GENERIC_WRITE, 0, win::OPEN_EXISTING))},
      {"move her build over it", win::move_file(mine, kProtected, win::MOVEFILE_REPLACE_EXISTING)},
      {"delete it", win::delete_file(kProtected)},
      {"plant a staged build", status_of(win::create_file(staged, win::GENERIC_WRITE, 0, win::CREATE_NEW))},
      {"move her build into staging", win::move_file(mine, staged, 0)},
      {"plant beside it", win::write_file(folder + "\\kelvara-host-service.exe.staging-1", "x", false)},
      {"make a folder in it", win::create_directory_all(folder + "\\sub")},
      {"make a folder in Program Files", win::create_directory_all("C:\\Program Files\\Mine")},
  };
  for (const auto& a : attempts) EXPECT_TRUE(denied(a.outcome)) << a.what;
  EXPECT_EQ(test::read_host_file(winsim::host_path(kProtected)), before);
  EXPECT_FALSE(fs::exists(winsim::host_path(staged)));
  EXPECT_TRUE(fs::exists(winsim::host_path(mine)));

  // On a machine without the service, her --install fails before anything is copied.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  set_env("WINSIM_PROCESS_SESSION", "0");
  fs::remove_all(winsim::host_path(folder));
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  ManualClock clock;
  EXPECT_FALSE(install_service(clock).ok());
  EXPECT_FALSE(fs::exists(winsim::host_path(folder)));
}

}  // namespace protected_binary_test
}  // namespace kv::service
