/*
 * Checks how stored settings are read: the on/off switches, the one-time clipboard migration, the
 * relay URL, the agent token and the key fingerprint. The storage tests plant raw content in key
 * files under the per-user store, call the accessor, then compare its result or read the files
 * back. Fault rules make a named Win32 call fail for a matching path, which stands for access or
 * disk errors. The fingerprint tests use no store and take their expected values from shell tools
 * or literals.
 */
#include "core/storage/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/encoding/base64.hpp"
#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/win/types.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

class Settings : public test::StoreTest {
 protected:
  static std::string key_path(const std::string& key) { return std::string(kUserStore) + "\\" + key; }
};

// Every switch accessor, over the same key states. Columns: default on, true only, one only.
TEST_F(Settings, SwitchReadersFollowTheirRule) {
  // Denied still writes its content, "true" in the table, so a result of false can come only from
  // the failed read and not from the text.
  enum class State { Content, Absent, Denied, NotUtf8 };
  struct Case {
    const char* label;
    State state;
    std::string content;
    bool default_on, true_only, one_only;
  } cases[] = {
      {"absent", State::Absent, "", true, false, false},
      {"false", State::Content, "false", false, false, false},
      {"false between blanks", State::Content, "  false \r\n", false, false, false},
      {"False", State::Content, "False", true, false, false},
      {"FALSE", State::Content, "FALSE", true, false, false},
      {"zero", State::Content, "0", true, false, false},
      {"no", State::Content, "no", true, false, false},
      {"empty", State::Content, "", true, false, false},
      {"blanks", State::Content, " \t ", true, false, false},
      {"true", State::Content, "true", true, true, false},
      {"true and a line feed", State::Content, "true\n", true, true, false},
      {"TRUE", State::Content, "TRUE", true, false, false},
      {"true.", State::Content, "true.", true, false, false},
      {"one", State::Content, "1", true, false, true},
      {"one between blanks", State::Content, " 1\n", true, false, true},
      {"one and a zero", State::Content, "10", true, false, false},
      {"access denied", State::Denied, "true", false, false, false},
      {"not UTF-8", State::NotUtf8, "1\xFF", false, false, false},
  };
  // The key is repeated beside each reader because the loop must plant the file itself. A reader
  // that looked at some other key would miss the planted content.
  const struct {
    const char* key;
    std::function<bool()> read;
    int rule;  // 0 default on, 1 true only, 2 one only
  } switches[] = {
      {"clipboard-auto-sync", [] { return storage::read_flag_default_on("clipboard-auto-sync"); }, 0},
      {"peer-share-stats", [] { return storage::peer_share_stats_enabled(); }, 0},
      {"share-connection-stats", [] { return storage::share_connection_stats_enabled(); }, 1},
      {"allow-file-transfer", [] { return storage::flag_is_true(storage::read_state_key("allow-file-transfer")); }, 1},
      {"tailscale-direct", [] { return storage::tailscale_direct_enabled(); }, 2},
      {"stable-desktop", [] { return storage::stable_desktop_enabled(); }, 2},
  };
  for (const auto& c : cases) {
    // Drops the denials of the previous case, which would otherwise fail the reads of this one.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    for (const auto& s : switches) {
      // Each case starts without the file, so Absent is real and not the content left by the case
      // before.
      std::filesystem::remove(host(key_path(s.key)));
      if (c.state != State::Absent) put(key_path(s.key), c.content);
      if (c.state == State::Denied) {
        ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", std::string("\\") + s.key, win::ERROR_ACCESS_DENIED}).ok());
      }
    }
    for (const auto& s : switches) {
      // Picks the expected column by rule. For the content "1" that gives true for rule 0, false
      // for rule 1 and true for rule 2, so one file text can mean on for one switch and off for
      // another.
      const bool want = s.rule == 0 ? c.default_on : s.rule == 1 ? c.true_only : c.one_only;
      EXPECT_EQ(s.read(), want) << c.label << " / " << s.key;
    }
  }
  // Failures that carry no I/O error, or another one, read as off under the default-on rule.
  EXPECT_FALSE(storage::read_flag_default_on("a/b"));
  // A missing path counts as an absent key and so reads as on, unlike the failures around it.
  EXPECT_TRUE(storage::flag_default_on(Error::os(win::ERROR_PATH_NOT_FOUND)));
  EXPECT_FALSE(storage::flag_default_on(Error("no I/O error")));
  ASSERT_TRUE(winsim::add_fault_rule({"CreateDirectoryW", "kelvara-agent", win::ERROR_ACCESS_DENIED}).ok());
  EXPECT_FALSE(storage::peer_share_stats_enabled());
}

// The returned flag tells whether this call did the work: true on the first run, false once the
// marker exists.
TEST_F(Settings, ClipboardMigrationRunsOnceAndWritesItsMarkerLast) {
  // Installed before the migration so that its log line is caught; exactly one line is expected.
  auto sink = std::make_shared<log::MemorySink>();
  log::install(sink);
  put(key_path("clipboard-auto-sync"), "false");
  auto ran = storage::apply_clipboard_default_on_migration();
  ASSERT_TRUE(ran.ok()) << ran.error().one_line();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(get(key_path("clipboard-auto-sync")), "true");
  EXPECT_EQ(get(key_path("viewer-clipboard-auto-sync")), "true");
  EXPECT_EQ(get(key_path("clipboard-default-on-v1")), "1");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_NE(sink->lines()[0].find(
                "INFO kelvara_core::storage: clipboard sync switched ON by the one-time default-on migration\n"),
            std::string::npos)
      << sink->lines()[0];

  // Plays a user who switches the clipboard off afterwards. The second run must find the marker
  // and leave that choice alone.
  put(key_path("clipboard-auto-sync"), "false");
  ran = storage::apply_clipboard_default_on_migration();
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(*ran);
  EXPECT_EQ(get(key_path("clipboard-auto-sync")), "false");

  // Any content of the marker, even none, means the migration ran.
  std::filesystem::remove(host(key_path("clipboard-auto-sync")));
  put(key_path("clipboard-default-on-v1"), "");
  EXPECT_FALSE(*storage::apply_clipboard_default_on_migration());
  EXPECT_FALSE(exists(key_path("clipboard-auto-sync")));

  // A marker that cannot be read is an error and nothing is written.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\clipboard-default-on-v1", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  auto denied = storage::apply_clipboard_default_on_migration();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().os_code(), win::ERROR_ACCESS_DENIED);
  // The key was removed above, so its absence here shows that the failed marker read stopped the
  // migration before it wrote this switch.
  EXPECT_FALSE(exists(key_path("clipboard-auto-sync")));
}

// The marker is what stops later runs, so it must be missing after a failure at whichever of the
// three writes. Otherwise a half-done migration would count as finished and the remaining switch
// would stay unset.
TEST_F(Settings, ClipboardMigrationThatFailsPartWayRunsAgainInFull) {
  for (const char* failing : {".clipboard-auto-sync.tmp", ".viewer-clipboard-auto-sync.tmp", ".clipboard-default-on-v1.tmp"}) {
    SCOPED_TRACE(failing);
    // Clears keys and leftover temporary siblings, so every round starts from a store without a
    // marker.
    std::filesystem::remove_all(host(kUserStore));
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    // Fails the step that renames the temporary sibling over its key. The rule is used up by that
    // one failure, so the second run below succeeds without clearing it.
    ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", failing, win::ERROR_DISK_FULL, 1, 1}).ok());
    auto r = storage::apply_clipboard_default_on_migration();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), win::ERROR_DISK_FULL);
    EXPECT_FALSE(exists(key_path("clipboard-default-on-v1")));
    r = storage::apply_clipboard_default_on_migration();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_TRUE(*r);
    EXPECT_EQ(get(key_path("clipboard-auto-sync")), "true");
    EXPECT_EQ(get(key_path("viewer-clipboard-auto-sync")), "true");
    EXPECT_EQ(get(key_path("clipboard-default-on-v1")), "1");
  }
}

TEST_F(Settings, RelayUrlOverrideAndAgentToken) {
  EXPECT_EQ(storage::load_relay_url_override(), std::nullopt);
  // Blank content trims to nothing and counts as no override, the same as a missing key.
  put(key_path("relay-url"), " \r\n\t ");
  EXPECT_EQ(storage::load_relay_url_override(), std::nullopt);
  put(key_path("relay-url"), "  wss://relay.example.test/ws\n");
  EXPECT_EQ(storage::load_relay_url_override(), "wss://relay.example.test/ws");
  // The valid URL is still on disk, yet a failed read gives no override rather than an error.
  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\relay-url", win::ERROR_ACCESS_DENIED}).ok());
  EXPECT_EQ(storage::load_relay_url_override(), std::nullopt);

  auto absent = storage::load_agent_token();
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(storage::is_not_found(absent.error()));
  ASSERT_TRUE(storage::store_agent_token("eyJ.token.sig").ok());
  EXPECT_EQ(*storage::load_agent_token(), "eyJ.token.sig");
  // An empty token and a missing one stay distinct: the first loads as empty text, the second is a
  // not-found error.
  ASSERT_TRUE(storage::store_agent_token("").ok());
  EXPECT_TRUE(exists(key_path("agent-token"))) << "cleared by writing the empty text, not by deleting";
  EXPECT_EQ(*storage::load_agent_token(), "");
}

// The fingerprint agrees with the shell's own decoding and hashing of the key.
TEST(KeyFingerprint, AgreesWithBase64AndSha256sum) {
  // The fixed key must stay first, since the literal check after the loop refers to keys[0]. The
  // random ones vary the input on each run.
  std::vector<std::string> keys = {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  for (int i = 0; i < 4; ++i) {
    uint8_t k[32];
    fill_random(k);
    keys.push_back(base64_encode(k));
  }
  for (const auto& key : keys) {
    auto r = test::run_command("printf %s '" + key + "' | base64 -d | sha256sum");
    ASSERT_EQ(r.status, 0) << r.err;
    // The fingerprint is the first 16 hex digits (8 bytes) of the SHA-256 of the decoded key, not
    // of its base64 text. sha256sum prints lower case, so 630dcd2966c43366 becomes "630D CD29 66C4
    // 3366".
    std::string hex = r.out.substr(0, 16);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string want = hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " + hex.substr(12, 4);
    EXPECT_EQ(storage::public_key_fingerprint(key), want) << key;
  }
  EXPECT_EQ(storage::public_key_fingerprint(keys[0]), "630D CD29 66C4 3366");
}

// 32 bytes are ten groups of three plus two, so the only accepted form has 44 characters ending in
// one "=". The last three characters before it carry 18 bits for 16 bits of data, and the two
// spare bits must be zero: "8" is 60 (111100) and passes, "9" is 61 (111101) and does not.
TEST(KeyFingerprint, NoneForKeysThatAreNotCanonicalBase64Of32Bytes) {
  const char* bad[] = {
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",      // 33 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",       // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",      // trailing bits not zero
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= ",     // white space
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_",      // URL-safe alphabet
      "not base64 at all",
      "",
  };
  for (const char* k : bad) EXPECT_EQ(storage::public_key_fingerprint(k), std::nullopt) << k;
}

}  // namespace
}  // namespace kv
