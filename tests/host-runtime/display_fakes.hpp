// Stand-ins for the display side of the machine until the displays subsystem serves it: a
// display world with settable outputs, pick, capture target and console state, a power
// notifier that runs its callbacks on a thread of its own, a virtual display owner and a
// topology hold that record what they were asked.
#pragma once

#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-windows/displays.hpp"
#include "platform/base/utf.hpp"

namespace kv::test {

// The power broadcasts the notifier reacts to.
inline constexpr uint32_t kPbtApmSuspend = 0x4;
inline constexpr uint32_t kPbtApmResumeSuspend = 0x7;
// run() takes this one off the queue without calling anything, so it leaves no trace in
// callback_threads().
inline constexpr uint32_t kPbtApmResumeAutomatic = 0x12;

// A power notifier on its own thread: posted broadcasts are dispatched there in order, as
// the message-only window would; the callbacks are dropped on that thread when it closes.
class ThreadedPowerNotifier final : public displays::Notifier {
 public:
  // The thread starts in the body, not in the initialiser list, so run() finds the mutex, the
  // queue and both callbacks already built.
  ThreadedPowerNotifier(std::function<void()> on_suspend, std::function<void()> on_full_wake)
      : on_suspend_(std::move(on_suspend)), on_full_wake_(std::move(on_full_wake)) {
    thread_ = std::thread([this] { run(); });
  }
  // Closing does not discard work: run() leaves its loop only once the queue is empty, so
  // broadcasts posted before are still dispatched. The flag is set under mu_, otherwise run()
  // could test it, miss the notify and sleep on while join() waits. The notifier must not be
  // destroyed from one of its own callbacks, as the thread would then join itself.
  ~ThreadedPowerNotifier() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(uint32_t broadcast) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(broadcast);
    }
    cv_.notify_all();
  }
  // Waits until every posted broadcast was dispatched.
  void drain() {
    // An empty queue is not enough, because run() pops a broadcast before it calls back; busy_
    // covers that gap. Calling this from a callback would wait for ever, since busy_ stays set
    // until the callback returns.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  std::thread::id thread_id() const { return thread_.get_id(); }
  std::vector<std::thread::id> callback_threads() {
    std::lock_guard lock(mu_);
    return callback_threads_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Reached with an empty queue only when closing_ is set. With two broadcasts queued at
      // closing, the loop runs twice more and then ends here.
      if (queue_.empty()) break;
      const uint32_t broadcast = queue_.front();
      queue_.pop_front();
      // Set in the same locked stretch as the pop, so drain() can't see an empty queue and an idle
      // thread in between.
      busy_ = true;
      // mu_ is not recursive: a callback that calls post() would lock up if it were still held.
      lock.unlock();
      bool called = true;
      if (broadcast == kPbtApmSuspend) {
        on_suspend_();
      } else if (broadcast == kPbtApmResumeSuspend) {
        on_full_wake_();
      } else {
        called = false;
      }
      lock.lock();
      // Recorded before busy_ clears, so after drain() returns the list includes this call.
      if (called) callback_threads_.push_back(std::this_thread::get_id());
      busy_ = false;
      cv_.notify_all();
    }
    lock.unlock();
    // Dropping the callbacks releases what they captured here, on this thread and before join()
    // returns. mu_ is let go first, so a captured object's destructor may still call into the
    // notifier.
    on_suspend_ = nullptr;
    on_full_wake_ = nullptr;
  }

  std::function<void()> on_suspend_;
  std::function<void()> on_full_wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  std::vector<std::thread::id> callback_threads_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// A machine's displays as the tests set them. Entries are the outputs of the chosen
// adapter, labelled by monitor name; a pick made by apply_selected_output pins the device.
class FakeDisplayWorld final : public displays::DisplayWorld {
 public:
  std::vector<displays::OutputInfo> outputs;
  std::optional<displays::OutputSelection> selection;
  displays::MonitorNameTable names;
  uint8_t power = displays::kConsoleDisplayUnknown;
  // Holds "@auto", "@auto-except:" plus a device, or a device name; apply_display_pick_string
  // stores its text unchecked.
  std::string pick = "@auto";
  // Goes up by one whenever a method stores a pick, so a caller can tell whether its own pick is
  // still the current one. A test that writes pick directly has to raise it by hand.
  uint64_t generation = 1;
  std::optional<std::string> pinned;
  displays::CaptureTarget target;
  capture::Extent extent;
  displays::Origin origin;
  bool vdd_device = false;
  bool power_notifier_fails = false;
  // Borrowed: the caller of start_power_notifier owns the object, so use this only while that
  // caller keeps it.
  ThreadedPowerNotifier* power_notifier = nullptr;  // the last one started
  std::vector<std::string> applied;                 // device names adopted for capture

  displays::CaptureOutputs select_capture_output() override { return {outputs, selection}; }
  displays::MonitorNameTable resolve_monitor_names() override { return names; }
  std::vector<displays::DisplayEntry> label_displays(std::span<const displays::OutputInfo> all, uint32_t adapter,
                                                     const displays::MonitorNameTable& table) override {
    // Keeps the order of the outputs given. The label starts as the device name and stays so when
    // the table has no row for it; with several rows the last one wins.
    std::vector<displays::DisplayEntry> out;
    for (const auto& o : all) {
      if (o.adapter_index != adapter) continue;
      std::string label = o.device_name;
      for (const auto& [device, monitor] : table) {
        if (device == o.device_name) label = monitor;
      }
      // The last value is worked out before the entry is added, so it is true for the first output
      // kept and false for the rest, wherever they sit on the desktop.
      out.push_back({o.device_name, label, o.width, o.height, o.left, o.top, o.adapter_index, o.output_index,
                     out.empty()});
    }
    return out;
  }
  std::vector<std::pair<std::string, bool>> list_output_names(std::span<const displays::DisplayEntry> entries) override {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : entries) out.emplace_back(e.label, e.is_primary);
    return out;
  }
  size_t find_output_index(std::span<const displays::DisplayEntry> entries,
                           std::optional<std::pair<uint32_t, uint32_t>> adapter_output,
                           std::optional<std::string_view> device_name) override {
    // The device name is tried against the whole list before the adapter and output pair is looked
    // at, so a name match at index 1 beats a pair match at index 0. No match, or no entries, gives
    // 0, which reads the same as a match on the first.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (device_name && ascii_iequals(entries[i].device_name, *device_name)) return i;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (adapter_output && entries[i].adapter_index == adapter_output->first &&
          entries[i].output_index == adapter_output->second) {
        return i;
      }
    }
    return 0;
  }
  std::vector<displays::OutputInfo> outputs_except(std::span<const displays::OutputInfo> all,
                                                   uint32_t adapter) override {
    std::vector<displays::OutputInfo> out;
    for (const auto& o : all) {
      if (o.adapter_index != adapter) out.push_back(o);
    }
    return out;
  }
  std::pair<bool, size_t> pick_output_for_capture(std::span<const displays::DisplayEntry> entries,
                                                  std::optional<std::string_view> requested_name,
                                                  std::string_view match_list,
                                                  const displays::MonitorNameTable&) override {
    // A requested name is looked for in the whole list first, ignoring case; only when that fails
    // are labels compared with the match list.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (requested_name && ascii_iequals(entries[i].device_name, *requested_name)) return {true, i};
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string label = entries[i].label;
      // Only the label is lowered, so a token with ASCII capitals can't match. The cast is needed
      // because std::tolower is undefined for negative values other than EOF.
      for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = 0;
      // Splits at the bars: for "ab|cd" the first bar is at 2, giving "ab", then start is 3 and
      // the rest, "cd", is the last token. After a closing bar start equals the size, and substr
      // gives an empty token.
      while (start <= match_list.size()) {
        const size_t bar = match_list.find('|', start);
        const auto token = match_list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        // An empty token is found in any label, so it has to be skipped or it would pick the first
        // entry.
        if (!token.empty() && label.find(token) != std::string::npos) return {true, i};
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
    }
    return {false, 0};
  }
  std::string vdd_match_list_from_env() override { return std::string(displays::kDefaultVddMatchList); }

  void apply_display_pick_string(std::string_view p, uint64_t) override {
    pick = std::string(p);
    ++generation;
  }
  std::string display_pick_string() override { return pick; }
  uint64_t display_pick_generation() override { return generation; }
  std::optional<std::string> pinned_display() override { return pinned; }
  void pick_auto_except(std::string_view device) override {
    pick = "@auto-except:" + std::string(device);
    pinned.reset();
    ++generation;
  }
  void clear_auto_except_if(uint64_t gen, std::string_view device) override {
    // Resets only the exclusion the caller set. After pick_auto_except takes generation from 1 to
    // 2, a call with 2 and the same device restores "@auto" and makes it 3; a second call with 2
    // changes nothing, nor does one made after a newer pick.
    if (gen == generation && pick == "@auto-except:" + std::string(device)) {
      pick = "@auto";
      ++generation;
    }
  }
  void apply_selected_output(const displays::DisplayEntry& entry) override {
    applied.push_back(entry.device_name);
    pinned = entry.device_name;
    pick = entry.device_name;
    ++generation;
  }
  displays::CaptureTarget current_capture_target() override { return target; }
  void set_capture_target(std::optional<std::string> device, uint64_t tag) override { target = {tag, std::move(device)}; }

  capture::Extent capture_extent() override { return extent; }
  void set_capture_extent(capture::Extent e) override { extent = e; }
  displays::Origin selected_output_origin() override { return origin; }
  void set_selected_output_origin(displays::Origin o) override { origin = o; }
  std::optional<displays::CursorPosition> get_cursor_position() override { return std::nullopt; }

  uint8_t console_display_state() override { return power > 3 ? displays::kConsoleDisplayUnknown : power; }
  displays::DisplayPresence query_display_presence() override { return displays::DisplayPresence::Unknown; }
  uint8_t query_session_lock_state() override { return displays::kSessionLockQueryFailed; }
  Result<std::unique_ptr<displays::Notifier>> start_display_change_notifier(std::function<void()>) override {
    return Error(std::string(displays::kDisplayNotifierFailed));
  }
  Result<std::unique_ptr<displays::Notifier>> start_power_notifier(std::function<void()> on_suspend,
                                                                   std::function<void()> on_full_wake) override {
    // Tested before the callbacks are moved, so a failure starts no thread and leaves
    // power_notifier pointing at any earlier one.
    if (power_notifier_fails) return Error(std::string(displays::kPowerNotifierFailed));
    auto notifier = std::make_unique<ThreadedPowerNotifier>(std::move(on_suspend), std::move(on_full_wake));
    power_notifier = notifier.get();
    return std::unique_ptr<displays::Notifier>(std::move(notifier));
  }
  std::unique_ptr<session::InputInjector> create_sendinput_injector() override {
    return displays::absent_display_world()->create_sendinput_injector();
  }
  Result<std::unique_ptr<displays::VddControlDevice>> open_vdd_control_device() override {
    if (!vdd_device) return Error(std::string(displays::kNoVddInterface));
    return std::make_unique<displays::VddControlDevice>();
  }
  std::unique_ptr<displays::TopologyHold> create_topology_hold(const std::filesystem::path&, std::string) override {
    return nullptr;
  }
  std::unique_ptr<displays::VddOwner> init_vdd_owner(const std::filesystem::path&) override { return nullptr; }
};

// A virtual display owner whose state the test sets; it records the slots unplugged.
class FakeVddOwner final : public displays::VddOwner {
 public:
  bool toggle = false;
  bool plugged = false;
  std::optional<displays::VddPlugReason> reason;
  std::optional<std::string> name;
  std::vector<uint32_t> slots;
  bool unplug_succeeds = true;
  std::vector<uint32_t> unplugged;

  bool toggle_on() override { return toggle; }
  bool monitor_plugged() override { return plugged; }
  std::optional<displays::VddPlugReason> plug_reason() override { return reason; }
  std::optional<std::string> plugged_monitor_name() override { return name; }
  std::vector<uint32_t> plugged_slots() override { return slots; }
  std::optional<displays::VddPlugReason> on_session_start() override { return std::nullopt; }
  bool on_session_end(bool) override { return false; }
  displays::VddToggleReply toggle_reply() override {
    // The reply tells the state after the flip: from false it gives "on" and true.
    toggle = !toggle;
    return {toggle ? "on" : "off", toggle, plugged};
  }
  displays::VirtualDisplayMode clamp_mode(displays::VirtualDisplayMode mode) override { return mode; }
  std::pair<bool, uint32_t> viewer_add_monitor(displays::VirtualDisplayMode) override { return {false, 0}; }
  bool unplug_viewer_monitor(uint32_t slot) override {
    // Noted before the outcome is chosen, so refused unplugs show up too.
    unplugged.push_back(slot);
    if (!unplug_succeeds) return false;
    // A slot that isn't in the list is no error: nothing is erased and the answer is still true.
    std::erase(slots, slot);
    return true;
  }
  std::optional<std::string> monitor_name_for_session(uint32_t, std::span<const std::string>) override {
    return std::nullopt;
  }
  bool session_has_monitor(uint32_t, std::string_view) override { return false; }
  bool is_vdd_monitor_name(std::string_view) override { return false; }
  std::pair<uint8_t, uint32_t> classify_output(uint32_t, std::span<const std::string>, std::optional<std::string_view>,
                                               std::optional<std::string_view>, bool) override {
    return {2, 0};
  }
};

// A topology hold whose answers the test sets; it records the calls made.
class FakeTopologyHold final : public displays::TopologyHold {
 public:
  bool is_held = false;
  bool is_virtual_only = false;
  bool explicit_mark = false;
  displays::SwapOutcome swap{displays::SwapOutcome::Kind::Detached, {1920, 1080}, false, {}, {}};
  displays::RestoreOutcome restore{displays::RestoreOutcome::Kind::Restored, {}};
  std::optional<displays::RestoreOutcome> expiry;
  // In call order. The getters, set_explicit_request, reconcile_topology_at_start,
  // hand_over_topology and the two text helpers add nothing.
  std::vector<std::string> calls;

  bool held() override { return is_held; }
  bool virtual_only() override { return is_virtual_only; }
  bool explicit_request() override { return explicit_mark; }
  void set_explicit_request(bool on) override { explicit_mark = on; }
  displays::TopologyPlan reconcile_topology_at_start() override { return displays::TopologyPlan::Nothing; }
  displays::RestoreOutcome restore_topology() override {
    calls.push_back("restore");
    is_held = false;
    return restore;
  }
  displays::RestoreOutcome restore_topology_now() override {
    calls.push_back("restore_now");
    is_held = false;
    return restore;
  }
  std::optional<displays::RestoreOutcome> expire_topology_handover(displays::Instant) override {
    calls.push_back("expire");
    return expiry;
  }
  std::optional<displays::TopologyPlan> retry_reconciliation(displays::Instant) override {
    calls.push_back("retry");
    return std::nullopt;
  }
  displays::HandoverOutcome hand_over_topology(displays::Instant) override { return {}; }
  displays::SwapOutcome make_virtual_only_topology() override {
    calls.push_back("virtual_only");
    // Only a detached outcome changes the flags, so a test that sets a refusal or a failure finds
    // the hold as it was before.
    if (swap.kind == displays::SwapOutcome::Kind::Detached) is_held = is_virtual_only = true;
    return swap;
  }
  displays::SwapOutcome detach_physical_displays() override {
    calls.push_back("detach");
    if (swap.kind == displays::SwapOutcome::Kind::Detached) is_held = true;
    return swap;
  }
  std::string detach_result_text(const displays::SwapOutcome& outcome) override {
    switch (outcome.kind) {
      case displays::SwapOutcome::Kind::Detached: return "physical screens detached";
      case displays::SwapOutcome::Kind::Declined: return "declined: " + std::string(swap_refusal_name(outcome.refusal));
      case displays::SwapOutcome::Kind::Failed: break;
    }
    return "failed: " + outcome.error;
  }
  displays::BlankScreenReply blank_screen_reply(const displays::SwapOutcome& outcome) override {
    const bool applied = outcome.kind == displays::SwapOutcome::Kind::Detached;
    return {applied ? "The local screen is blanked." : detach_result_text(outcome), applied};
  }
};

}  // namespace kv::test
