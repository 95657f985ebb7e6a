// The input accounting decorator and the process-wide per-session counters.
#include "host-runtime/input_accounting.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/base/log.hpp"

namespace kv::runtime::test {
namespace {

using namespace std::chrono_literals;
using proto::MouseEventType;
using session::InjectError;
using session::InjectErrorKind;
using session::InjectStatus;

// An inner injector that answers from a script and counts what reached it.
class ScriptedInjector final : public session::InputInjector {
 public:
  // Taken from the front, one for each key, mouse, release or jiggle call. An empty queue answers
  // success, so a test queues an answer only where it wants a failure, just before the call that
  // should get it.
  std::deque<InjectStatus> answers;
  int keys = 0, mice = 0, releases = 0, edge_queries = 0, jiggles = 0;

  InjectStatus key_event(const proto::KeyEvent&) override {
    ++keys;
    return next();
  }
  InjectStatus mouse_event(const proto::MouseEvent&) override {
    ++mice;
    return next();
  }
  InjectStatus release_held_keys() override {
    ++releases;
    return next();
  }
  // Answers with real counts and takes nothing from the script, so an empty result seen through
  // the decorator can't have come from here.
  std::optional<session::ReleaseEdgeCounts> release_edge_counts() override {
    ++edge_queries;
    return session::ReleaseEdgeCounts{3, 1, 2, 0};
  }
  InjectStatus wake_jiggle() override {
    ++jiggles;
    return next();
  }

 private:
  // The answer is moved out before the pop, because pop_front destroys the element that front()
  // refers to.
  InjectStatus next() {
    if (answers.empty()) return {};
    InjectStatus s = std::move(answers.front());
    answers.pop_front();
    return s;
  }
};

// The four event counters: mouse_moves, clicks, scrolls, keys.
std::array<uint64_t, 4> events(const evidence::InputCounters& c) { return {c.mouse_moves, c.clicks, c.scrolls, c.keys}; }
// Goes through the byte form, in which an absent last_reject becomes the value named "none", so
// rows without a refusal can be compared by name too.
std::string_view reject_name(const evidence::InputCounters& c) { return input_reject_name(input_reject_byte(c.last_reject)); }

// The counters and the installed log sink are process-wide, so each test starts and ends with an
// empty record; otherwise counts or a session name would leak into the next test.
class InputAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
    replace_input_accounting_for_tests({});
    auto inner = std::make_unique<ScriptedInjector>();
    // The raw pointer is taken before the move hands ownership to the decorator. It stays usable
    // for scripting and call counts as long as injector_ lives.
    inner_ = inner.get();
    // The tests pass this same clock to start_input_accounting, so the session's stamp and the
    // later event times lie on one timeline that the test moves by hand.
    injector_ = std::make_unique<InputAccountingInjector>(std::move(inner), clock_);
  }
  void TearDown() override {
    replace_input_accounting_for_tests({});
    log::uninstall_for_tests();
  }

  // Collects the accounting lines logged since SetUp, without their line ends. The result is
  // cumulative: a test that saw one line and then expects another checks for two.
  std::vector<std::string> accounting_lines() {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) {
      if (l.find("[KL-HOST-INPUT] session input accounting") == std::string::npos) continue;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
  ManualClock clock_;
  ScriptedInjector* inner_ = nullptr;
  std::unique_ptr<InputAccountingInjector> injector_;
};

// What one forwarded event does to the record; the caller always sees success.
TEST_F(InputAccounting, EachEventCountsByKindAndOutcome) {
  enum Ev { Key, Mouse };
  struct Case {
    const char* name;
    // For Key rows the type column is just a filler, since key_event isn't given it.
    Ev ev;
    MouseEventType type;
    // When empty, nothing is queued and the inner injector answers success.
    std::optional<InjectError> error;
    std::array<uint64_t, 4> events;  // mouse_moves, clicks, scrolls, keys
    uint64_t injected, rejected;
    const char* last_reject;
  };
  // Every row adds one to a single event counter and one to either injected or rejected. Presses
  // and releases each count as a click, so a full left click adds 2 to clicks. An error made with
  // InjectError::other still counts as rejected, under the name "unknown".
  const Case cases[] = {
      {"key refused outside the display", Key, MouseEventType::Move, InjectError::of(InjectErrorKind::OutsideDisplay, "x"),
       {0, 0, 0, 1}, 0, 1, "outside_display"},
      {"key injected", Key, MouseEventType::Move, std::nullopt, {0, 0, 0, 1}, 1, 0, "none"},
      {"move", Mouse, MouseEventType::Move, std::nullopt, {1, 0, 0, 0}, 1, 0, "none"},
      {"left drag is a move", Mouse, MouseEventType::LeftDragged, std::nullopt, {1, 0, 0, 0}, 1, 0, "none"},
      {"left down", Mouse, MouseEventType::LeftDown, std::nullopt, {0, 1, 0, 0}, 1, 0, "none"},
      {"left up", Mouse, MouseEventType::LeftUp, std::nullopt, {0, 1, 0, 0}, 1, 0, "none"},
      {"right down", Mouse, MouseEventType::RightDown, std::nullopt, {0, 1, 0, 0}, 1, 0, "none"},
      {"right up is a click", Mouse, MouseEventType::RightUp, std::nullopt, {0, 1, 0, 0}, 1, 0, "none"},
      {"scroll", Mouse, MouseEventType::Scroll, std::nullopt, {0, 0, 1, 0}, 1, 0, "none"},
      {"pointer failing with a foreign error", Mouse, MouseEventType::LeftDown,
       InjectError::other(Error("the desktop went away")), {0, 1, 0, 0}, 0, 1, "unknown"},
      {"move blocked by the secure desktop", Mouse, MouseEventType::Move,
       InjectError::of(InjectErrorKind::SendInputBlocked, "blocked"), {1, 0, 0, 0}, 0, 1, "send_input_blocked"},
      {"non-finite scroll", Mouse, MouseEventType::Scroll, InjectError::of(InjectErrorKind::NonFiniteCoords, "nan"),
       {0, 0, 1, 0}, 0, 1, "non_finite_coords"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again for each row zeroes the record, so the expected values are absolute and don't
    // depend on the row order.
    start_input_accounting("sess-t", clock_);
    if (c.error) inner_->answers.push_back(*c.error);
    InjectStatus seen = c.ev == Key ? injector_->key_event(proto::KeyEvent{12, true, 0})
                                    : injector_->mouse_event(proto::MouseEvent{10, 20, c.type, 0, 0, 0});
    // Holds for the failing rows as well: the refusal shows up in the counters and is not passed
    // back to the caller.
    EXPECT_TRUE(seen.ok());
    const evidence::InputCounters r = input_accounting_snapshot().counters;
    EXPECT_EQ(events(r), c.events);
    EXPECT_EQ(r.injected, c.injected);
    EXPECT_EQ(r.rejected, c.rejected);
    EXPECT_EQ(reject_name(r), c.last_reject);
  }
  // The inner injector isn't reset between rows, so these are totals over the table: 2 key rows
  // and 10 mouse rows. Refused events are included, as they reached it too.
  EXPECT_EQ(inner_->keys, 2);
  EXPECT_EQ(inner_->mice, 10);
}

TEST_F(InputAccounting, TheLogLineKeepsItsFieldOrderAndRejectNames) {
  start_input_accounting("sess-9", clock_);
  // One answer for two events: the key takes the refusal and the scroll finds the queue empty.
  // That gives injected=1 and rejected=1, and last_reject keeps the refusal although a success
  // followed it.
  inner_->answers.push_back(InjectError::of(InjectErrorKind::OutsideDisplay, "outside"));
  (void)injector_->key_event({});
  (void)injector_->mouse_event(proto::MouseEvent{1, 1, MouseEventType::Scroll, 0, 0, 1});
  (void)finish_input_accounting(session::ViewOnlyDrops{4, 5, 6, 7});
  const auto l = accounting_lines();
  // Must be an ASSERT, since l[0] is read below and an empty vector has no such element.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" INFO "), std::string::npos);
  EXPECT_NE(l[0].find("[KL-HOST-INPUT] session input accounting session=sess-9 mouse_moves=0 clicks=0 scrolls=1 "
                      "keys=1 injected=1 rejected=1 last_reject=outside_display view_only_dropped_key=4 "
                      "view_only_dropped_pointer=5 view_only_dropped_scroll=6 view_only_dropped_other=7"),
            std::string::npos)
      << l[0];

  // The eight names, looked up at value + 1 with 255 first; anything past the table is
  // "unknown".
  const std::pair<uint8_t, const char*> names[] = {
      {255, "none"},           {0, "ax_not_trusted"},    {1, "event_create_failed"},
      {2, "source_create_failed"}, {3, "outside_display"}, {4, "non_finite_coords"},
      {5, "send_input_blocked"},   {6, "unknown"},          {7, "unknown"}, {200, "unknown"}};
  // The cast makes a failure print the number; a uint8_t would be streamed as a character.
  for (const auto& [value, name] : names) EXPECT_EQ(input_reject_name(value), name) << int(value);
}

TEST_F(InputAccounting, FinishHandsTheEvidenceTheWholeRecordAndASecondTakeLogsNothing) {
  start_input_accounting("sess-a", clock_);
  // Goes to the mouse move that follows; the key after it succeeds. One event of each outcome
  // therefore ends up in the record.
  inner_->answers.push_back(InjectError::of(InjectErrorKind::AxNotTrusted, "no"));
  (void)injector_->mouse_event(proto::MouseEvent{0, 0, MouseEventType::Move, 0, 0, 0});
  (void)injector_->key_event({});
  const evidence::InputCounters c = finish_input_accounting(session::ViewOnlyDrops{1, 2, 3, 4});
  EXPECT_EQ(c.mouse_moves, 1u);
  EXPECT_EQ(c.keys, 1u);
  EXPECT_EQ(c.injected, 1u);
  EXPECT_EQ(c.rejected, 1u);
  EXPECT_EQ(c.last_reject, InjectErrorKind::AxNotTrusted);
  EXPECT_EQ(c.view_only_dropped_key, 1u);
  EXPECT_EQ(c.view_only_dropped_other, 4u);
  // This one line comes from finish_input_accounting itself, which logs the record as well as
  // returning it.
  EXPECT_EQ(accounting_lines().size(), 1u);

  // The finish above has already taken the session, so there is nothing left to report and the
  // line count stays at 1.
  take_input_accounting();
  EXPECT_EQ(accounting_lines().size(), 1u);
  // The counters stay readable until the next start, which discards them.
  const runtime::InputAccounting after = input_accounting_snapshot();
  // The empty session name marks the record as taken, while its counters, view-only drops
  // included, are still there.
  EXPECT_TRUE(after.session.empty());
  EXPECT_EQ(after.counters.mouse_moves, 1u);
  EXPECT_EQ(after.counters.view_only_dropped_scroll, 3u);
  start_input_accounting("sess-b", clock_);
  const runtime::InputAccounting fresh = input_accounting_snapshot();
  EXPECT_EQ(fresh.session, "sess-b");
  EXPECT_EQ(fresh.counters.mouse_moves, 0u);
  EXPECT_EQ(fresh.counters.view_only_dropped_scroll, 0u);
  // The AxNotTrusted refusal of sess-a must not show up as the last reject of sess-b.
  EXPECT_FALSE(fresh.counters.last_reject.has_value());
}

TEST_F(InputAccounting, ASessionWithoutInputLogsOnceAtItsEndWithZeros) {
  start_input_accounting("idle", clock_);
  // Twenty times the 30 s interval, yet the single line expected below is the one from the finish,
  // because no event came to trigger another.
  clock_.advance(10min);
  const evidence::InputCounters c = finish_input_accounting({});
  EXPECT_FALSE(c.last_reject.has_value());
  const auto l = accounting_lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("session=idle mouse_moves=0 clicks=0 scrolls=0 keys=0 injected=0 rejected=0 last_reject=none"),
            std::string::npos)
      << l[0];
}

TEST_F(InputAccounting, MidSessionLineComesWithTheFirstEventThirtySecondsAfterTheStamp) {
  start_input_accounting("sess-30", clock_);
  // One millisecond short of the interval: the key is counted but logs nothing.
  clock_.advance(29'999ms);
  (void)injector_->key_event({});
  EXPECT_TRUE(accounting_lines().empty());
  clock_.advance(1ms);  // 30 s since the start
  (void)injector_->key_event({});
  ASSERT_EQ(accounting_lines().size(), 1u);
  // keys=2 includes the key that triggered the line, so an event is counted before the line is
  // written.
  EXPECT_NE(accounting_lines()[0].find("session=sess-30 mouse_moves=0 clicks=0 scrolls=0 keys=2 injected=2"),
            std::string::npos);
  // The interval restarts at that line.
  clock_.advance(29s);
  (void)injector_->mouse_event(proto::MouseEvent{});
  EXPECT_EQ(accounting_lines().size(), 1u);
  // 29 s + 1 s makes 30 s since the first line, not since the session's start, so the next event
  // logs the second one.
  clock_.advance(1s);
  (void)injector_->mouse_event(proto::MouseEvent{});
  EXPECT_EQ(accounting_lines().size(), 2u);
  // No timer: a long idle stretch logs nothing until an event comes.
  clock_.advance(5min);
  EXPECT_EQ(accounting_lines().size(), 2u);
  // A wall clock set back before the stamp counts as no time passed.
  clock_.set_wall(clock_.wall_now() - 1h);
  (void)injector_->key_event({});
  // The clock now stands about 55 minutes before the last stamp. An unsigned difference taken
  // without a check would wrap to a huge elapsed time and log a line here.
  EXPECT_EQ(accounting_lines().size(), 2u);
  // The jiggle that wakes the display is not input.
  clock_.set_wall(clock_.wall_now() + 2h);
  (void)injector_->wake_jiggle();
  // By now far more than 30 s have passed since the stamp, so a counted event would have logged a
  // third line.
  EXPECT_EQ(accounting_lines().size(), 2u);
  // The keys at 29.999 s, at 30 s and after the clock was set back; the jiggle adds nothing.
  EXPECT_EQ(input_accounting_snapshot().counters.keys, 3u);
}

TEST_F(InputAccounting, CountersStayAtTheirMaximum) {
  // Needs the qualifier, because the plain name InputAccounting means the fixture class here.
  runtime::InputAccounting full;
  full.session = "sat";
  full.counters.mouse_moves = full.counters.clicks = full.counters.scrolls = full.counters.keys = UINT64_MAX;
  full.counters.injected = UINT64_MAX;
  full.counters.rejected = UINT64_MAX;
  full.stamp_ms = UINT64_MAX;  // far ahead: no mid-session line
  // Installs the full record directly, as no test could count up to UINT64_MAX.
  replace_input_accounting_for_tests(full);
  (void)injector_->key_event({});
  (void)injector_->mouse_event(proto::MouseEvent{0, 0, MouseEventType::RightDown, 0, 0, 0});
  // Queued after two successful events, so the scroll gets it. Between them the events push at
  // both the injected and the rejected counter.
  inner_->answers.push_back(InjectError::of(InjectErrorKind::EventCreateFailed, "e"));
  (void)injector_->mouse_event(proto::MouseEvent{0, 0, MouseEventType::Scroll, 0, 0, 0});
  (void)injector_->mouse_event(proto::MouseEvent{});
  const evidence::InputCounters r = input_accounting_snapshot().counters;
  // An increment that wrapped would leave 0 in a counter instead of the maximum.
  EXPECT_EQ(events(r), events(full.counters));
  EXPECT_EQ(r.injected, UINT64_MAX);
  EXPECT_EQ(r.rejected, UINT64_MAX);
  // A refusal is still recorded by name when the rejected counter can't grow, and the successful
  // event after it doesn't clear the name.
  EXPECT_EQ(reject_name(r), "event_create_failed");
}

TEST_F(InputAccounting, OtherOperationsAreForwardedUncounted) {
  start_input_accounting("fwd", clock_);
  // Unlike for key and mouse events, the caller gets this failure back, with its message
  // unchanged.
  inner_->answers.push_back(InjectError::other(Error("release refused")));
  const InjectStatus released = injector_->release_held_keys();
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().error.one_line(), "release refused");
  EXPECT_TRUE(injector_->release_held_keys().ok());
  inner_->answers.push_back(InjectError::of(InjectErrorKind::SendInputBlocked, "jiggle blocked"));
  EXPECT_FALSE(injector_->wake_jiggle().ok());
  // The inner injector would have answered with counts; the decorator returns an empty result
  // without asking it, as the zero edge_queries below confirms.
  EXPECT_FALSE(injector_->release_edge_counts().has_value());
  EXPECT_EQ(inner_->edge_queries, 0);
  EXPECT_EQ(inner_->releases, 2);
  EXPECT_EQ(inner_->jiggles, 1);
  const evidence::InputCounters r = input_accounting_snapshot().counters;
  EXPECT_EQ(events(r), (std::array<uint64_t, 4>{0, 0, 0, 0}));
  // Two operations were refused above, one release and one jiggle, and neither shows up as
  // rejected.
  EXPECT_EQ(r.injected + r.rejected, 0u);
}

}  // namespace
}  // namespace kv::runtime::test
