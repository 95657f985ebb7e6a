/*
 * Counts how each forwarded key and pointer event fared in one mutex-guarded record shared by the
 * whole process. The injector wrapper passes an event on, reduces the returned status to one byte
 * and hands it to the recording function, which bumps the counters and now and then emits a log
 * line. Starting a session resets the record, and finishing one merges in the driver's drop
 * counts, then takes the session text so that the closing line is logged once. Logging works from
 * copies made under the lock and runs after it is released.
 */
#include "host-runtime/input_accounting.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kInputAccountingTarget = "host_runtime::input_accounting";

// Looked up at value + 1, so that 255 (none) lands on the first entry.
constexpr std::array<std::string_view, 8> kRejectNames = {
    "none",           "ax_not_trusted", "event_create_failed", "source_create_failed",
    "outside_display", "non_finite_coords", "send_input_blocked", "unknown",
};

struct Accounting {
  std::mutex mu;
  InputAccounting record;
};

Accounting& accounting() {
  // Built on first use, which the language makes thread-safe, and shared by every caller from then
  // on.
  static Accounting a;
  return a;
}

void bump(uint64_t& counter) {
  // Saturates at the maximum, so a full counter never wraps back to a small number.
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

uint64_t unix_millis(Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A wall clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // value; it reads as 0 instead.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint8_t outcome_of(const session::InjectStatus& status) {
  if (status.ok()) return kNoInputReject;
  return static_cast<uint8_t>(session::injector_error_kind(status.error()));
}

session::InjectStatus no_injector() { return session::InjectError::other(Error("no input injector")); }

}  // namespace

std::string_view input_reject_name(uint8_t last_reject) {
  // The cast back to a byte does the wrapping: 255 + 1 = 256 becomes 0, "none", while 0 becomes 1,
  // "ax_not_trusted". A 7 gives index 8, past the table, and reads "unknown".
  const uint8_t index = static_cast<uint8_t>(last_reject + 1);
  return index < kRejectNames.size() ? kRejectNames[index] : kRejectNames.back();
}

uint8_t input_reject_byte(const std::optional<session::InjectErrorKind>& last_reject) {
  return last_reject ? static_cast<uint8_t>(*last_reject) : kNoInputReject;
}

void start_input_accounting(std::string_view session, Clock& clock) {
  const uint64_t now = unix_millis(clock);
  Accounting& a = accounting();
  std::lock_guard lock(a.mu);
  a.record = InputAccounting{};
  a.record.session = std::string(session);
  a.record.stamp_ms = now;
}

void record_input_outcome(InputEventKind kind, uint8_t outcome, Clock& clock) {
  std::optional<InputAccounting> copy;
  {
    Accounting& a = accounting();
    std::lock_guard lock(a.mu);
    InputAccounting& r = a.record;
    evidence::InputCounters& c = r.counters;
    switch (kind) {
      case InputEventKind::MouseMoves: bump(c.mouse_moves); break;
      case InputEventKind::Clicks: bump(c.clicks); break;
      case InputEventKind::Scrolls: bump(c.scrolls); break;
      case InputEventKind::Keys: bump(c.keys); break;
    }
    if (outcome == kNoInputReject) {
      bump(c.injected);
    } else {
      bump(c.rejected);
      // Clamped before the cast, so an out-of-range byte is stored as Unknown and not as a value
      // the enum does not name.
      c.last_reject = static_cast<session::InjectErrorKind>(
          std::min(outcome, static_cast<uint8_t>(session::InjectErrorKind::Unknown)));
    }
    const uint64_t now = unix_millis(clock);
    // The wall clock can step backwards; the unsigned subtraction would then wrap to a huge gap
    // and log at once. With a stamp of 100000, a now of 130000 gives 30000 and logs, while 90000
    // gives 0 and keeps the stamp.
    const uint64_t since = now >= r.stamp_ms ? now - r.stamp_ms : 0;
    if (since >= kInputAccountingLogEveryMs) {
      r.stamp_ms = now;
      copy = r;
    }
  }
  if (copy) log_input_accounting(copy->session, *copy);
}

void take_input_accounting() {
  InputAccounting copy;
  {
    Accounting& a = accounting();
    std::lock_guard lock(a.mu);
    copy = a.record;
    // The emptied text marks the record as taken, so a second call logs nothing; the counters can
    // still be read by a snapshot.
    a.record.session.clear();
  }
  if (!copy.session.empty()) log_input_accounting(copy.session, copy);
}

void log_input_accounting(std::string_view session, const InputAccounting& record) {
  const evidence::InputCounters& c = record.counters;
  KV_INFO(kInputAccountingTarget, "[KL-HOST-INPUT] session input accounting", log::display("session", session),
          log::field("mouse_moves", c.mouse_moves), log::field("clicks", c.clicks),
          log::field("scrolls", c.scrolls), log::field("keys", c.keys), log::field("injected", c.injected),
          log::field("rejected", c.rejected), log::display("last_reject", input_reject_name(input_reject_byte(c.last_reject))),
          log::field("view_only_dropped_key", c.view_only_dropped_key),
          log::field("view_only_dropped_pointer", c.view_only_dropped_pointer),
          log::field("view_only_dropped_scroll", c.view_only_dropped_scroll),
          log::field("view_only_dropped_other", c.view_only_dropped_other));
}

InputAccounting input_accounting_snapshot() {
  Accounting& a = accounting();
  std::lock_guard lock(a.mu);
  return a.record;
}

evidence::InputCounters finish_input_accounting(const session::ViewOnlyDrops& drops) {
  evidence::InputCounters copy;
  {
    Accounting& a = accounting();
    std::lock_guard lock(a.mu);
    evidence::InputCounters& c = a.record.counters;
    // Assigned, not added: the drops replace whatever the record held.
    c.view_only_dropped_key = drops.key;
    c.view_only_dropped_pointer = drops.pointer;
    c.view_only_dropped_scroll = drops.scroll;
    c.view_only_dropped_other = drops.other;
    copy = a.record.counters;
  }
  // Called after the block ends because it locks the same mutex, which is not recursive.
  take_input_accounting();
  return copy;
}

void replace_input_accounting_for_tests(InputAccounting record) {
  Accounting& a = accounting();
  std::lock_guard lock(a.mu);
  a.record = std::move(record);
}

InputEventKind input_event_kind(proto::MouseEventType type) {
  switch (type) {
    case proto::MouseEventType::Move:
    case proto::MouseEventType::LeftDragged:
      return InputEventKind::MouseMoves;
    case proto::MouseEventType::Scroll:
      return InputEventKind::Scrolls;
    case proto::MouseEventType::LeftDown:
    case proto::MouseEventType::LeftUp:
    case proto::MouseEventType::RightDown:
    case proto::MouseEventType::RightUp:
      // Presses and releases each count, so one full left click adds 2 to the clicks.
      break;
  }
  return InputEventKind::Clicks;
}

InputAccountingInjector::InputAccountingInjector(std::unique_ptr<session::InputInjector> inner, Clock& clock)
    : inner_(std::move(inner)), clock_(&clock) {}

session::InjectStatus InputAccountingInjector::key_event(const proto::KeyEvent& event) {
  // Without an inner injector the event still counts, as a rejected one.
  const session::InjectStatus r = inner_ ? inner_->key_event(event) : no_injector();
  record_input_outcome(InputEventKind::Keys, outcome_of(r), *clock_);
  return {};
}

session::InjectStatus InputAccountingInjector::mouse_event(const proto::MouseEvent& event) {
  const session::InjectStatus r = inner_ ? inner_->mouse_event(event) : no_injector();
  record_input_outcome(input_event_kind(event.event_type), outcome_of(r), *clock_);
  return {};
}

session::InjectStatus InputAccountingInjector::release_held_keys() {
  // Unlike the two event methods, this hands the real status back to the caller and records
  // nothing.
  return inner_ ? inner_->release_held_keys() : no_injector();
}

std::optional<session::ReleaseEdgeCounts> InputAccountingInjector::release_edge_counts() { return std::nullopt; }

session::InjectStatus InputAccountingInjector::wake_jiggle() { return inner_ ? inner_->wake_jiggle() : no_injector(); }

}  // namespace kv::runtime
