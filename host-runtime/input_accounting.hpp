// Input accounting: did the viewer's input reach the desktop, and if not, why not.
//
// The run loop never hands the session driver the injector itself. It wraps it in
// `InputAccountingInjector`, which forwards every key and pointer event and counts how it
// fared in one process-wide record. The record is started when a session is established,
// logged every 30 s while input flows (there is no timer: only an event can trigger the
// mid-session line), and taken and logged once more when the session ends.
//
//   InputAccountingInjector injector(std::move(sendinput));   // the loop's injector chain
//   start_input_accounting("sess-1");                          // session established
//   InputCounters c = finish_input_accounting(drops);          // session ended
//
// Injection failures stop here: each is counted with its kind and the caller sees success.
// The record's lock is held only to update or copy it, never while logging.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host-core/session/input_injector.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/evidence.hpp"
#include "platform/base/clock.hpp"

namespace kv::runtime {

// The `last_reject` value before any refusal.
inline constexpr uint8_t kNoInputReject = 255;
// Mid-session lines are at least this far apart.
inline constexpr uint64_t kInputAccountingLogEveryMs = 30'000;

// The event counters, by index.
enum class InputEventKind : uint8_t { MouseMoves = 0, Clicks = 1, Scrolls = 2, Keys = 3 };

// The process-wide record, or a copy of it. The counters are kept in the evidence
// recorder's layout; an absent `last_reject` is "none".
struct InputAccounting {
  std::string session;  // empty when no session is being accounted
  evidence::InputCounters counters;
  uint64_t stamp_ms = 0;  // Unix ms of the start or the last mid-session line
};

// "none", "ax_not_trusted", ..., "unknown": looked up at value + 1 (wrapping in a byte);
// a value past the table reads "unknown".
std::string_view input_reject_name(uint8_t last_reject);

// The byte form of a last refusal: its kind's value, 255 for none.
uint8_t input_reject_byte(const std::optional<session::InjectErrorKind>& last_reject);

// Zeroes every counter, forgets the last refusal, accounts `session` from now on.
void start_input_accounting(std::string_view session, Clock& clock = process_clock());
// Counts one forwarded event of `kind`; `outcome` is 255 when it was injected, else the
// refusal's kind byte (a value past the kinds counts as unknown). Logs the record when 30 s or more passed since its stamp.
void record_input_outcome(InputEventKind kind, uint8_t outcome, Clock& clock = process_clock());
// Takes the session text out (counters stay) and logs the record when there was one.
void take_input_accounting();
// The one accounting line.
void log_input_accounting(std::string_view session, const InputAccounting& copy);
// A copy of the whole record.
InputAccounting input_accounting_snapshot();
// The session end: writes the driver's view-only drops into the record, copies it, takes
// it (logging it) and answers the copy for the evidence recorder.
evidence::InputCounters finish_input_accounting(const session::ViewOnlyDrops& drops);
// Tests only: replaces the whole record (an empty one is the record of a fresh process).
void replace_input_accounting_for_tests(InputAccounting record);

// The injector decorator: forwards every operation to `inner`; key and pointer events are
// counted and always answer success. `wake_jiggle` is forwarded without being counted.
class InputAccountingInjector final : public session::InputInjector {
 public:
  explicit InputAccountingInjector(std::unique_ptr<session::InputInjector> inner, Clock& clock = process_clock());

  session::InjectStatus key_event(const proto::KeyEvent& event) override;
  session::InjectStatus mouse_event(const proto::MouseEvent& event) override;
  session::InjectStatus release_held_keys() override;
  // Answers nothing, without asking the inner injector.
  std::optional<session::ReleaseEdgeCounts> release_edge_counts() override;
  session::InjectStatus wake_jiggle() override;

  session::InputInjector* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<session::InputInjector> inner_;
  Clock* clock_;
};

// The event counter a pointer event counts in.
InputEventKind input_event_kind(proto::MouseEventType type);

}  // namespace kv::runtime
