// The state store shared by several processes and accounts of one machine: writers of one
// key and of the roster at once, and a user outside the store's access list.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/storage/harden.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/child_process_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class StoreSharingMode : public test::ChildProcessTest {};
class StoreAccessCheck : public test::ChildProcessTest {};

// Two processes (the helper and the revoke command, say) each write one key and update
// the roster 300 times. Whatever either one is refused is refused as a sharing violation;
// no read of the key or the roster ever sees a torn file, and the roster survives whole.
TEST_F(StoreSharingMode, TwoProcessesWritingOneKeyAndTheRosterTearNothingAndAreRefusedWith32) {
  const auto outputs = run_children({{"", {"race", "300", "a"}}, {"", {"race", "300", "b"}}});
  int refused = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    const auto& lines = outputs[i];
    EXPECT_EQ(starting(lines, "other "), std::vector<std::string>{}) << "a failure other than error 32";
    EXPECT_EQ(starting(lines, "torn "), std::vector<std::string>{"torn 0"});
    EXPECT_EQ(starting(lines, "unparseable "), std::vector<std::string>{"unparseable 0"});
    int ok_writes = 0;
    for (const auto& l : starting(lines, "tally ")) {
      std::istringstream in(l);
      std::string tally, op, kind;
      int n = 0;
      in >> tally >> op >> kind >> n;
      if (kind == "refused") refused += n;
      if (op == "write" && kind == "ok") ok_writes = n;
      std::cout << "[ process " << i << " ] " << l << "\n";
    }
    EXPECT_GT(ok_writes, 0);
  }
  EXPECT_GT(refused, 0) << "the two processes never met: the test showed nothing";

  auto key = storage::read_state_key("shared-key");
  ASSERT_TRUE(key.ok()) << key.error().one_line();
  EXPECT_TRUE(key->starts_with("a ") || key->starts_with("b "));
  auto roster = storage::load_paired_clients();
  std::vector<std::string> ids;
  for (const auto& c : roster) ids.push_back(c.user_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  for (const auto& e : fs::directory_iterator(host(kUserStore)))
    EXPECT_FALSE(e.path().filename().string().ends_with(".corrupt")) << e.path();
}

// Processes that each add roster entries at once, their renames slowed so that the updates
// overlap: every entry of every process is in the roster at the end (an update that read the
// roster while another was changing it would write back a list without the other's entry).
TEST_F(StoreSharingMode, ConcurrentRosterUpdatesBothLand) {
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "paired-clients", 0, 1, 0, "delay:5"}).ok());
  const auto outputs = run_children({{"", {"roster", "a", "15"}}, {"", {"roster", "b", "15"}}, {"", {"roster", "c", "15"}}});
  for (const auto& lines : outputs) {
    ASSERT_EQ(lines.size(), 15u);
    for (const auto& l : lines) EXPECT_NE(l.find(" ok"), std::string::npos) << l;
  }
  std::vector<std::string> ids;
  for (const auto& c : storage::load_paired_clients()) ids.push_back(c.user_id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (const char* name : {"a", "b", "c"})
    for (int i = 0; i < 15; ++i) expected.push_back(std::string(name) + "-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(names_in(kUserStore), (std::vector<std::string>{"paired-clients"})) << "no sibling is left behind";
}

// A writer of a key in this process holds the temporary sibling: another writer is refused
// with a sharing violation and changes nothing.
TEST_F(StoreSharingMode, SecondWriterOfAKeyIsRefusedWhileTheFirstHoldsItsSibling) {
  ASSERT_TRUE(storage::write_state_key("lan-port", "52000").ok());
  const std::string tmp = std::string(kUserStore) + "\\.lan-port.tmp";
  {
    auto first = win::create_file(tmp, win::GENERIC_WRITE | win::DELETE, win::FILE_SHARE_READ, win::CREATE_NEW);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->write_all("5200").ok());  // half-way through its own write
    auto st = storage::write_state_key("lan-port", "60000");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_code(), win::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(*storage::read_state_key("lan-port"), "52000");
    EXPECT_EQ(get(tmp), "5200") << "the first writer's bytes are its own";
  }
  ASSERT_TRUE(storage::write_state_key("lan-port", "60000").ok());
  EXPECT_EQ(*storage::read_state_key("lan-port"), "60000");
  EXPECT_FALSE(exists(tmp));
}

// The machine-wide store protected for LocalSystem and Administrators, as the helper
// leaves it: another user's process can neither read nor replace the identity, and its
// probes find the store unreadable, so it refuses to mint an identity of its own.
TEST_F(StoreAccessCheck, AUserOutsideTheProtectedListCannotReadOrReplaceTheIdentity) {
  const std::string store = "C:\\ProgramData\\Kelvara\\agent";
  const std::map<std::string, std::string> identity = {
      {"device-id", "8c1d6a9e-2f4b-4e8a-9c3d-0123456789ab"},
      {"noise-private-key", "mV0kB6c3Jq2yqkQ6a0f0nN3r9Zs1c8mGm0e4xg7cJ3Y="},
      {"paired-clients", "[]"},
      {".identity-migrated", "1"}};
  for (const auto& [name, bytes] : identity) put(store + "\\" + name, bytes);
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  ASSERT_TRUE(storage::harden_state_dir(store).ok());
  fs::create_directories(host("C:\\Users\\bob\\AppData\\Roaming"));

  const std::string bob = "WINSIM_PROCESS_USER=bob";
  const auto outputs = run_children({{bob, {"attack", store + "\\device-id"}},
                                     {bob, {"attack", store + "\\noise-private-key"}},
                                     {bob, {"probe", store}},
                                     {bob, {"mint", "C:\\Users\\bob\\AppData\\Roaming\\kelvara-agent", "1"}},
                                     {"WINSIM_PROCESS_USER=alice", {"attack", store + "\\paired-clients"}},
                                     {"WINSIM_PROCESS_USER=SYSTEM", {"probe", store}}});
  for (size_t i : {0, 1, 4}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outputs[i].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      static const char* kOps[] = {"read", "overwrite", "delete", "replace"};
      EXPECT_TRUE(outputs[i][k].starts_with(std::string(kOps[k]) + " error 5 ")) << outputs[i][k];
    }
  }
  for (const auto& [name, bytes] : identity) EXPECT_EQ(get(store + "\\" + name), bytes) << name;
  EXPECT_EQ(names_in(store), (std::vector<std::string>{".identity-migrated", "device-id", "noise-private-key",
                                                       "paired-clients"}))
      << "no temporary sibling either";
  EXPECT_EQ(outputs[2], (std::vector<std::string>{"stamp Unreadable", "authoritative yes"}));
  ASSERT_EQ(outputs[3].size(), 1u);
  EXPECT_TRUE(outputs[3][0].starts_with("0 error none refusing to mint a host device-id while the machine-wide store is "
                                        "authoritative"))
      << outputs[3][0];
  EXPECT_FALSE(exists("C:\\Users\\bob\\AppData\\Roaming\\kelvara-agent\\0\\device-id"));
  EXPECT_EQ(outputs[5], (std::vector<std::string>{"stamp Stamped", "authoritative yes"})) << "LocalSystem reads it";
}

}  // namespace
}  // namespace kv
