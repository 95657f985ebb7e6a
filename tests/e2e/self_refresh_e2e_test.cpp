// The verified self-refresh end to end: the service installed from a copy of the host
// (kelvara-host-service-e2e), the desktop app's signed newer build in alice's local
// application data, the pairing pipe's verb sent by the operator tool as alice; the staged
// copy, checked by the minisign command, restarts the service on the new build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/encoding/base64.hpp"
#include "host-service/self_refresh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_keys.hpp"

namespace kv::test {
namespace self_refresh_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProtected = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
constexpr const char* kStaging = "C:\\Program Files\\Kelvara\\staging\\kelvara-host-service.exe";
constexpr const char* kCandidate = "C:\\Users\\alice\\AppData\\Local\\Kelvara Desktop\\kelvara-host-service.exe";
constexpr const char* kPipe = "\\\\.\\pipe\\Kelvara.HostService.Pairing";

bool within(const std::function<bool()>& ok, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class SelfRefresh : public E2eMachine {};

TEST_F(SelfRefresh, E2E) {
  if (test::update_secret_key().empty()) GTEST_SKIP() << "this build carries no test update key";
  write_probe_plan("sleep");
  const fs::path installer = winsim::host_path("C:\\Users\\alice\\Downloads\\kelvara-host-service.exe");
  fs::create_directories(installer.parent_path());
  fs::copy_file(KV_HOST_SERVICE_E2E_BIN, installer);
  const auto install = run_command("env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 timeout -k 10 300 " +
                                   quoted(installer) + " --install");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const auto before = winsim::read_service("KelvaraHostSvc");
  ASSERT_TRUE(before && before->pid);
  ASSERT_TRUE(within([] { return fs::exists(winsim::host_path(kPipe)); })) << supervisor_log();

  // The desktop app's newer build: this host with a mark of its own, signed by the release key.
  // Without its debug sections, as a release ships: the sanitizer build with them is larger
  // than the largest candidate the host takes.
  const fs::path candidate = winsim::host_path(kCandidate);
  fs::create_directories(candidate.parent_path());
  ASSERT_EQ(run_command("objcopy --strip-debug " + quoted(KV_HOST_SERVICE_E2E_BIN) + " " + quoted(candidate)).status, 0);
  std::ofstream(candidate, std::ios::app | std::ios::binary) << "\nkelvara build 0.0.104\n";
  const fs::path sig = candidate.string() + ".sig";
  const auto signed_ = run_command("minisign -S -W -s '" + test::update_secret_key() + "' -m " +
                                   quoted(candidate) + " -x " + quoted(sig) +
                                   " -t \"$(printf 'timestamp:1765600000\\tfile:kelvara-host-service.exe\\tversion:0.0.104')\"");
  ASSERT_EQ(signed_.status, 0) << signed_.err;

  const auto reply = run_command("env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 /usr/bin/python3 " +
                                 quoted(source_dir() / "scripts/pairing-pipe.py") +
                                 " --timeout 60 --json refresh_service_binary");
  const auto helper_log = [&] { return read_host_file(root_ / "drive_c/ProgramData/Kelvara/helper.log"); };
  EXPECT_EQ(reply.out, "{\"ok\":true}\n") << reply.err << helper_log() << supervisor_log() << [] {
    std::string rows;
    for (const auto& row : winsim::process_rows())
      rows += row.command_line + " created_at_us=" + std::to_string(row.created_at_us) + "\n";
    return rows;
  }();

  // The staged copy was started with --refresh, detached, and has done its work.
  std::optional<winsim::ProcessRow> refresh;
  ASSERT_TRUE(within([&] {
    for (const auto& row : winsim::process_rows())
      if (row.image == kStaging) refresh = row;
    return refresh.has_value();
  })) << helper_log();
  EXPECT_EQ(refresh->command_line, "\"" + std::string(kStaging) + "\" --refresh");
  EXPECT_EQ(refresh->creation_flags, 0x08000008u);
  EXPECT_EQ(refresh->user, "SYSTEM");
  EXPECT_TRUE(within([&] { return !winsim::process_row_live(*refresh); }, 240s)) << supervisor_log();
  const std::string said = read_host_file(winsim::process_output_file(refresh->pid));
  EXPECT_NE(said.find("refreshing \"KelvaraHostSvc\""), std::string::npos) << said;

  // The staged file is the signed build, as the minisign command sees it.
  const fs::path staged = winsim::host_path(kStaging);
  const fs::path pub = root_ / "release.pub";
  const auto key_file = base64_decode(service::kUpdatePublicKey);
  ASSERT_TRUE(key_file);
  write_host_file(pub, std::string(key_file->begin(), key_file->end()));
  const auto verified = run_command("minisign -V -q -p " + quoted(pub) + " -m " + quoted(staged) + " -x " + quoted(sig));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(run_command("cmp " + quoted(staged) + " " + quoted(candidate)).status, 0);

  // The service came back on the new build.
  std::optional<winsim::ServiceRecord> after;
  ASSERT_TRUE(within([&] {
    after = winsim::read_service("KelvaraHostSvc");
    return after && after->pid && after->pid != before->pid;
  }, 120s)) << supervisor_log();
  const auto row = winsim::read_process_row(*after->pid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->image, kProtected);
  EXPECT_EQ(run_command("cmp " + quoted(winsim::host_path(kProtected)) + " " + quoted(candidate)).status, 0);
  EXPECT_TRUE(within([] { return live_helpers() == 1; })) << supervisor_log();
}

}  // namespace self_refresh_e2e_test
}  // namespace kv::test
