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

#include "platform/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/security.hpp"
#include "platform/winsim_access.hpp"
#include "platform/winsim_accounts.hpp"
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

}  // namespace main_road_files_test
}  // namespace kv::test
