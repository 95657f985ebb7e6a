// The verified self-refresh as the helper runs it: LocalSystem in session 1 where alice is
// logged on, the desktop app's signed copy in her local application data, signatures made
// by the minisign command with the test build's own key (or another one), and the spawn
// probe as the candidate build, so a started copy records its command line.
#include "host-service/self_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/encoding/base64.hpp"
#include "core/storage/access_lists.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/jobapi.hpp"
#include "platform/win/processthreads.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim_reparse.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/spawn.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/support/build_keys.hpp"
#include "tests/support/hook_clock.hpp"
#include "tests/support/thread_census.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"

namespace kv::test {
namespace self_refresh_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::SelfRefreshError;

constexpr const char* kDesktopFolder = "C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop";
constexpr const char* kTriple = "C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop\\kelvara-host-service-x86_64-pc-windows-msvc.exe";
constexpr const char* kPlain = "C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop\\kelvara-host-service.exe";
constexpr const char* kStaging = "C:\\Program Files\\Kelvara\\staging\\kelvara-host-service.exe";

enum class Tamper { none, byte, comment_edit };

// The bytes this process has read from files of the machine so far.
uint64_t bytes_read() {
  win::IO_COUNTERS io{};
  EXPECT_TRUE(win::GetProcessIoCounters(win::GetCurrentProcess(), &io));
  return io.ReadTransferCount;
}

std::string staged_text(const std::string& version, const std::string& from) {
  return "staged " + version + " from " + from + " and asked the service to restart into it";
}

class SelfRefresh : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // The helper holds SeTcbPrivilege: it looks up the console user's token.
    const Status tcb = service::enable_tcb_privilege();
    ASSERT_TRUE(tcb.ok()) << tcb.error().one_line();
    if (test::update_secret_key().empty()) GTEST_SKIP() << "this build carries no test update key";
    const auto other = run_command("minisign -G -W -p '" + (root_ / "other.pub").string() + "' -s '" +
                                   (root_ / "other.key").string() + "'");
    ASSERT_EQ(other.status, 0) << other.err;
    write_probe_plan("exit 0");
  }
  // Copies the probe to `path` with `extra` appended (a build of its own) and signs it; a
  // `small` candidate is a few bytes instead, for refreshes that never start it.
  void place(const std::string& path, const std::string& comment, bool legacy = false,
             const std::string& key = test::update_secret_key(), const std::string& extra = "", bool small = false) {
    const fs::path file = host(path);
    fs::create_directories(file.parent_path());
    fs::remove(file);
    if (small)
      write_host_file(file, std::string("MZ not started\n") + std::string(300, '\0'));
    else
      fs::copy_file(KV_SPAWN_PROBE_BIN, file);
    if (!extra.empty()) std::ofstream(file, std::ios::app | std::ios::binary) << extra;
    fs::remove(file.string() + ".sig");
    const auto r = run_command("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s '" + key + "' -m '" +
                               file.string() + "' -x '" + file.string() + ".sig' -t '" + comment + "'");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string shown(const service::SelfRefreshResult& r) {
    return r.ok() ? r.value() : service::format_self_refresh_error(r.error());
  }
  // The process-table rows of started staged copies.
  static std::vector<winsim::ProcessRow> staged_starts() {
    std::vector<winsim::ProcessRow> out;
    for (auto& row : winsim::process_rows())
      if (row.image == kStaging) out.push_back(row);
    return out;
  }
  static void wait_all_ended() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (const auto& row : staged_starts())
      while (winsim::process_row_live(row) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  static std::string tab(const std::string& version_token) {
    return "timestamp:1765600000\tfile:kelvara-host-service.exe\t" + version_token;
  }
};

TEST(SelfRefreshVersion, ParsingAndOrder) {
  const struct {
    const char* text;
    std::optional<service::ReleaseVersion> parsed;
  } cases[] = {
      {"0.0.103", service::ReleaseVersion{0, 0, 103}},
      {"0.0.103-rc1", service::ReleaseVersion{0, 0, 103}},
      {"1.2+build.7", service::ReleaseVersion{1, 2}},
      {"007", service::ReleaseVersion{7}},
      {"18446744073709551615", service::ReleaseVersion{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},
      {"v0.0.104", std::nullopt},
      {"0..104", std::nullopt},
      {"0.0.", std::nullopt},
      {"", std::nullopt},
      {"-rc1", std::nullopt},
      {"1. 2", std::nullopt},
      {"١.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service::parse_release_version(c.text), c.parsed) << c.text;
  using V = service::ReleaseVersion;
  EXPECT_EQ(service::compare_release_versions(V{1, 2}, V{1, 2, 0}), 0);
  EXPECT_EQ(service::compare_release_versions(V{0, 1}, V{0, 0, 103}), 1);
  EXPECT_EQ(service::compare_release_versions(V{0, 0, 102}, V{0, 0, 103}), -1);
  EXPECT_EQ(service::compare_release_versions(V{0, 0, 103, 1}, V{0, 0, 103}), 1);
}

// Signatures by the minisign command in both forms, tampering, and the version rule, each
// through the whole refresh.
TEST_F(SelfRefresh, Verify) {
  const std::string other = (root_ / "other.key").string();
  const std::string no_version = "signature carries no version: in its trusted comment (";
  const struct {
    const char* what;
    std::string comment;
    bool legacy = false;
    std::string key = test::update_secret_key();
    Tamper tamper = Tamper::none;
    std::string shown;
  } cases[] = {
      {"default form", tab("version:0.0.104"), false, test::update_secret_key(), {}, staged_text("0.0.104", kPlain)},
      {"legacy form", "version:0.0.104", true, test::update_secret_key(), {}, staged_text("0.0.104", kPlain)},
      {"another key", tab("version:0.0.104"), false, other, {},
       "signature did not verify: The signature was created with a different key than the one provided"},
      {"one byte changed", tab("version:0.0.104"), false, test::update_secret_key(), Tamper::byte,
       "signature did not verify: The signature verification failed"},
      {"comment edited", tab("version:0.0.102"), false, test::update_secret_key(),
       Tamper::comment_edit, "signature did not verify: The signature verification failed"},
      {"0.0.103-rc1", tab("version:0.0.103-rc1"), false, test::update_secret_key(), {}, "already running 0.0.103"},
      {"0.0.103.0", tab("version:0.0.103.0"), false, test::update_secret_key(), {}, "already running 0.0.103"},
      {"0.1", tab("version:0.1"), false, test::update_secret_key(), {}, staged_text("0.1", kPlain)},
      {"0.0.102", tab("version:0.0.102"), false, test::update_secret_key(), {},
       "refusing to stage 0.0.102 over the newer running 0.0.103"},
      {"v0.0.104", tab("version:v0.0.104"), false, test::update_secret_key(), {},
       "refusing to stage v0.0.104 over the newer running 0.0.103"},
      {"Version:", tab("Version:0.0.104"), false, test::update_secret_key(), {}, no_version + tab("Version:0.0.104") + ")"},
      {"empty", tab("version:") + " version:0.0.104", false, test::update_secret_key(), {},
       no_version + tab("version:") + " version:0.0.104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(kPlain, c.comment, c.legacy, c.key, "", c.shown.rfind("staged ", 0) != 0);
    const fs::path file = host(kPlain);
    if (c.tamper == Tamper::byte) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put('\x5a');
    } else if (c.tamper == Tamper::comment_edit) {
      std::string sig = read_host_file(file.string() + ".sig");
      sig.replace(sig.find("version:0.0.102"), 15, "version:0.0.109");
      write_host_file(file.string() + ".sig", sig);
    }
    const size_t starts = staged_starts().size();
    const auto got = service::self_refresh_service_binary();
    EXPECT_EQ(shown(got), c.shown);
    if (!got.ok()) {
      EXPECT_EQ(staged_starts().size(), starts);
      continue;
    }
    // The staged copy is the candidate, started detached with --refresh and no window.
    EXPECT_EQ(read_host_file(host(kStaging)), read_host_file(file));
    const auto rows = staged_starts();
    ASSERT_EQ(rows.size(), starts + 1);
    EXPECT_EQ(rows.back().command_line, "\"" + std::string(kStaging) + "\" --refresh");
    EXPECT_EQ(rows.back().creation_flags, 0x08000008u);
    EXPECT_EQ(rows.back().user, "SYSTEM");
    wait_all_ended();
  }
  const auto logged = lines_with("[KL-HOST-SVC] self-refresh: signature verified, staged, restarting into the new build");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[2].find("version=\"0.1\""), std::string::npos) << logged[2];
}

TEST_F(SelfRefresh, CandidateChoiceAndMissingFiles) {
  // Nothing there: named by the folder above the desktop app's.
  EXPECT_EQ(shown(service::self_refresh_service_binary()),
            "no detached signature beside C:\\Users\\alice\\AppData\\Local");
  // A folder under the first name does not count; the second name without a signature.
  fs::create_directories(host(kTriple));
  place(kPlain, "version:0.0.104");
  fs::remove(host(std::string(kPlain) + ".sig"));
  EXPECT_EQ(shown(service::self_refresh_service_binary()), std::string("no detached signature beside ") + kPlain);
  // A signature that is not UTF-8.
  write_host_file(host(std::string(kPlain) + ".sig"), "untrusted comment: \xff\n");
  EXPECT_EQ(shown(service::self_refresh_service_binary()), std::string("no detached signature beside ") + kPlain);
  // An oversized signature is refused before it is read.
  write_host_file(host(std::string(kPlain) + ".sig"), std::string(service::kMaxSignatureBytes + 1, 'a'));
  const std::string big = shown(service::self_refresh_service_binary());
  EXPECT_EQ(big, "read " + std::string(kPlain) + ".sig: the signature is too large (more than 65536 bytes)");
  // A malformed signature.
  write_host_file(host(std::string(kPlain) + ".sig"), "untrusted comment: x\nnot base64\n");
  EXPECT_EQ(shown(service::self_refresh_service_binary()),
            "signature did not verify: signature did not parse: Invalid encoding in minisign data");

  // An oversized candidate with a signature that parses is refused before it is read (a
  // sparse file).
  place(kPlain, tab("version:0.0.104"), false, test::update_secret_key(), "", true);
  fs::resize_file(host(kPlain), service::kMaxCandidateBytes + 1);
  const std::string huge = shown(service::self_refresh_service_binary());
  EXPECT_EQ(huge, "read " + std::string(kPlain) + ": the candidate is too large (more than 268435456 bytes)");

  // With both builds present the one named with the target triple is used.
  fs::remove(host(kTriple));
  place(kPlain, tab("version:0.0.104"));
  place(kTriple, tab("version:0.0.105"), false, test::update_secret_key(), "triple");
  EXPECT_EQ(shown(service::self_refresh_service_binary()), staged_text("0.0.105", kTriple));
  EXPECT_EQ(read_host_file(host(kStaging)), read_host_file(host(kTriple)));
  wait_all_ended();
  EXPECT_TRUE(staged_starts().size() == 1u);
}

TEST_F(SelfRefresh, NoConsoleUser) {
  place(kPlain, "version:0.0.104");
  ASSERT_TRUE(winsim::logoff_session(1).ok());
  EXPECT_EQ(shown(service::self_refresh_service_binary()), "no console user is logged in");
  ASSERT_TRUE(winsim::switch_console_session(std::nullopt).ok());
  EXPECT_EQ(shown(service::self_refresh_service_binary()), "no console user is logged in");
  EXPECT_TRUE(staged_starts().empty());
}

// The staged file changed between the write and the read-back: nothing is started.
TEST_F(SelfRefresh, AStagedFileChangedBeforeTheReadBackIsNotStarted) {
  place(kPlain, "version:0.0.104");
  service::SelfRefreshSettings settings;
  settings.after_write = [&](const std::string& staged) {
    EXPECT_EQ(staged, kStaging);
    std::ofstream(host(staged), std::ios::app | std::ios::binary) << "planted";
  };
  EXPECT_EQ(shown(service::self_refresh_service_binary(settings)),
            "signature did not verify: The signature verification failed");
  EXPECT_TRUE(staged_starts().empty());
  // A change to her file once the staging file is written never reaches it.
  settings.after_write = nullptr;
  std::string changed_on_disk;
  settings.after_write = [&](const std::string& staged) {
    std::ofstream(host(kPlain), std::ios::app | std::ios::binary) << "swapped";
    changed_on_disk = read_host_file(host(staged));
  };
  const std::string signed_bytes = read_host_file(host(kPlain));
  EXPECT_EQ(shown(service::self_refresh_service_binary(settings)), staged_text("0.0.104", kPlain));
  EXPECT_EQ(changed_on_disk, signed_bytes);
  wait_all_ended();

  // Only SYSTEM and Administrators may change the staged build between its check and its
  // start; users cannot even look into the folder.
  EXPECT_EQ(test::sddl_of("C:\\Program Files\\Kelvara\\staging"),
            storage::access_list_sddl(storage::AccessList::staging_folder));
  wait_all_ended();
}

// Her file is read once: each piece is hashed and written to the staging folder as it comes,
// and the staged copy is read back once, so a refresh reads her build's bytes twice in all
// (it read them three times when her file was hashed, then copied, then the copy checked).
// While it is read she cannot open it for writing; bytes changed under the machine's feet
// during the read are staged only when they were read before the change, which is what the
// signature was checked against, and otherwise nothing is started and nothing is left.
TEST_F(SelfRefresh, HerFileIsReadOnceAndWhatVerifiedIsWhatIsStaged) {
  const std::string writing = std::string(kStaging) + ".writing";
  place(kPlain, "version:0.0.104");
  const uint64_t size = fs::file_size(host(kPlain));
  ASSERT_GT(size, 8u * 65536) << "the probe is the candidate: many pieces";
  const std::string signed_bytes = read_host_file(host(kPlain));
  const uint64_t before = bytes_read();
  ASSERT_EQ(shown(service::self_refresh_service_binary()), staged_text("0.0.104", kPlain));
  const uint64_t read = bytes_read() - before;
  EXPECT_GE(read, 2 * size);
  EXPECT_LT(read, 2 * size + size / 2) << "her build was read more than once";
  EXPECT_EQ(read_host_file(host(kStaging)), signed_bytes);
  EXPECT_FALSE(fs::exists(host(writing)));
  wait_all_ended();

  const struct {
    const char* what;
    uint64_t at;  // the byte changed while her file's third piece is read
    bool staged;
  } cases[] = {
      {"a byte already read", 100, true},
      {"a byte not read yet", size - 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(kPlain, "version:0.0.104");
    std::optional<win::DWORD> her_open;
    test::HookClock clock([&] {
      as("alice", "1");
      auto f = win::create_file(kPlain, win::GENERIC_WRITE,
                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, win::OPEN_EXISTING);
      her_open = f ? 0u : f.error().os_code().value_or(1u);
      as("SYSTEM", "1");
      std::fstream(host(kPlain), std::ios::in | std::ios::out | std::ios::binary).seekp(c.at).put('\x5a');
    });
    set_process_clock(&clock);
    winsim::reset_fault_counters();
    // Her file's fifth read (the signature takes one or two before it) is the hook's moment.
    ASSERT_TRUE(winsim::add_fault_rule({.call = "ReadFile", .object = "Kelvara Desktop", .first = 5, .count = 1,
                                        .effect = "delay:1"})
                    .ok());
    const size_t starts = staged_starts().size();
    const std::string got = shown(service::self_refresh_service_binary());
    set_process_clock(nullptr);
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    EXPECT_EQ(her_open, std::optional<win::DWORD>(win::ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(fs::exists(host(writing)));
    if (c.staged) {
      EXPECT_EQ(got, staged_text("0.0.104", kPlain));
      EXPECT_EQ(read_host_file(host(kStaging)), signed_bytes);
      EXPECT_EQ(staged_starts().size(), starts + 1);
    } else {
      EXPECT_EQ(got, "signature did not verify: The signature verification failed");
      EXPECT_EQ(staged_starts().size(), starts);
    }
    wait_all_ended();
  }
}

// She may hold her file's open, or a read of it, for as long as she likes (an oplock she
// never breaks, a placeholder she never fills): the refresh ends at its deadline, on its
// clock, with why, leaves nothing in the staging folder, and the next refresh runs.
TEST_F(SelfRefresh, AHeldCandidateEndsTheRefreshAtItsDeadline) {
  const std::string writing = std::string(kStaging) + ".writing";
  const std::string mine = "Kelvara Desktop\\kelvara-host-service.exe";
  const struct {
    const char* what;
    winsim::FaultRule held;
  } cases[] = {
      // The signature's open comes first.
      {"her open", {.call = "CreateFileW", .object = mine, .first = 2, .count = 1, .effect = "hold:60000"}},
      // Some pieces in: the signature takes one or two reads before hers.
      {"a read", {.call = "ReadFile", .object = mine, .first = 6, .count = 1, .effect = "hold:60000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(kPlain, "version:0.0.104");
    ManualClock clock;
    service::SelfRefreshSettings settings;
    settings.clock = &clock;
    const size_t starts = staged_starts().size();
    winsim::reset_fault_counters();
    ASSERT_TRUE(winsim::add_fault_rule(c.held).ok());
    const auto start = clock.mono_now();
    auto refresh = std::async(std::launch::async, [&] { return shown(service::self_refresh_service_binary(settings)); });
    // The clock moves once the signature is read (its deadline is on the same clock) and
    // the staging file made, a second at a time until the refresh ends, for at most a
    // minute of real time.
    ASSERT_TRUE(eventually([&] { return fs::exists(host(writing)); }, 30s));
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      ended = refresh.wait_for(10ms) == std::future_status::ready;
      if (!ended) clock.advance(1s);
    }
    const auto waited = clock.mono_now() - start;
    ASSERT_TRUE(winsim::clear_fault_rules().ok());  // let a held call go, however the test ends
    ASSERT_TRUE(ended) << "the refresh waits for her file without end";
    EXPECT_EQ(refresh.get(), "read " + std::string(kPlain) + ": the candidate gave no answer within 120000 ms");
    EXPECT_GE(waited, service::kCandidateReadDeadline);
    EXPECT_FALSE(fs::exists(host(kStaging)));
    EXPECT_FALSE(fs::exists(host(writing)));
    EXPECT_EQ(staged_starts().size(), starts);

    EXPECT_EQ(shown(service::self_refresh_service_binary()), staged_text("0.0.104", kPlain));
    wait_all_ended();
    fs::remove(host(kStaging));
  }
}

// She may hold her signature's open as long as she likes: each refresh ends at the
// signature's deadline on its clock and says it could not read it (the signature is there:
// it is not "no signature"); the held file keeps one reader however many refreshes come,
// nothing is staged, and once she lets go the next refresh runs.
TEST_F(SelfRefresh, AHeldSignatureIsReportedAsUnreadable) {
  place(kPlain, tab("version:0.0.104"));
  const std::string sig = std::string(kPlain) + ".sig";
  ASSERT_TRUE(winsim::add_fault_rule({.call = "CreateFileW", .object = "kelvara-host-service.exe.sig", .effect = "hold:900000"})
                  .ok());
  struct Release {
    ~Release() { (void)winsim::clear_fault_rules(); }
  } release;
  const std::string unreadable = "could not read the signature " + sig + " within 5 s";
  size_t threads_first = 0, readers_first = 0;
  for (int request = 0; request < 12; ++request) {
    SCOPED_TRACE(request);
    const auto start = clock_.mono_now();
    {
      auto refresh = std::async(std::launch::async, [] { return shown(service::self_refresh_service_binary()); });
      bool ended = false;
      for (int i = 0; i < 6000 && !ended; ++i) {
        ended = refresh.wait_for(10ms) == std::future_status::ready;
        if (!ended) clock_.advance(1s);
      }
      ASSERT_TRUE(ended) << "the refresh waits for her signature without end";
      EXPECT_EQ(refresh.get(), unreadable);
    }
    EXPECT_GE(clock_.mono_now() - start, service::kSignatureReadDeadline);
    if (request == 0) {
      threads_first = count_threads();
      readers_first = count_threads("untrusted-read");
    }
  }
  EXPECT_LE(count_threads("untrusted-read"), readers_first);
  EXPECT_LE(count_threads(), threads_first);
  EXPECT_TRUE(staged_starts().empty());
  EXPECT_FALSE(fs::exists(host(kStaging)));

  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  EXPECT_EQ(shown(service::self_refresh_service_binary()), staged_text("0.0.104", kPlain));
  wait_all_ended();
}

// A second refresh while the first staged copy still runs fails at the write and leaves it
// running.
TEST_F(SelfRefresh, ASecondRefreshWhileTheStagedCopyRunsFailsAtTheWrite) {
  write_probe_plan("sleep");
  place(kPlain, "version:0.0.104");
  ASSERT_EQ(shown(service::self_refresh_service_binary()), staged_text("0.0.104", kPlain));
  const auto first = staged_starts();
  ASSERT_EQ(first.size(), 1u);
  // The first copy is running (it has written its record).
  for (int i = 0; i < 1500 && !read_probe_record(first[0].pid); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(read_probe_record(first[0].pid));
  const std::string before = read_host_file(host(kStaging));
  place(kPlain, "version:0.0.105", false, test::update_secret_key(), "second");
  const std::string second = shown(service::self_refresh_service_binary());
  EXPECT_EQ(second.rfind("write " + std::string(kStaging) + ": ", 0), 0u) << second;
  EXPECT_EQ(read_host_file(host(kStaging)), before);
  EXPECT_TRUE(winsim::process_row_live(first[0]));
  EXPECT_EQ(staged_starts().size(), 1u);
  write_probe_plan("exit 0");
  wait_all_ended();
}

// A build without a release key refuses every signature.
TEST_F(SelfRefresh, WithoutAReleaseKeyEverySignatureIsRefused) {
  place(kPlain, "version:0.0.104");
  const std::string data = read_host_file(host(kPlain));
  const std::string sig = read_host_file(host(std::string(kPlain) + ".sig"));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const auto refused = service::verify_update_signature_with("", bytes, sig);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(service::format_self_refresh_error(refused.error()),
            "signature did not verify: public key did not parse: this build carries no release key");
  const auto garbled = service::verify_update_signature_with("not base64!", bytes, sig);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(service::format_self_refresh_error(garbled.error()).rfind("signature did not verify: public key is not base64 text: ", 0), 0u);
  const auto accepted = service::verify_update_signature(bytes, sig);
  ASSERT_TRUE(accepted.ok()) << service::format_self_refresh_error(accepted.error());
  EXPECT_EQ(*accepted, "version:0.0.104");
  service::SelfRefreshSettings none;
  none.key_base64 = "";
  EXPECT_EQ(shown(service::self_refresh_service_binary(none)),
            "signature did not verify: public key did not parse: this build carries no release key");
  EXPECT_TRUE(staged_starts().empty());
}

// A signature that does not parse, or names another key, is refused before a byte of the
// candidate is read: a request costs the helper the signature's few bytes, never the
// candidate's hundreds of megabytes. A signature by the release key over other bytes is
// found out only by reading the whole candidate (which shows that the count sees it).
TEST_F(SelfRefresh, AnUnparsableSignatureReadsNoCandidate) {
  const fs::path file = host(kPlain);
  fs::create_directories(file.parent_path());
  write_host_file(file, "MZ a build");
  const auto sign_with = [&](const std::string& key) {
    const auto r = run_command("minisign -S -W -s '" + key + "' -m '" + file.string() + "' -x '" + file.string() +
                               ".sig' -t 'version:0.0.104'");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_host_file(file.string() + ".sig");
  };
  const std::string by_release = sign_with(test::update_secret_key());
  const std::string by_other = sign_with((root_ / "other.key").string());
  const auto line = [](const std::string& text, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  std::string alg = line(by_release, 1);
  alg.replace(0, 2, "RX");  // Base64 of "E" and another algorithm letter
  // 64 MiB of other bytes than those signed, read by nobody but a refresh.
  constexpr uint64_t kCandidate = 64ull << 20;
  fs::resize_file(file, kCandidate);
  const std::string parse = "signature did not verify: signature did not parse: ";
  const struct {
    const char* what;
    std::string sig;
    std::string shown;
    bool reads_candidate;
  } cases[] = {
      {"five lines", by_release + "one line more\n", parse + "Invalid encoding in minisign data", false},
      {"no Base64", line(by_release, 0) + "\n%%%\n" + line(by_release, 2) + "\n" + line(by_release, 3) + "\n",
       parse + "Invalid encoding in minisign data", false},
      {"another algorithm", line(by_release, 0) + "\n" + alg + "\n" + line(by_release, 2) + "\n" + line(by_release, 3) + "\n",
       parse + "This signature algorithm is not supported by this implementation", false},
      {"another key", by_other,
       "signature did not verify: The signature was created with a different key than the one provided", false},
      {"the release key over other bytes", by_release, "signature did not verify: The signature verification failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_host_file(file.string() + ".sig", c.sig);
    const uint64_t before = bytes_read();
    EXPECT_EQ(shown(service::self_refresh_service_binary()), c.shown);
    const uint64_t read = bytes_read() - before;
    if (c.reads_candidate) {
      EXPECT_GE(read, kCandidate);
    } else {
      EXPECT_LE(read, service::kMaxSignatureBytes) << "the candidate was read";
    }
  }
  EXPECT_TRUE(staged_starts().empty());
  EXPECT_FALSE(fs::exists(host(kStaging)));
}

// Her folder may hold a junction or a mount point aimed anywhere. Whether what it names
// exists never changes the answer, and nothing through it is read: the refresh looks at
// its names through the guarded calls only.
TEST_F(SelfRefresh, ALinkInHerFolderTellsNothingOfWhereItLeads) {
  const std::string secret = "C:\\ProgramData\\Kelvara\\elsewhere";
  const std::string name = "kelvara-host-service-x86_64-pc-windows-msvc.exe";
  place(secret + "\\" + name, "version:0.0.104");  // a signed build where she may not look
  const struct {
    const char* what;
    std::string link;  // the mount point she makes
    std::string aimed_present, aimed_missing;
  } cases[] = {
      {"the desktop app's folder", kDesktopFolder, secret, secret + "-not-there"},
      {"the first build's name", std::string(kDesktopFolder) + "\\" + name, secret + "\\" + name,
       secret + "\\not-there.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> answers;
    for (const std::string& aimed : {c.aimed_present, c.aimed_missing}) {
      fs::remove_all(host(kDesktopFolder));
      if (c.link != kDesktopFolder) {
        as("alice", "1");
        ASSERT_TRUE(win::create_directory_all(kDesktopFolder).ok());
        as("SYSTEM", "1");
      }
      ASSERT_TRUE(winsim::make_mount_point_as("alice", c.link, aimed).ok());
      const uint64_t before = bytes_read();
      answers.push_back(shown(service::self_refresh_service_binary()));
      EXPECT_EQ(bytes_read() - before, 0u) << answers.back();
    }
    EXPECT_EQ(answers[0], answers[1]) << "the answer tells whether " << c.aimed_present << " exists";
    EXPECT_EQ(answers[0].rfind("read C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop", 0), 0u) << answers[0];
  }
  EXPECT_TRUE(staged_starts().empty());
}

}  // namespace self_refresh_test
}  // namespace kv::test
