/*
 * Checks the state store from key names up to the directory it lives in. A write goes to a sibling
 * named ".<key>.tmp", is flushed, and is then renamed over the key; the tests break each of those
 * steps with a fault rule and look at what is left on disk. Reads trim Unicode white space and
 * keep a missing key apart from other failures. Further tests cover how the directory is chosen
 * and created, and the clock reading in seconds. Changes to process-wide state, such as the
 * current directory and the clock, are undone inside the test that makes them.
 */
#include "core/storage/state_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "platform/base/clock.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/types.hpp"
#include "platform/sim/winsim_files.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

using storage::check_state_key;
using storage::read_state_key;
using storage::state_dir;
using storage::write_state_key;
using test::StoreTest;

// Two dots in a row are refused anywhere in the name, not only as a whole path part, so "a..b"
// fails while "a.b.c" passes. A single dot, a leading dot, blanks and a colon are allowed.
TEST(StateKeyCheck, RefusesEmptySlashBackslashAndDoubleDots) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"", false},
      {"..", false},
      {"a..b", false},
      {"key..", false},
      {"...", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"\\", false},
      {".", true},
      {"paired-clients", true},
      {".identity-migrated", true},
      {"a.b.c", true},
      {"lan-port.tmp", true},
      {"with space", true},
      {"c:colon", true},
      {"Device-ID", true},
  };
  for (const auto& c : cases) {
    auto st = check_state_key(c.key);
    EXPECT_EQ(st.ok(), c.ok) << debug_quote(c.key);
    if (!st.ok()) {
      // The message carries the key as given, without quotes or escapes.
      EXPECT_EQ(st.error().one_line(), "Invalid state key: " + c.key);
    }
  }
}

// The white-space set agrees with the Unicode Character Database's White_Space property.
TEST(StateKeyTrim, WhiteSpaceIsUnicodeWhiteSpace) {
  std::ifstream in("/usr/share/unicode/PropList.txt");
  ASSERT_TRUE(in) << "unicode-data's PropList.txt is missing";
  std::set<char32_t> ws;
  // Takes a single code point or a range: "0009..000D" gives lo 9 and hi 13, five entries. The
  // word boundary keeps out longer property names that merely begin with White_Space.
  const std::regex line(R"(^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*White_Space\b.*)");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_match(l, m, line)) continue;
    const auto lo = static_cast<char32_t>(std::stoul(m[1], nullptr, 16));
    const auto hi = m[2].matched ? static_cast<char32_t>(std::stoul(m[2], nullptr, 16)) : lo;
    for (char32_t c = lo; c <= hi; ++c) ws.insert(c);
  }
  // Guards the parsing: if the pattern matched too little or too much, the comparison below would
  // run against a wrong set.
  ASSERT_EQ(ws.size(), 25u);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters of their own and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool want = ws.count(cp) > 0;
    ASSERT_EQ(is_white_space(cp), want) << std::hex << uint32_t(cp);
    // The property itself is still checked for every code point; past U+3000 only multiples of 97
    // go on to the slower trimming check.
    if (cp > 0x3000 && cp % 97 != 0) continue;  // trimming itself on a sample past the set
    std::string one;
    utf8_append(one, cp);
    // The character stands at both ends, so trimming on one side only would show.
    const std::string text = one + "x" + one;
    ASSERT_EQ(trim_white_space(text), want ? "x" : std::string_view(text)) << std::hex << uint32_t(cp);
  }
}

TEST_F(StoreTest, ReadTrimsAndReportsFailuresByKind) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"  true\r\n", "true"},
      {"   ", ""},
      {"", ""},
      {"\xE3\x80\x80wide\xC2\xA0\xE2\x80\xA8", "wide"},          // U+3000, U+00A0, U+2028
      {"\xEF\xBB\xBFtrue\n", "\xEF\xBB\xBFtrue"},                // a byte-order mark is kept
      {"a b\tc", "a b\tc"},
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    put(std::string(kUserStore) + "\\k", c.content);
    auto r = read_state_key("k");
    ASSERT_TRUE(r.ok()) << debug_quote(c.content) << r.error().one_line();
    EXPECT_EQ(*r, c.want) << debug_quote(c.content);
  }

  put(std::string(kUserStore) + "\\bad", "ok\xFF");
  auto bad = read_state_key("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(storage::is_not_found(bad.error()));
  // Content that is not UTF-8 gets its own code, so a caller does not take a damaged key for a
  // missing one.
  EXPECT_EQ(bad.error().os_code(), win::ERROR_INVALID_DATA);

  auto absent = read_state_key("absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(storage::is_not_found(absent.error()));

  ASSERT_TRUE(winsim::add_fault_rule({"CreateFileW", "\\denied", win::ERROR_ACCESS_DENIED}).ok());
  // The file does exist, so the error below comes from the denial and not from absence.
  put(std::string(kUserStore) + "\\denied", "x");
  auto denied = read_state_key("denied");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(storage::is_not_found(denied.error()));
}

TEST_F(StoreTest, WriteReplacesWithoutLineEndAndLeavesNoSibling) {
  ASSERT_TRUE(write_state_key("lan-port", "50123").ok());
  // Shorter than the first value on purpose: writing over the old file in place without truncation
  // would leave "70123".
  ASSERT_TRUE(write_state_key("lan-port", "7").ok());
  EXPECT_EQ(get(std::string(kUserStore) + "\\lan-port"), "7");
  EXPECT_FALSE(exists(std::string(kUserStore) + "\\.lan-port.tmp"));
  EXPECT_EQ(*read_state_key("lan-port"), "7");
}

TEST_F(StoreTest, FailedRenameKeepsOldContentAndLeavesTheSibling) {
  const std::string key = std::string(kUserStore) + "\\lan-port";
  const std::string tmp = std::string(kUserStore) + "\\.lan-port.tmp";
  ASSERT_TRUE(write_state_key("lan-port", "1111").ok());
  // Fails the rename once, after the new content has reached the sibling.
  ASSERT_TRUE(
      winsim::add_fault_rule({"SetFileInformationByHandle", ".lan-port.tmp", win::ERROR_ACCESS_DENIED, 1, 1}).ok());
  auto st = write_state_key("lan-port", "2222");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(st.error().chain().size(), 1u) << "returned as it is, without added context";
  EXPECT_EQ(get(key), "1111");
  EXPECT_EQ(get(tmp), "2222");

  // The sibling left by the failure must not block the next write, which replaces it and renames
  // it away.
  ASSERT_TRUE(write_state_key("lan-port", "3").ok());
  EXPECT_EQ(get(key), "3");
  EXPECT_FALSE(exists(tmp));
}

// A link planted at the temporary sibling's name (by another account, in a store it can
// write) is replaced: the write never lands in the link's target.
TEST_F(StoreTest, LinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  put("C:\\Windows\\victim.ini", "system file");
  std::filesystem::create_directories(host(kUserStore));
  const std::string tmp = std::string(kUserStore) + "\\.lan-port.tmp";
  std::filesystem::create_symlink(host("C:\\Windows\\victim.ini"), host(tmp));
  // This link dangles. Opening the sibling through it would create the target, a different outcome
  // from overwriting the existing file behind the first link.
  std::filesystem::create_symlink(host("C:\\Windows\\made-through-a-link"),
                                  host(std::string(kUserStore) + "\\.relay-url.tmp"));
  ASSERT_TRUE(write_state_key("lan-port", "52000").ok());
  ASSERT_TRUE(write_state_key("relay-url", "wss://relay.example/ws").ok());
  EXPECT_EQ(get("C:\\Windows\\victim.ini"), "system file");
  EXPECT_FALSE(exists("C:\\Windows\\made-through-a-link"));
  for (const char* key : {"lan-port", "relay-url"}) {
    const std::string path = std::string(kUserStore) + "\\" + key;
    // Had the link itself been renamed, the key would now be a link and later reads would follow
    // it.
    EXPECT_FALSE(std::filesystem::is_symlink(host(path))) << key;
  }
  EXPECT_EQ(*read_state_key("lan-port"), "52000");
  EXPECT_EQ(*read_state_key("relay-url"), "wss://relay.example/ws");
  EXPECT_FALSE(std::filesystem::is_symlink(host(tmp)) || exists(tmp));
}

TEST_F(StoreTest, WriteFlushesTheSiblingBeforeTheRename) {
  ASSERT_TRUE(write_state_key("paired-clients", "[]").ok());
  EXPECT_FALSE(winsim::has_unflushed_content(std::string(kUserStore) + "\\paired-clients"));

  // A write the machine could not flush never replaces the key.
  ASSERT_TRUE(winsim::add_fault_rule({"FlushFileBuffers", ".paired-clients.tmp", win::ERROR_WRITE_FAULT, 1, 1}).ok());
  auto st = write_state_key("paired-clients", "[{}]");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_WRITE_FAULT);
  EXPECT_EQ(get(std::string(kUserStore) + "\\paired-clients"), "[]");

  // The machine does record an unflushed write as such.
  ASSERT_TRUE(win::write_file(std::string(kUserStore) + "\\loose", "x", false).ok());
  // Control for the check above: without it, a simulator that reported nothing as unflushed would
  // pass too.
  EXPECT_TRUE(winsim::has_unflushed_content(std::string(kUserStore) + "\\loose"));
}

TEST_F(StoreTest, RefusedKeyTouchesNothing) {
  auto st = write_state_key("a\\..\\b", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "Invalid state key: a\\..\\b");
  EXPECT_FALSE(exists(kUserStore)) << "the state directory is not even created";
  // An empty key is refused as well, and the message then ends right after the colon and blank.
  auto r = read_state_key("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "Invalid state key: ");
}

TEST_F(StoreTest, DirectoryThatCannotBeCreatedFailsTheOperation) {
  ASSERT_TRUE(winsim::add_fault_rule({"CreateDirectoryW", "kelvara-agent", win::ERROR_ACCESS_DENIED}).ok());
  // Reading creates the directory first, so this failure reaches a read too, and as access denied
  // rather than as a missing key.
  auto r = read_state_key("device-id");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(write_state_key("device-id", "x").ok());
}

TEST_F(StoreTest, OverrideIsSetOnceAndCreatedOnUse) {
  const std::string first = "C:\\ProgramData\\Kelvara\\agent";
  // Setting the override only records the path. The second call returns false and the first path
  // stays in force.
  EXPECT_TRUE(storage::set_state_dir_override(first));
  EXPECT_FALSE(storage::set_state_dir_override("C:\\elsewhere"));
  EXPECT_FALSE(exists(first));
  // The first use creates the directory; the key inside it is then simply not found.
  auto r = read_state_key("device-id");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(storage::is_not_found(r.error()));
  EXPECT_TRUE(std::filesystem::is_directory(host(first)));
  EXPECT_EQ(*state_dir(), first);
  ASSERT_TRUE(write_state_key("lan-port", "1").ok());
  EXPECT_EQ(get(first + "\\lan-port"), "1");
  EXPECT_FALSE(exists("C:\\elsewhere"));
  // Removed while running: it comes back at the next use.
  std::filesystem::remove_all(host(first));
  EXPECT_EQ(*state_dir(), first);
  EXPECT_TRUE(std::filesystem::is_directory(host(first)));
}

TEST_F(StoreTest, PerUserDirectoryFollowsTheTokenUser) {
  EXPECT_EQ(*state_dir(), kUserStore);
  EXPECT_TRUE(std::filesystem::is_directory(host(kUserStore)));
  // Changes the simulated user within the same process. The new path shows that the directory is
  // worked out again on the next call and not kept from the first.
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  EXPECT_EQ(*state_dir(), "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming\\kelvara-agent");
}

TEST_F(StoreTest, UnresolvableRoamingFolderFallsBackToTheCurrentDirectory) {
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  const auto work = root_ / "cwd";
  std::filesystem::create_directories(work);
  // The fallback path is relative, so the test moves into a scratch folder to keep the store it
  // creates out of the real working directory.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  ASSERT_TRUE(winsim::add_fault_rule({"SHGetKnownFolderPath", "RoamingAppData", win::ERROR_FILE_NOT_FOUND}).ok());
  auto dir = state_dir();
  auto wrote = write_state_key("lan-port", "9");
  // Restored before the results are checked: a failing ASSERT returns at once and would leave
  // later tests in the scratch folder.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, ".\\kelvara-agent");
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(test::read_host_file(work / "kelvara-agent" / "lan-port"), "9");
}

TEST_F(StoreTest, MachineWideDirectoryFromProgramData) {
  // With the variable unset, the path falls back to C:\ProgramData.
  set_env("PROGRAMDATA", nullptr);
  EXPECT_EQ(*storage::machine_wide_state_dir(), "C:\\ProgramData\\Kelvara\\agent");
  set_env("PROGRAMDATA", "D:\\Data");
  EXPECT_EQ(*storage::machine_state_dir(), "D:\\Data\\Kelvara\\agent");
  EXPECT_FALSE(exists("D:\\Data\\Kelvara\\agent")) << "not created";
}

TEST(UnixNowSecs, WholeSecondsAndZeroBefore1970) {
  // The 999 milliseconds are cut off, not rounded up to the next second.
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'999)));
  set_process_clock(&clock);
  EXPECT_EQ(storage::unix_now_secs(), 1'700'000'000u);
  clock.set_wall(Clock::WallTime(std::chrono::seconds(0)));
  EXPECT_EQ(storage::unix_now_secs(), 0u);
  // A time before 1970 is a negative count, which would turn into a huge number as an unsigned
  // value; the result is held at zero.
  clock.set_wall(Clock::WallTime(std::chrono::seconds(-315'619'200)));  // 1960
  EXPECT_EQ(storage::unix_now_secs(), 0u);
  // The process clock points at a local object, so it must be reset before that object goes away.
  // The checks above are EXPECT, which lets a failing test still get here.
  set_process_clock(nullptr);
}

}  // namespace
}  // namespace kv
