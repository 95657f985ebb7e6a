// The operator's extra roots beside Home and the drives: a root the roots reply cannot carry
// is left out with a WARN naming it, and the reply still carries every other root.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/storage/state_store.hpp"
#include "host-core/fs_provider/extra_roots.hpp"
#include "host-windows/files/base_roots.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/base/error.hpp"
#include "proto/fs_messages.hpp"
#include "tests/host-windows/files/files_fixture.hpp"

namespace extra_roots_test {

namespace fsp = kv::fs_provider;
namespace proto = kv::proto;

class ExtraRoots : public kv::test::FilesTest {
 protected:
  // The ids a roots reply carries, after it went through the encoder and the decoder.
  static std::vector<std::string> sent_ids(const std::vector<proto::FsRoot>& roots) {
    auto bytes = proto::encode_fs_roots_reply({"sid", 1, roots});
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : proto::to_string(bytes.error()));
    if (!bytes.ok()) return {};
    auto reply = proto::decode_fs_roots_reply(*bytes);
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return {};
    std::vector<std::string> ids;
    for (const auto& r : reply->roots) ids.push_back(r.id);
    return ids;
  }
  // The WARN lines about a left-out root logged from line `from` on.
  std::vector<std::string> left_out_warnings(size_t from) {
    std::vector<std::string> out;
    const auto all = lines();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find("WARN") != std::string::npos && all[i].find("[KL-HOST-FS] extra root left out: ") != std::string::npos)
        out.push_back(all[i]);
    return out;
  }
};

struct Candidate {
  std::string id;
  std::string display;  // what the root's folder name makes of it
};

struct Case {
  const char* name;
  std::vector<Candidate> extras;
  std::vector<std::string> left_out;  // the ids named by a WARN
  bool through_setting;               // a folder on the machine can make it
};

TEST_F(ExtraRoots, ARootThatCannotBeSentLeavesTheOthers) {
  std::vector<Candidate> many;
  for (int i = 0; i < 65; ++i) many.push_back({"r" + std::to_string(i), "Data"});
  const std::vector<Case> cases = {
      {"empty id", {{"", "Data"}, {"data", "Data"}}, {""}, true},
      {"an id with a separator", {{"a/b", "Data"}, {"data", "Data"}}, {"a/b"}, true},
      {"an id with a backslash", {{"data", "Data"}, {"a\\b", "Data"}}, {"a\\b"}, true},
      // Home and C: come first; 62 extra roots fill the reply to 64.
      {"65 roots", many, {"r62", "r63", "r64"}, true},
      // A folder name of 513 bytes exists on Windows (255 UTF-16 units), not on this machine's
      // file system: only the record is made here.
      {"a 513-byte display name", {{"long", std::string(513, 'd')}, {"data", "Data"}}, {"long"}, false},
  };
  const std::string data = fsp::canonicalize("C:\\Data").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kv::storage::write_state_key("host-extra-roots", "[]").ok());
    kv::files::WindowsFileProvider provider;
    const auto base = provider.table().roots;
    ASSERT_EQ(base.size(), 2u);  // Home and C:
    std::vector<std::string> want = {"home"};
    for (const auto& e : c.extras)
      if (std::find(c.left_out.begin(), c.left_out.end(), e.id) == c.left_out.end()) want.push_back(e.id);
    want.push_back("vol0");

    // The records as the provider makes them from the setting.
    std::vector<fsp::RootRecord> records;
    for (const auto& e : c.extras) records.push_back({e.id, e.display, data, true, proto::FsRootKind::WellKnown});
    size_t from = lines().size();
    const auto table = kv::files::merge_root_table(
        base, fsp::keep_sendable_roots(records, proto::kFsMaxRoots - base.size()), provider.table().deny);
    EXPECT_EQ(sent_ids(fsp::list_root_infos(table)), want);
    auto warned = left_out_warnings(from);
    ASSERT_EQ(warned.size(), c.left_out.size()) << ::testing::PrintToString(warned);
    for (size_t i = 0; i < warned.size(); ++i)
      EXPECT_NE(warned[i].find("root_id=" + kv::debug_quote(c.left_out[i])), std::string::npos) << warned[i];
    if (!c.through_setting) continue;

    // The same through the operator's setting and the provider's listing.
    nlohmann::json setting = nlohmann::json::array();
    for (const auto& e : c.extras) setting.push_back({e.id, "C:\\Data"});
    ASSERT_TRUE(kv::storage::write_state_key("host-extra-roots", setting.dump()).ok());
    from = lines().size();
    const auto listed = provider.list_roots();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(sent_ids(*listed), want);
    EXPECT_EQ(left_out_warnings(from).size(), c.left_out.size());
  }
}

}  // namespace extra_roots_test
