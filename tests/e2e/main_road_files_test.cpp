// The main road of the file service through the capture worker: with alice signed in,
// the viewer (tests/peers/file_viewer.py behind the Go viewer's session) lists alice's
// home folder, pulls a file from it and pushes one into it, and `sha256sum` finds the
// same bytes on both sides. The home folder and the pulled file admit alice alone, so
// the helper (LocalSystem) could not have touched them: the access ran in the capture
// worker, whose row in the machine's process table is alice's in session 1.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_access.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace main_road_files_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A protected access list on a path of the machine.
void set_access_list(const std::string& windows_path, const std::string& sddl) {
  const std::u16string text = *utf8_to_utf16(sddl);
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), win::SDDL_REVISION_1, &sd, nullptr));
  win::SECURITY_DESCRIPTOR_RELATIVE rel;
  std::memcpy(&rel, sd, sizeof rel);
  auto* acl = reinterpret_cast<win::ACL*>(static_cast<uint8_t*>(sd) + rel.Dacl);
  std::u16string wide = *utf8_to_utf16(windows_path);
  EXPECT_EQ(win::SetNamedSecurityInfoW(wide.data(), win::SE_FILE_OBJECT,
                                       win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, acl, nullptr),
            0u);
  win::LocalFree(sd);
}

void write_random(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string sha256sum(const fs::path& p) {
  const auto r = run_command("sha256sum '" + p.string() + "' | cut -c1-64");
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(MainRoad, Files) {
  write_host_file(state_file("allow-file-transfer"), "true");
  const fs::path home = winsim::host_path("C:\\Users\\alice");
  fs::create_directories(home);
  write_random(home / "pull.bin", 300'000, 1);
  write_random(root_ / "push.bin", 200'000, 2);

  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), "capture worker attached to the file service") >= 1; },
                         120s))
      << dump();
  const std::string spawned = last_line_with(helper_log(), "capture worker spawned pid=");
  ASSERT_FALSE(spawned.empty()) << dump();
  const uint32_t worker = static_cast<uint32_t>(std::stoul(field(spawned, "pid")));

  // alice's home and the file admit alice alone: LocalSystem is refused.
  const std::string alice_only = "D:P(A;;FA;;;" + winsim::account_sid("alice") + ")";
  set_access_list("C:\\Users\\alice", alice_only);
  set_access_list("C:\\Users\\alice\\pull.bin", alice_only);
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  set_env("WINSIM_PROCESS_SESSION", "0");
  EXPECT_FALSE(winsim::check_access(home / "pull.bin", win::FILE_READ_DATA).ok());
  EXPECT_FALSE(winsim::check_access(home, win::FILE_READ_DATA).ok());
  set_env("WINSIM_PROCESS_USER", "alice");
  set_env("WINSIM_PROCESS_SESSION", "1");
  EXPECT_TRUE(winsim::check_access(home / "pull.bin", win::FILE_READ_DATA).ok());

  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  const fs::path script = root_ / "files-script.json";
  const fs::path records = root_ / "files-records.json";
  const fs::path pulled = root_ / "pulled.bin";
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"do", "request"}, {"op", "roots"}, {"req", 1}});
  steps.push_back({{"do", "request"}, {"op", "list"}, {"req", 2}, {"root", "home"}, {"path", ""}});
  steps.push_back({{"do", "pull"}, {"req", 3}, {"xfer", 31}, {"root", "home"}, {"path", "pull.bin"}, {"out", pulled.string()}});
  steps.push_back({{"do", "push"}, {"file", (root_ / "push.bin").string()}, {"name", "pushed.bin"}, {"xfer", 32}});
  std::ofstream(script) << steps.dump();

  const fs::path got = root_ / "viewer";
  const std::string files = "/usr/bin/python3 '" + (source_dir() / "tests/peers/file_viewer.py").string() + "' {sid} '" +
                            script.string() + "' '" + records.string() + "'";
  ChildProcess viewer = start_viewer(viewer_args(round, "files-viewer", got) +
                                     " -pair -method code -seconds 1 -until media -timeout 300 -files \"" + files + "\"");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("handshake complete", 180s)) << all();
  ASSERT_TRUE(view.next("files exit=0", 240s)) << all();
  ASSERT_TRUE(view.next("media-done", 60s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();

  std::ifstream in(records);
  const auto out = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(out.is_array() && out.size() == 4) << out.dump();
  ASSERT_EQ(out[0].value("opcode", ""), "I") << out[0].dump();
  EXPECT_EQ(out[0]["roots"][0][0], "home") << out[0].dump();
  ASSERT_EQ(out[1].value("opcode", ""), "K") << out[1].dump();
  const auto names = out[1]["names"];
  EXPECT_NE(std::find(names.begin(), names.end(), "pull.bin"), names.end()) << out[1].dump();

  // The pull: the bytes the viewer wrote are the file's.
  EXPECT_EQ(out[2].value("size", 0), 300'000) << out[2].dump();
  const std::string source_sum = sha256sum(home / "pull.bin");
  EXPECT_EQ(source_sum.size(), 64u);
  EXPECT_EQ(out[2].value("got_sha256", ""), source_sum) << out[2].dump();
  EXPECT_EQ(sha256sum(pulled), source_sum);

  // The push: the verdict was good and the file in alice's home has the bytes sent.
  EXPECT_TRUE(out[3].value("ok", false)) << out[3].dump();
  EXPECT_EQ(sha256sum(home / "pushed.bin"), sha256sum(root_ / "push.bin"));

  // The worker served it: its row is alice's in session 1, and it said so in its log.
  std::ifstream row_in(root_ / "proc" / (std::to_string(worker) + ".json"));
  const auto row = nlohmann::json::parse(row_in, nullptr, false);
  ASSERT_TRUE(row.is_object()) << worker;
  EXPECT_EQ(row.value("user", ""), "alice") << row.dump();
  EXPECT_EQ(row.value("session", 0u), 1u) << row.dump();
  EXPECT_NE(row.value("image", "").find("kelvara-host-service"), std::string::npos) << row.dump();
  std::cout << "PASS" << std::endl;
}

class FileTransfer : public MainRoad {};

// A pull and a push held open in the worker while the console locks: the host drops the
// file service at the lock, and the worker must learn it (the pull closed, the push aborted
// with its reservation and part), so that once the desktop is unlocked a new pull and a
// new push in the same session are served, not refused as busy.
TEST_F(FileTransfer, ALockDuringATransferLeavesNothingHeld) {
  write_host_file(state_file("allow-file-transfer"), "true");
  const fs::path home = winsim::host_path("C:\\Users\\alice");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  write_random(home / "held.bin", 1'000'000, 3);
  write_random(home / "after.bin", 150'000, 4);
  write_random(root_ / "lock.bin", 6 * 64'000, 5);
  write_random(root_ / "later.bin", 100'000, 6);

  start_host();
  ASSERT_TRUE(next_helper()) << dump();
  ASSERT_FALSE(wait_host_up().empty()) << dump();
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), "capture worker attached to the file service") >= 1; },
                         120s))
      << dump();

  const Round round = arm_round();
  ASSERT_FALSE(round.payload.empty()) << dump();
  const fs::path script = root_ / "files-script.json";
  const fs::path records = root_ / "files-records.json";
  const fs::path held = root_ / "held";
  const fs::path resume = root_ / "resume";
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"do", "pull"}, {"req", 1}, {"xfer", 300}, {"root", "home"}, {"path", "held.bin"},
                   {"out", (root_ / "held-part.bin").string()}, {"window", 2}, {"hold_after", 2},
                   {"held_file", (root_ / "pull-held").string()}, {"resume_file", (root_ / "pull-held").string()}});
  steps.push_back({{"do", "push"}, {"file", (root_ / "lock.bin").string()}, {"name", "lock.bin"}, {"xfer", 301},
                   {"hold_after", 2}, {"held_file", held.string()}, {"resume_file", resume.string()}});
  steps.push_back({{"do", "pull"}, {"req", 2}, {"xfer", 302}, {"root", "home"}, {"path", "after.bin"},
                   {"out", (root_ / "after-pulled.bin").string()}});
  steps.push_back({{"do", "push"}, {"file", (root_ / "later.bin").string()}, {"name", "later.bin"}, {"xfer", 303}});
  std::ofstream(script) << steps.dump();

  const std::string files = "/usr/bin/python3 '" + (source_dir() / "tests/peers/file_viewer.py").string() + "' {sid} '" +
                            script.string() + "' '" + records.string() + "'";
  ChildProcess viewer = start_viewer(viewer_args(round, "lock-viewer", root_ / "viewer") +
                                     " -pair -method code -seconds 1 -until media -timeout 400 -files \"" + files + "\"");
  Lines view(viewer, "viewer");
  const auto all = [&] { return view.dump() + "\n" + dump(); };
  ASSERT_TRUE(view.next("handshake complete", 180s)) << all();
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 180s)) << all();
  // Both transfers are open in the worker: the push's reservation and part are there.
  EXPECT_TRUE(fs::exists(downloads / "lock.bin")) << all();
  EXPECT_TRUE(fs::exists(downloads / ".lock.bin.301.klpart")) << all();

  const std::string gate_line = "[KL-HOST-FS] file caps re-advertised mid-session";
  const size_t gate_before = occurrences(helper_log(), gate_line);
  ASSERT_EQ(winsim_cmd("session lock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), gate_line) >= gate_before + 1; }, 60s)) << all();
  // The worker let go of the push while the desktop was locked.
  EXPECT_TRUE(eventually([&] { return !fs::exists(downloads / ".lock.bin.301.klpart"); }, 30s)) << all();
  ASSERT_EQ(winsim_cmd("session unlock 1").status, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(helper_log(), gate_line) >= gate_before + 2; }, 60s)) << all();
  write_host_file(resume, "");

  ASSERT_TRUE(view.next("files exit=0", 240s)) << all();
  ASSERT_TRUE(view.next("media-done", 60s)) << all();
  EXPECT_EQ(viewer.wait(60s), std::optional<int>(0)) << all();

  std::ifstream in(records);
  const auto out = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(out.is_array() && out.size() == 4) << out.dump();
  EXPECT_EQ(out[0].value("held", 0), 2) << out[0].dump();
  EXPECT_EQ(out[1].value("held", 0), 2) << out[1].dump();
  // After the unlock a new pull and a new push are served.
  EXPECT_EQ(out[2].value("got_sha256", ""), sha256sum(home / "after.bin")) << out[2].dump();
  EXPECT_TRUE(out[3].value("ok", false)) << out[3].dump();
  EXPECT_EQ(sha256sum(downloads / "later.bin"), sha256sum(root_ / "later.bin"));
  // Nothing of the cut-off push is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"later.bin"}) << all();
  std::cout << "PASS" << std::endl;
}

}  // namespace main_road_files_test
}  // namespace kv::test
