/*
 * Holds the process-wide display pick, capture target, extent and origin, plus a count of output
 * changes. set_display_pick replaces pin, exclusion and tag together and raises the generation, by
 * which callers tell whether the pick they saw still stands. The cells have separate locks and no
 * function here holds two at once. An empty extent measurement is kept as a stamp of change count,
 * desktop bounds and time, and it holds only while a fresh stamp agrees and the time limit has not
 * passed.
 */
#include "host-windows/display_pick.hpp"

#include <atomic>
#include <shared_mutex>

#include "host-windows/output_select.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/winuser.hpp"

namespace kv::displays {

namespace {

struct DisplayState {
  std::shared_mutex pinned_mu;
  std::optional<std::string> pinned;
  std::shared_mutex exclusion_mu;
  std::optional<std::string> exclusion;
  std::atomic<uint64_t> request_tag{0};
  std::atomic<uint64_t> generation{0};

  // One lock for the whole target, so a reader never gets the tag of one target with the device
  // name of another.
  std::mutex target_mu;
  CaptureTarget target;

  std::atomic<uint64_t> display_changes{0};

  // Guards measured_empty as well, so storing an extent and forgetting the empty measurement
  // happen in one step.
  std::shared_mutex extent_mu;
  std::optional<capture::Extent> extent;
  std::optional<OutputsStamp> measured_empty;  // a measurement came out empty then
  std::shared_mutex origin_mu;
  Origin origin;
};

DisplayState& state() {
  // Never destroyed: capture and notifier threads may still read it while the process exits.
  static DisplayState* s = new DisplayState;
  return *s;
}

}  // namespace

void set_display_pick(std::optional<std::string> pinned, std::optional<std::string> exclusion, uint64_t request_tag) {
  DisplayState& s = state();
  {
    std::unique_lock lock(s.pinned_mu);
    s.pinned = std::move(pinned);
  }
  {
    std::unique_lock lock(s.exclusion_mu);
    s.exclusion = std::move(exclusion);
  }
  s.request_tag.store(request_tag, std::memory_order_relaxed);
  // Raised last: a reader that sees the new generation and then reads the cells finds this pick or
  // a later one, not the one before.
  s.generation.fetch_add(1);
}

void apply_display_pick_string(std::string_view text, uint64_t request_tag) {
  if (text == kPickAuto) {
    set_display_pick(std::nullopt, std::nullopt, request_tag);
  } else if (text.starts_with(kPickAutoExcept)) {
    set_display_pick(std::nullopt, std::string(text.substr(kPickAutoExcept.size())), request_tag);
  } else {
    // Text of neither automatic form is pinned as it stands, without checking that such a display
    // exists.
    set_display_pick(std::string(text), std::nullopt, request_tag);
  }
}

std::string display_pick_string() {
  // A pin wins over an exclusion, so the exclusion is looked at only when nothing is pinned.
  if (auto pinned = pinned_display()) return *pinned;
  if (auto excluded = auto_exclusion()) return std::string(kPickAutoExcept) + *excluded;
  return std::string(kPickAuto);
}

void pick_auto_except(std::string_view name) { set_display_pick(std::nullopt, std::string(name), 0); }

// Clears the exclusion only if the pick the caller saw still stands: called with generation 7 when
// the current one is 8, it does nothing. A pin or a different excluded name also leaves the pick
// alone. A successful clear raises the generation itself.
void clear_auto_except_if(uint64_t generation, std::string_view name) {
  if (display_pick_generation() != generation || pinned_display()) return;
  const auto excluded = auto_exclusion();
  if (!excluded || excluded->size() != name.size() || !ascii_iequals(*excluded, name)) return;
  set_display_pick(std::nullopt, std::nullopt, 0);
}

std::optional<std::string> pinned_display() {
  DisplayState& s = state();
  std::shared_lock lock(s.pinned_mu);
  return s.pinned;
}

std::optional<std::string> auto_exclusion() {
  DisplayState& s = state();
  std::shared_lock lock(s.exclusion_mu);
  return s.exclusion;
}

// Compares and resets under one lock, so an exclusion set since the caller looked survives unless
// it is the same string. Unlike set_display_pick, this leaves the generation and the request tag
// as they were.
void drop_stale_auto_exclusion(std::string_view seen) {
  DisplayState& s = state();
  std::unique_lock lock(s.exclusion_mu);
  if (s.exclusion && *s.exclusion == seen) s.exclusion.reset();
}

uint64_t display_pick_generation() { return state().generation.load(); }

uint64_t display_pick_request_tag() { return state().request_tag.load(std::memory_order_relaxed); }

void apply_selected_output(const DisplayEntry& entry) {
  // The origin goes first, so code that reacts to the new generation already finds the matching
  // origin.
  set_selected_output_origin({entry.left, entry.top});
  set_display_pick(entry.device_name, std::nullopt, 0);
}

void set_capture_target(std::optional<std::string> device_name, uint64_t tag) {
  DisplayState& s = state();
  std::lock_guard lock(s.target_mu);
  s.target = CaptureTarget{tag, std::move(device_name)};
}

CaptureTarget current_capture_target() {
  DisplayState& s = state();
  std::lock_guard lock(s.target_mu);
  return s.target;
}

OutputsStamp outputs_stamp() {
  OutputsStamp s;
  s.changes = state().display_changes.load();
  // The virtual screen's bounds reveal a changed layout even when no notifier is running to raise
  // the count.
  s.left = win::GetSystemMetrics(win::SM_XVIRTUALSCREEN);
  s.top = win::GetSystemMetrics(win::SM_YVIRTUALSCREEN);
  s.width = win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN);
  s.height = win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN);
  s.at = process_clock().mono_now();
  return s;
}

bool outputs_unchanged_since(const OutputsStamp& then) {
  OutputsStamp now = outputs_stamp();
  // A stamp exactly kOutputsRecheckEvery old already counts as changed, as does one that lies
  // ahead of the clock. This bounds how long a change that alters neither count nor bounds can go
  // unnoticed.
  if (now.at < then.at || now.at - then.at >= kOutputsRecheckEvery) return false;
  // The age has been judged above; with equal times the comparison covers just the count and the
  // bounds.
  now.at = then.at;
  return now == then;
}

void note_outputs_changed() { state().display_changes.fetch_add(1); }

std::optional<capture::Extent> cached_capture_extent() {
  DisplayState& s = state();
  std::shared_lock lock(s.extent_mu);
  return s.extent;
}

void store_capture_extent(capture::Extent extent) {
  DisplayState& s = state();
  std::unique_lock lock(s.extent_mu);
  // An empty extent clears the cell rather than being stored, so cached_capture_extent returns
  // either nothing or a usable size.
  if (extent.empty()) s.extent.reset();
  else s.extent = extent;
  s.measured_empty.reset();
}

void remember_empty_capture_extent() {
  // Stamped before the lock is taken, which keeps the system calls outside it.
  const OutputsStamp now = outputs_stamp();
  DisplayState& s = state();
  std::unique_lock lock(s.extent_mu);
  s.measured_empty = now;
}

bool empty_capture_extent_remembered() {
  std::optional<OutputsStamp> then;
  {
    DisplayState& s = state();
    std::shared_lock lock(s.extent_mu);
    // Copied out so that the lock is released before outputs_unchanged_since queries the system.
    then = s.measured_empty;
  }
  return then && outputs_unchanged_since(*then);
}

Origin selected_output_origin() {
  DisplayState& s = state();
  std::shared_lock lock(s.origin_mu);
  return s.origin;
}

void set_selected_output_origin(Origin origin) {
  DisplayState& s = state();
  std::unique_lock lock(s.origin_mu);
  s.origin = origin;
}

void reset_display_state_for_tests() {
  reset_enumeration_lines_for_tests();
  set_display_pick(std::nullopt, std::nullopt, 0);
  // Must follow set_display_pick, which raises the generation. The count of output changes is not
  // reset.
  state().generation.store(0);
  set_capture_target(std::nullopt, 0);
  store_capture_extent({});
  set_selected_output_origin({});
}

}  // namespace kv::displays
