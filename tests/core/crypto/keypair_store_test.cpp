// The host's static key pair on real state files: created once when both files are
// cleanly absent, loaded when both are present, refused in every other state without
// writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/crypto/keypair_store.hpp"
#include "core/encoding/base64.hpp"
#include "platform/base/log.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv::crypto {
namespace {

// Runs load_or_create_noise_keypair on a store directory and checks the returned pair, the files
// left behind and the log. A test puts the files in place or leaves them out, may add a fault rule
// that makes a Windows file call fail or wait, and then reads the state back through get,
// store_files and lines. The fault rules and the log sink keep their contents across calls within
// a test, so a rule must be cleared before a start that is meant to run without it.
class KeypairStore : public test::StoreTest {
 protected:
  // Gives the Windows form of the path; code here that walks the real directory goes through
  // host() instead.
  static std::string key_path(const std::string& key) { return std::string(kUserStore) + "\\" + key; }

  // Every file name in the store (temporary siblings included).
  std::vector<std::string> store_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(host(kUserStore), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to compare equal to the expected
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The log lines are joined with nothing between them, so tests look for a piece of text with
  // find and do not compare the whole.
  std::string lines() {
    std::string all;
    for (const auto& l : sink_->lines()) all += l;
    return all;
  }

  void SetUp() override {
    StoreTest::SetUp();
    // The fixture is built anew for each test, so a fresh sink holds no lines from an earlier one.
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }

  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(KeypairStore, FirstStartCreatesBothFilesAndTheNextOneLoadsThem) {
  auto created = load_or_create_noise_keypair();
  ASSERT_TRUE(created.ok()) << created.error().one_line();
  const std::string priv_text = get(key_path("noise-private-key"));
  const std::string pub_text = get(key_path("noise-public-key"));
  // Base64 turns 32 bytes into 11 groups of 4 characters, which is 44 with padding. The exact size
  // also shows that no line end is stored after the key.
  EXPECT_EQ(priv_text.size(), 44u);
  EXPECT_EQ(pub_text.size(), 44u);
  EXPECT_EQ(base64_decode(priv_text), created->private_key.bytes());
  EXPECT_EQ(base64_decode(pub_text), created->public_key);
  // Derives the public key again from the private one, so a pair whose halves do not belong
  // together would fail even if both files decode.
  EXPECT_EQ(x25519_public_key(created->private_key.view()).value(), created->public_key);
  EXPECT_NE(lines().find("INFO kelvara_core::crypto: Generated and stored new Noise keypair (first-time create)"),
            std::string::npos);
  // The exact list also proves that no temporary file outlives the creation.
  EXPECT_EQ(store_files(), (std::vector<std::string>{"noise-private-key", "noise-public-key"}));

  auto loaded = load_or_create_noise_keypair();
  ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
  EXPECT_EQ(loaded->private_key.bytes(), created->private_key.bytes());
  EXPECT_EQ(loaded->public_key, created->public_key);
  EXPECT_NE(lines().find("INFO kelvara_core::crypto: Loaded existing Noise keypair from state dir"), std::string::npos);
  EXPECT_EQ(get(key_path("noise-private-key")), priv_text) << "loading never rewrites a key";
}

TEST_F(KeypairStore, StoredKeysAreLoadedAsTheyStand) {
  // White space around the text is not part of the key.
  const Bytes pub = x25519_public_key(Bytes(32, 1)).value();
  const std::string pub_text = " " + base64_encode(pub);
  // The private key has its white space at the end and the public key at the start, so trimming is
  // needed on both sides.
  put(key_path("noise-private-key"), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\r\n");
  put(key_path("noise-public-key"), pub_text);
  auto kp = load_or_create_noise_keypair();
  ASSERT_TRUE(kp.ok()) << kp.error().one_line();
  EXPECT_EQ(kp->private_key.bytes(), Bytes(32, 1));
  EXPECT_EQ(kp->public_key, pub);
  // The file keeps its leading space, so the match is made on the decoded key and not on the
  // file's text.
  EXPECT_EQ(get(key_path("noise-public-key")), pub_text) << "a matching key is never rewritten";
}

// A public key file that is not the private key's (what two unguarded first creations could
// leave) is rewritten from the private key, which stays as it is.
TEST_F(KeypairStore, AMismatchedPublicKeyIsRewrittenFromThePrivateKey) {
  put(key_path("noise-private-key"), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  put(key_path("noise-public-key"), "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
  auto kp = load_or_create_noise_keypair();
  ASSERT_TRUE(kp.ok()) << kp.error().one_line();
  const Bytes pub = x25519_public_key(Bytes(32, 1)).value();
  EXPECT_EQ(kp->private_key.bytes(), Bytes(32, 1));
  EXPECT_EQ(kp->public_key, pub);
  // The rewritten file holds the plain Base64 of the derived key, so the next start finds a
  // matching pair.
  EXPECT_EQ(get(key_path("noise-public-key")), base64_encode(pub));
  EXPECT_EQ(get(key_path("noise-private-key")), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_NE(lines().find("stored Noise public key is not the private key's"), std::string::npos) << lines();
}

// Several processes start on an empty store at once, their writes slowed so that they
// overlap: every one ends up with the same pair, and the files hold that pair.
TEST_F(KeypairStore, ConcurrentFirstCreationsAgree) {
  // The delay is put on the private key's file only, which widens the time in which another
  // process can find the store half made.
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "noise-private-key", 0, 1, 0, "delay:30"}).ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Without emptying the store, the second and third rounds would only load the pair that the
    // first one made.
    std::filesystem::remove_all(host(kUserStore));
    std::filesystem::create_directories(host(kUserStore));
    std::string cmd;
    // Each child runs in the background with its output in a file of its own, and the final wait
    // holds the shell until all four have ended.
    for (int i = 0; i < 4; ++i)
      cmd += "'" + std::string(KV_STORE_CHILD_BIN) + "' keypair >'" + (root_ / ("kp-" + std::to_string(i))).string() +
             "' 2>&1 & ";
    const auto r = test::run_command(cmd + "wait");
    // A plain wait returns 0 whatever the children returned, so this checks only the shell; a
    // child's own success is read from its output below.
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> publics;
    for (int i = 0; i < 4; ++i) {
      const std::string out = test::read_host_file(root_ / ("kp-" + std::to_string(i)));
      ASSERT_TRUE(out.starts_with("keypair ok ")) << out;
      // The prefix "keypair ok " is 11 characters long, so this takes the rest of the first line,
      // the public key in Base64.
      publics.insert(out.substr(11, out.find('\n') - 11));
    }
    // A set keeps equal strings once, so a size of 1 means that all four processes printed the
    // same key.
    ASSERT_EQ(publics.size(), 1u) << "the processes disagree on the key pair";
    const auto stored_private = base64_decode(get(key_path("noise-private-key")));
    ASSERT_TRUE(stored_private.has_value());
    // Deriving the public key from the stored private key shows that the files do not mix halves
    // of two different pairs.
    EXPECT_EQ(base64_encode(x25519_public_key(*stored_private).value()), *publics.begin());
    EXPECT_EQ(get(key_path("noise-public-key")), *publics.begin());
    EXPECT_EQ(store_files(), (std::vector<std::string>{"noise-private-key", "noise-public-key"}));
  }
}

// Every state that is neither both present nor both cleanly absent is refused, and
// nothing is written.
TEST_F(KeypairStore, PartialOrUnreadableIdentityIsRefusedAndNothingIsWritten) {
  // One valid key text serves for either file. Matching halves are not needed, since each case
  // ends in a presence or a decoding error.
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  struct Case {
    std::string name;
    // An empty optional means that the file is not created at all.
    std::optional<std::string> private_file, public_file;
    bool deny_private;
    std::string error;
  };
  const std::string tail =
      " (expected BOTH cleanly absent for a first-time create, or BOTH present to load); a fresh key would orphan "
      "every pinned pairing";
  // In the third case the private key exists but cannot be opened. It is reported as
  // private_present=false, just like a missing file, yet the start is still refused: two false
  // values do not allow a new key unless both files are cleanly absent.
  const std::vector<Case> cases = {
      {"only the public key", std::nullopt, key, false,
       "refusing to regenerate Noise keypair: private_present=false, public_present=true" + tail},
      {"only the private key", key, std::nullopt, false,
       "refusing to regenerate Noise keypair: private_present=true, public_present=false" + tail},
      {"private unreadable, public absent", key, std::nullopt, true,
       "refusing to regenerate Noise keypair: private_present=false, public_present=false" + tail},
      {"private not Base64", "not base64!", key, false,
       "decode state key noise-private-key: invalid standard Base64 text"},
      {"public not Base64", key, "AQEB AQEB", false, "decode state key noise-public-key: invalid standard Base64 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The access-denied rule of the third case would otherwise still be in force for the Base64
    // cases after it.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    std::filesystem::remove_all(host(kUserStore));
    std::filesystem::create_directories(host(kUserStore));
    if (c.private_file) put(key_path("noise-private-key"), *c.private_file);
    if (c.public_file) put(key_path("noise-public-key"), *c.public_file);
    if (c.deny_private) {
      ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\noise-private-key", win::ERROR_ACCESS_DENIED}).ok());
    }
    const auto before = store_files();
    auto r = load_or_create_noise_keypair();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), c.error);
    // Comparing the whole list also catches a temporary file or a newly made half of the pair.
    EXPECT_EQ(store_files(), before);
    if (c.private_file) {
      EXPECT_EQ(get(key_path("noise-private-key")), *c.private_file);
    }
    if (c.public_file) {
      EXPECT_EQ(get(key_path("noise-public-key")), *c.public_file);
    }
  }
  // The sink gathers the lines of all cases; this warning comes from the first one, where only the
  // public key is there.
  EXPECT_NE(lines().find("WARN kelvara_core::crypto: Noise keypair read is not a clean both-absent first-create — "
                         "refusing to regenerate (a fresh key would orphan every pinned pairing) "
                         "private_present=false public_present=true"),
            std::string::npos)
      << lines();
}

// A public key that cannot be stored leaves the private key alone behind; the next start
// refuses rather than minting another key.
TEST_F(KeypairStore, FailedPublicKeyWriteMakesTheNextStartRefuse) {
  ASSERT_TRUE(winsim::add_fault_rule({"SetFileInformationByHandle", "noise-public-key", win::ERROR_ACCESS_DENIED}).ok());
  auto first = load_or_create_noise_keypair();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().os_code(), win::ERROR_ACCESS_DENIED);
  // The private key is stored before the public one, so a failure at the second step leaves
  // exactly this half state.
  EXPECT_TRUE(exists(key_path("noise-private-key")));
  EXPECT_FALSE(exists(key_path("noise-public-key")));
  const std::string kept = get(key_path("noise-private-key"));

  // With the rules cleared, the second refusal can come only from the files themselves and not
  // from the injected error.
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
  auto second = load_or_create_noise_keypair();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().one_line().find("private_present=true, public_present=false"), std::string::npos);
  EXPECT_EQ(get(key_path("noise-private-key")), kept);
}

}  // namespace
}  // namespace kv::crypto
