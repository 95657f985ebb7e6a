// Session history through its real file: newest first, at most 500, the stored form, the
// reader's edge cases, the average rate, and the failures that must not lose the history.
#include "core/storage/history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/win/types.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/core/stored_list_fixture.hpp"

namespace kv {
namespace {

using storage::SessionHistoryRecord;

// The tests seed and read the raw text under this key, so it has to be the same key the storage
// code uses; otherwise the text laid down by put_key would not reach the loader.
constexpr const char* kKey = "session-history";
// Matched as text in the log, so rewording the loader's message breaks the tests that expect one
// more warning.
constexpr const char* kCorrupt = "Failed to deserialize session history, starting fresh";

// Builds a full record whose id also shapes the device id and client name. role and outcome are
// left unset, so they keep the struct's own defaults, which the stored text below shows as "host"
// and "streamed".
SessionHistoryRecord rec(const std::string& id, int64_t start = 1'700'000'000) {
  SessionHistoryRecord r;
  r.id = id;
  r.client_device_id = "dev-" + id;
  r.client_name = "Viewer " + id;
  r.start_unix = start;
  r.end_unix = start + 60;
  r.transport = "relay";
  r.e2e_enabled = true;
  r.frames = 1799;
  r.avg_fps = 1799.0f / 60.0f;
  // 7,500,000 bytes are 60,000 kilobits; over the 60 seconds between start and end that gives the
  // 1000 expected in the stored text.
  r.avg_kbps = storage::session_avg_kbps(7'500'000, 60);
  r.max_height_lines = 1080;
  r.end_reason = "session ended";
  return r;
}

// The record at position 0 counts as the newest, although start_unix grows with the index. The
// tests that use this list therefore check that order comes from position and that nothing sorts
// by time: records(499) runs from s0 at the front to s498 at the back.
std::vector<SessionHistoryRecord> records(int n) {
  std::vector<SessionHistoryRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(rec("s" + std::to_string(i), 1'000 + i));
  return out;
}

class History : public test::StoredListTest {};

// Compares the exact bytes on disk. The quote in the id and the newline in the name must come out
// escaped, while the two UTF-8 bytes of the accented letter stay as they are.
TEST_F(History, StoredFormIsCompactOrderedAndSurvivesJq) {
  SessionHistoryRecord r = rec("a\"b");
  r.client_name = "Caf\xC3\xA9\n";
  r.avg_fps = 29.97f;
  r.end_reason = "replaced by a new session";
  ASSERT_TRUE(storage::append_session_history(r).ok());
  const std::string text = get_key(kKey);
  EXPECT_EQ(text,
            "[{\"id\":\"a\\\"b\",\"client_device_id\":\"dev-a\\\"b\",\"client_name\":\"Caf\xC3\xA9\\n\","
            "\"start_unix\":1700000000,\"end_unix\":1700000060,\"transport\":\"relay\",\"e2e_enabled\":true,"
            "\"role\":\"host\",\"frames\":1799,\"avg_fps\":29.97,\"avg_kbps\":1000,\"max_height_lines\":1080,"
            "\"end_reason\":\"replaced by a new session\",\"outcome\":\"streamed\"}]");
  // A pass through jq must give back the same bytes, so spacing, member order and number spelling
  // are all pinned by this one comparison.
  EXPECT_EQ(jq_compact(kKey), text);
  EXPECT_EQ(storage::load_session_history(), std::vector<SessionHistoryRecord>{r});

  // Saving an empty list leaves a readable empty array under the key, not an empty or missing
  // file.
  ASSERT_TRUE(storage::save_session_history({}).ok());
  EXPECT_EQ(get_key(kKey), "[]");
}

TEST_F(History, NewestFirstAndAtMostFiveHundred) {
  // One below the limit: the first append fills the list to exactly 500 and must drop nothing, and
  // the second is the first one that has to push a record out.
  ASSERT_TRUE(storage::save_session_history(records(499)).ok());
  ASSERT_TRUE(storage::append_session_history(rec("new1")).ok());
  auto h = storage::load_session_history();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.front().id, "new1");
  EXPECT_EQ(h.back().id, "s498") << "nothing dropped at 499";

  ASSERT_TRUE(storage::append_session_history(rec("new2")).ok());
  h = storage::load_session_history();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h[0].id, "new2");
  EXPECT_EQ(h[1].id, "new1");
  EXPECT_EQ(h.back().id, "s497") << "the oldest went";

  // An absent history starts with the one record.
  std::filesystem::remove(host(key_path(kKey)));
  ASSERT_TRUE(storage::append_session_history(rec("only")).ok());
  ASSERT_EQ(storage::load_session_history().size(), 1u);
}

// Each case is one stored text and the record it should load as. An empty want means the load
// gives back an empty list and logs one warning; a set want means exactly one record and no new
// warning.
TEST_F(History, ReaderEdgeCases) {
  // The seven members that have no default, left without braces so that a case can append one more
  // member or close the object as it stands.
  const std::string req =
      "\"id\":\"i\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1,\"end_unix\":2,"
      "\"transport\":\"lan\",\"e2e_enabled\":true";
  // Sets just the seven required fields; the others keep what the struct gives them, which is what
  // the reader must fill in for absent members.
  SessionHistoryRecord defaults;
  defaults.id = "i";
  defaults.client_device_id = "d";
  defaults.client_name = "n";
  defaults.start_unix = 1;
  defaults.end_unix = 2;
  defaults.transport = "lan";
  defaults.e2e_enabled = true;
  // Edits a copy, so a case states its difference from defaults and the shared record stays
  // unchanged for the cases after it.
  auto with = [&](auto f) {
    SessionHistoryRecord r = defaults;
    f(r);
    return std::optional<SessionHistoryRecord>(r);
  };
  const std::optional<SessionHistoryRecord> refused;
  struct Case {
    std::string name;
    std::string text;
    std::optional<SessionHistoryRecord> want;
  } cases[] = {
      {"only the required members", "[{" + req + "}]", defaults},
      {"members in another order",
       "[{\"e2e_enabled\":false,\"transport\":\"lan\",\"end_unix\":2,\"start_unix\":1,\"client_name\":\"n\","
       "\"client_device_id\":\"d\",\"id\":\"i\"}]",
       with([](auto& r) { r.e2e_enabled = false; })},
      {"an extra member", "[{" + req + ",\"extra\":{\"x\":[null]}}]", defaults},
      {"a repeated member", "[{" + req + ",\"id\":\"j\"}]", refused},
      {"client_name missing",
       "[{\"id\":\"i\",\"client_device_id\":\"d\",\"start_unix\":1,\"end_unix\":2,\"transport\":\"lan\","
       "\"e2e_enabled\":true}]",
       refused},
      {"e2e_enabled missing", "[{\"id\":\"i\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1,"
                              "\"end_unix\":2,\"transport\":\"lan\"}]",
       refused},
      {"seven values", "[[\"i\",\"d\",\"n\",1,2,\"lan\",true]]", defaults},
      {"six values", "[[\"i\",\"d\",\"n\",1,2,\"lan\"]]", refused},
      {"fourteen values", "[[\"i\",\"d\",\"n\",1,2,\"lan\",true,\"viewer\",5,2.5,6,7,\"r\",\"o\"]]",
       with([](auto& r) {
         // In the array form a value's position decides its field, in the same order as the stored
         // members: the eighth value is role, the ninth frames, and the fourteenth outcome.
         r.role = "viewer";
         r.frames = 5;
         r.avg_fps = 2.5f;
         r.avg_kbps = 6;
         r.max_height_lines = 7;
         r.end_reason = "r";
         r.outcome = "o";
       })},
      {"fifteen values", "[[\"i\",\"d\",\"n\",1,2,\"lan\",true,\"host\",0,0,0,0,\"\",\"streamed\",0]]", refused},
      {"role null", "[{" + req + ",\"role\":null}]", refused},
      {"end_reason null", "[{" + req + ",\"end_reason\":null}]", refused},
      {"frames at its limit", "[{" + req + ",\"frames\":18446744073709551615}]",
       with([](auto& r) { r.frames = UINT64_MAX; })},
      {"frames -1", "[{" + req + ",\"frames\":-1}]", refused},
      {"avg_kbps 2^32", "[{" + req + ",\"avg_kbps\":4294967296}]", refused},
      {"max_height_lines 1.0", "[{" + req + ",\"max_height_lines\":1.0}]", refused},
      {"start_unix 1.5", "[{\"id\":\"i\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1.5,"
                         "\"end_unix\":2,\"transport\":\"lan\",\"e2e_enabled\":true}]",
       refused},
      {"avg_fps an integer", "[{" + req + ",\"avg_fps\":30}]", with([](auto& r) { r.avg_fps = 30.0f; })},
      {"avg_fps an exponent", "[{" + req + ",\"avg_fps\":2.997e1}]", with([](auto& r) { r.avg_fps = 29.97f; })},
      {"avg_fps null", "[{" + req + ",\"avg_fps\":null}]", refused},
      {"e2e_enabled 1", "[{\"id\":\"i\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1,"
                        "\"end_unix\":2,\"transport\":\"lan\",\"e2e_enabled\":1}]",
       refused},
      {"truncated", "[{" + req + "}", refused},
      {"text after the array", "[{" + req + "}] []", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_key(kKey, c.text);
    // The log is not cleared between cases, so warnings from earlier refused texts are still
    // counted; taking the count here makes the check a difference.
    const size_t warnings = count_log(kCorrupt);
    auto h = storage::load_session_history();
    if (c.want) {
      ASSERT_EQ(h.size(), 1u);
      EXPECT_EQ(h[0], *c.want);
      EXPECT_EQ(count_log(kCorrupt), warnings);
    } else {
      EXPECT_TRUE(h.empty());
      EXPECT_EQ(count_log(kCorrupt), warnings + 1);
    }
  }
  // The warning names the expectation, with the place.
  put_key(kKey, "[[\"i\",\"d\",\"n\",1,2,\"lan\"]]");
  // The message gives the full count of 14 although seven values are enough to load. Column 2,
  // counted from one, is the inner opening bracket.
  const std::string named =
      "error=\"invalid length 6, expected struct SessionHistoryRecord with 14 elements at line 1 column 2\"";
  const size_t before = count_log(named);
  (void)storage::load_session_history();
  EXPECT_EQ(count_log(named), before + 1);
}

// An append rewrites the whole list from the parsed records. The old entry therefore gains its
// defaults in writing and loses the member the reader did not know.
TEST_F(History, DefaultsAndExtrasAreSettledByTheNextAppend) {
  put_key(kKey, "[{\"id\":\"old\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1,\"end_unix\":2,"
                "\"transport\":\"lan\",\"e2e_enabled\":true,\"extra\":1}]");
  ASSERT_TRUE(storage::append_session_history(rec("new")).ok());
  const std::string text = get_key(kKey);
  // The closing bracket at the end of this text also pins the old record as the last element,
  // behind the appended one.
  EXPECT_NE(text.find("{\"id\":\"old\",\"client_device_id\":\"d\",\"client_name\":\"n\",\"start_unix\":1,"
                      "\"end_unix\":2,\"transport\":\"lan\",\"e2e_enabled\":true,\"role\":\"host\",\"frames\":0,"
                      "\"avg_fps\":0,\"avg_kbps\":0,\"max_height_lines\":0,\"end_reason\":\"\","
                      "\"outcome\":\"streamed\"}]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(History, AverageRate) {
  // The smallest byte count whose bits no longer fit in 64 bits: 2^61 times 8 is 2^64, which would
  // wrap to 0. One byte less gives 2^64 - 8 and still fits. Saturated bits over 2^32 seconds give
  // 18446744073709551 / 4294967296, or 4294967.
  constexpr uint64_t k2p61 = uint64_t(1) << 61;
  struct Case {
    uint64_t bytes;
    int64_t secs;
    uint32_t want;
  } cases[] = {
      {1'000'000, 8, 1000},
      {1'000'000, 0, 0},
      {1'000'000, -5, 0},
      {0, 10, 0},
      {124, 1, 0},                    // 992 bits: below one kilobit
      {125, 1, 1},
      {1'999, 2, 7},                  // 15992 bits -> 15 kbit -> 7 (both divisions round down)
      {k2p61 - 1, 1, 4'294'967'295u},  // capped
      {k2p61, 1, 4'294'967'295u},     // bits saturate
      {UINT64_MAX, INT64_MAX, 0},     // 18446744073709551 / 9223372036854775807
      {k2p61, 4'294'967'296, 4'294'967},
      {k2p61 - 1, 4'294'967'296, 4'294'967},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::session_avg_kbps(c.bytes, c.secs), c.want) << c.bytes << " over " << c.secs;
  }
}

TEST_F(History, AvgFpsIsTheShortestTextOfTheFloat) {
  struct Case {
    float fps;
    std::string text;
  } cases[] = {
      {0.0f, "0"},
      {30.0f, "30"},
      {29.97f, "29.97"},
      {1799.0f / 60.0f, "29.983334"},
      {59.94006f, "59.94006"},
      {0.1f, "0.1"},
      {1e-7f, "1e-07"},
      {1e30f, "1e+30"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    // A fresh record for each value, saved as the whole list, so the text searched below holds a
    // single avg_fps.
    SessionHistoryRecord r = rec("f");
    r.avg_fps = c.fps;
    ASSERT_TRUE(storage::save_session_history({r}).ok());
    // The neighbouring member names are part of the search, so a longer number such as 29.970001
    // could not pass as 29.97.
    EXPECT_NE(get_key(kKey).find(",\"avg_fps\":" + c.text + ",\"avg_kbps\""), std::string::npos) << c.text;
    auto back = storage::load_session_history();
    ASSERT_EQ(back.size(), 1u);
    // Compares the four bytes of the float, which is stricter than ==: the short text has to read
    // back to the very same value, even for the largest finite float.
    EXPECT_EQ(std::memcmp(&back[0].avg_fps, &c.fps, 4), 0) << c.text;
  }
}

// A non-finite avg_fps has no JSON number form: writing it as null would make the whole
// history unreadable, so the append is refused and the stored list stays as it was.
TEST_F(History, NonFiniteAvgFpsIsRefusedAndLosesNothing) {
  ASSERT_TRUE(storage::save_session_history(records(3)).ok());
  const std::string before = get_key(kKey);
  // NaN is tried beside infinity because it compares false with every number, so a plain range
  // check could catch one and miss the other.
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SessionHistoryRecord r = rec("bad");
    r.avg_fps = bad;
    auto st = storage::append_session_history(r);
    ASSERT_FALSE(st.ok());
    // The error has to name both the field and the session, since the caller gets nothing else to
    // tell which record was refused.
    EXPECT_NE(st.error().one_line().find("avg_fps of session \"bad\""), std::string::npos) << st.error().one_line();
    EXPECT_EQ(get_key(kKey), before);
  }
  EXPECT_EQ(storage::load_session_history().size(), 3u);
}

TEST_F(History, ReadFailureLeavesTheHistoryUntouched) {
  ASSERT_TRUE(storage::save_session_history(records(5)).ok());
  const std::string before = get_key(kKey);
  ASSERT_TRUE(winsim::add_fault_rule({"ReadFile", "\\session-history", win::ERROR_SHARING_VIOLATION, 1, 1}).ok());
  // An append reads the stored list before it writes. Were a failed read taken for an empty
  // history, this one record would replace the five already there.
  auto st = storage::append_session_history(rec("new"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code(), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(get_key(kKey), before);
  // The same append goes through once the read works again: 5 + 1 = 6, so the refused attempt left
  // nothing behind.
  ASSERT_TRUE(storage::append_session_history(rec("new")).ok());
  EXPECT_EQ(storage::load_session_history().size(), 6u);
}

TEST_F(History, DamagedHistoryIsKeptBeforeItIsReplaced) {
  // Cut off in the middle of an object. Unlike a failed read, the bytes did arrive but cannot be
  // parsed, so the append goes ahead and starts a new list.
  const std::string damaged = "[{\"id\":\"old\",\"client_device_id\":\"d\"";
  put_key(kKey, damaged);
  ASSERT_TRUE(storage::append_session_history(rec("new")).ok());
  // Checked before the load below, so the single warning comes from the append itself.
  EXPECT_EQ(count_log(kCorrupt), 1u);
  auto h = storage::load_session_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].id, "new");
  // The unreadable bytes are kept unchanged under a second key, so replacing the history does not
  // destroy what could still be recovered by hand.
  EXPECT_EQ(get_key("session-history.corrupt"), damaged);
}

}  // namespace
}  // namespace kv
