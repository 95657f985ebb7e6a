/*
 * Plugs and unplugs virtual monitors over one driver handle and keeps the books on them: one
 * primary monitor, owned by a headless session or the toggle, and a list of viewer-added slots.
 * Both plugging paths run ensure_vdd_open and then plug_and_steer, which leaves the new monitor's
 * name in last_plugged_name_ for its caller to take over. The handle is shared, so an unplug
 * closes it just when neither a primary nor a viewer slot is left. The free functions at the end
 * hold the decisions that need no device: parsing, comparing names, release order and
 * classification.
 */
#include "host-windows/vdd_owner.hpp"

#include <algorithm>
#include <chrono>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-windows/output_select.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::displays {

namespace {

constexpr std::string_view kVddOwnershipTarget = kVddOwnerTarget;
// Longest wait for a plugged monitor to show up. The calling thread sleeps through it in
// kArrivalPoll steps, so a plug can block for about this long.
constexpr auto kArrivalWait = std::chrono::seconds(3);
constexpr auto kArrivalPoll = std::chrono::milliseconds(100);

bool contains_name(std::span<const std::string> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequals(n, name); });
}

// Reads one side of an extent. The sum is kept in 64 bits and checked after each digit, so it
// cannot wrap: "4294967296" is refused at its last digit. A lone "+" counts as empty and is
// refused.
std::optional<uint32_t> parse_u32_side(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A failed enumeration gives an empty list, which callers cannot tell from a machine without
// outputs.
std::vector<std::string> output_names() {
  std::vector<std::string> names;
  if (auto outputs = enumerate_dxgi_outputs(); outputs.ok())
    for (const auto& o : *outputs) names.push_back(o.device_name);
  return names;
}

std::string_view reason_why(VddPlugReason reason) { return reason == VddPlugReason::Headless ? "headless" : "toggle"; }
std::string_view reason_name(VddPlugReason reason) { return reason == VddPlugReason::Headless ? "Headless" : "Toggle"; }

std::string slots_text(std::span<const VddSlot> slots) {
  std::string s = "[";
  for (size_t i = 0; i < slots.size(); ++i) s += (i ? ", " : "") + std::to_string(slots[i]);
  return s + "]";
}

// Holds the primary monitor's slot, reason and name apart from the viewers' records, because a
// session end treats the two differently. Methods lock nothing themselves.
class LiveVddOwner final : public VddOwner {
 public:
  explicit LiveVddOwner(const std::filesystem::path& state_dir) : state_dir_(state_dir.string()) {
    const std::string old_toggle = storage::winpath::join(state_dir_, kVddOldToggleFile);
    if (win::file_metadata(old_toggle).ok()) {
      if (auto st = win::delete_file(old_toggle); st.ok()) {
        KV_INFO(kVddOwnershipTarget,
                "[KL-HOST-VDD] deleted a persisted virtual-display toggle from an older build — the toggle is "
                "in-memory and OFF at every start",
                log::field("path", old_toggle));
      } else {
        KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] could not delete the stale virtual-display toggle file — it is ignored either way",
                log::field("error", st.error()), log::field("path", old_toggle));
      }
    }
    // A missing or malformed file leaves last_extent_ empty, and plug_virtual_monitor then uses
    // its default mode.
    if (auto text = win::read_file(storage::winpath::join(state_dir_, kVddLastExtentFile)); text.ok()) {
      last_extent_ = parse_extent_text(*text);
    }
  }

  ~LiveVddOwner() override { device_.reset(); }  // closing the device unplugs what is left

  // --- facts -------------------------------------------------------------------------
  bool toggle_on() override { return toggle_on_; }
  bool monitor_plugged() override { return primary_.has_value(); }
  std::optional<VddPlugReason> plug_reason() override { return primary_reason_; }
  std::optional<std::string> plugged_monitor_name() override { return primary_name_; }
  std::vector<uint32_t> plugged_slots() override { return viewer_slots_; }

  // --- session start and end -----------------------------------------------------------
  std::optional<VddPlugReason> on_session_start() override {
    // Headless means no outputs, or a monitor count that succeeded and gave zero. One output with
    // a failed count is therefore not headless, while a failed output enumeration is, since it
    // comes back as an empty list.
    const auto rects = count_outputs_for_vdd();
    const PresenceCounts presence = count_present_monitors(rects.size());
    const bool headless = rects.empty() || (presence.monitors && *presence.monitors == 0);
    std::optional<VddPlugReason> decision;
    // With a primary already plugged there is nothing to decide, and the method answers none
    // although a virtual monitor exists.
    if (headless && !primary_) decision = VddPlugReason::Headless;
    if (!headless) remember_last_extent(rects);
    KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] session start display presence", log::field("outputs", presence.outputs),
            log::field("monitors", presence.monitors ? std::to_string(*presence.monitors) : std::string("None")),
            log::field("headless", headless), log::field("already_plugged", primary_.has_value()),
            log::field("toggle_on", toggle_on_),
            log::field("decision", decision ? std::string(reason_name(*decision)) : std::string("None")));
    if (decision && plug_virtual_monitor(*decision)) return decision;
    return std::nullopt;
  }

  bool on_session_end(bool superseded) override {
    // The list is a copy, which the loop below depends on: unplug_viewer_monitor erases from
    // viewer_slots_ while the loop runs.
    const std::vector<VddSlot> releasing = session_end_release_list(primary_, viewer_slots_, superseded, toggle_on_);
    KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] session end virtual-display decision",
            log::field("primary", primary_ ? std::to_string(*primary_) : std::string("None")),
            log::field("session_added", viewer_slots_.size()), log::field("superseded", superseded),
            log::field("toggle_on", toggle_on_), log::field("releasing", slots_text(releasing)),
            log::field("reason", primary_reason_ ? std::string(reason_name(*primary_reason_)) : std::string("None")));
    bool any = false;
    for (VddSlot slot : releasing) {
      if (primary_ && slot == *primary_) any |= unplug_primary_monitor("session ended");
      else any |= unplug_viewer_monitor(slot);
    }
    // After a real session end no viewer record survives, even one whose UNPLUG failed. With no
    // primary left, dropping the device also closes the handle and so takes down whatever
    // remained. A superseded session keeps its records for the session that follows.
    if (!superseded) {
      viewer_slots_.clear();
      viewer_names_.clear();
      viewer_outputs_before_.clear();
      if (!primary_) device_.reset();
    }
    return any;
  }

  // --- the operator's toggle -------------------------------------------------------------
  VddToggleReply toggle_reply() override {
    const bool was_on = toggle_on_;
    // The toggle flips before anything is plugged and stays on if the plug fails; the reply then
    // carries true for the toggle and false for the monitor.
    toggle_on_ = !toggle_on_;
    if (was_on) {
      unplug_primary_monitor("toggle off");
      return {std::string(kToggleOffText), false, false};
    }
    // Has to come before the plug, because remember_last_extent does nothing once a primary
    // exists.
    remember_last_extent(count_outputs_for_vdd());
    // A monitor plugged for a headless session is taken over as it is. Its reason stays Headless,
    // but with the toggle on it now outlives the session end.
    if (primary_) return {std::string(kToggleOnText), true, true};
    if (plug_virtual_monitor(VddPlugReason::Toggle)) return {std::string(kToggleOnText), true, true};
    return {std::string(kTogglePlugFailedText), true, false};
  }

  // --- viewer-added monitors -------------------------------------------------------------
  VirtualDisplayMode clamp_mode(VirtualDisplayMode mode) override { return clamp_virtual_display_mode(mode); }

  // Returns whether a monitor was plugged and its slot; the slot means nothing when the first
  // value is false. The mode is checked rather than clamped here, so a caller with an arbitrary
  // mode goes through clamp_mode first.
  std::pair<bool, uint32_t> viewer_add_monitor(VirtualDisplayMode mode) override {
    if (check_virtual_display_mode(mode)) return {false, 0};
    if (!ensure_vdd_open("viewer add")) return {false, 0};
    remember_last_extent(count_outputs_for_vdd());
    // Taken before PLUG so that monitor_name_for_session can still find the new output by
    // comparison if it appears after the arrival wait.
    std::vector<std::string> names_before = output_names();
    auto [plugged, slot] = plug_and_steer(mode, "viewer add");
    if (!plugged) return {false, 0};
    viewer_outputs_before_[slot] = std::move(names_before);
    viewer_slots_.push_back(slot);
    // The name is moved out of the hand-over field. When none was found the slot gets no entry,
    // and later lookups try again.
    if (last_plugged_name_) viewer_names_[slot] = *std::exchange(last_plugged_name_, std::nullopt);
    return {true, slot};
  }

  // Refuses the primary's slot and unknown slots. If UNPLUG fails the records stay, so the same
  // slot can be tried again.
  bool unplug_viewer_monitor(uint32_t slot) override {
    if (!is_viewer_added_slot(primary_, viewer_slots_, slot)) return false;
    if (!device_) return false;
    if (auto st = vdd_unplug(*device_, slot); !st.ok()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] UNPLUG of a viewer-added monitor failed", log::field("error", st.error()),
              log::field("slot", slot));
      return false;
    }
    // The check at the top proved the slot is in the list, so find cannot return end here.
    viewer_slots_.erase(std::find(viewer_slots_.begin(), viewer_slots_.end(), slot));
    viewer_names_.erase(slot);
    viewer_outputs_before_.erase(slot);
    KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] viewer-added monitor unplugged", log::field("slot", slot));
    if (!primary_ && viewer_slots_.empty()) close_device();
    return true;
  }

  // Gives the stored name or works it out late. With DISPLAY1 before the plug and DISPLAY1 and
  // DISPLAY2 now, the answer is DISPLAY2, which is stored for later calls. Two new names are
  // ambiguous and give none.
  std::optional<std::string> monitor_name_for_session(uint32_t slot,
                                                      std::span<const std::string> current_names) override {
    if (auto it = viewer_names_.find(slot); it != viewer_names_.end()) return it->second;
    auto before = viewer_outputs_before_.find(slot);
    if (before == viewer_outputs_before_.end()) return std::nullopt;
    auto candidate = single_new_output_name(before->second, current_names);
    // A name already held by the primary or by another viewer slot must not be given to this slot
    // as well.
    if (!candidate || is_vdd_monitor_name(*candidate)) return std::nullopt;
    viewer_names_[slot] = *candidate;
    return candidate;
  }

  // True when the named output was already there before this slot was plugged, so it cannot be the
  // slot's own monitor. An unknown slot, or an empty list from a failed enumeration, gives false.
  bool session_has_monitor(uint32_t slot, std::string_view device_name) override {
    auto it = viewer_outputs_before_.find(slot);
    return it != viewer_outputs_before_.end() && !it->second.empty() && contains_name(it->second, device_name);
  }

  bool is_vdd_monitor_name(std::string_view device_name) override {
    if (primary_name_ && ascii_iequals(*primary_name_, device_name)) return true;
    return std::any_of(viewer_names_.begin(), viewer_names_.end(),
                       [&](const auto& e) { return ascii_iequals(e.second, device_name); });
  }

  // The second value is an index into names and has meaning only with code 1: the first output
  // that is not the monitor being removed, to which the capture can move.
  std::pair<uint8_t, uint32_t> classify_output(uint32_t slot, std::span<const std::string> names,
                                               std::optional<std::string_view> monitor,
                                               std::optional<std::string_view> captured, bool elsewhere) override {
    const uint8_t code = classify_output_for_vdd(viewer_slots_, slot, names, monitor, captured, elsewhere);
    uint32_t other = 0;
    // Code 1 is returned only when a monitor name was given and another output exists, so *monitor
    // holds a value and the loop finds an index.
    if (code == 1) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (!ascii_iequals(names[i], *monitor)) {
          other = static_cast<uint32_t>(i);
          break;
        }
      }
    }
    return {code, other};
  }

 private:
  // Opens the device if needed and asks for its version on each call, also on a handle that was
  // already open. Both plugging paths rely on this having succeeded.
  bool ensure_vdd_open(std::string_view why) {
    if (!device_) {
      auto opened = open_vdd_control_device();
      if (!opened.ok()) {
        // Logged once per owner, since a host without the driver would otherwise repeat it at each
        // attempt.
        if (!unavailable_logged_) {
          KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] virtual display unavailable to this host (no driver, or not the service host)",
                  log::field("error", opened.error()), log::field("reason", why));
          unavailable_logged_ = true;
        }
        return false;
      }
      device_ = std::move(*opened);
    }
    auto version = vdd_version(*device_);
    if (!version.ok()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] VERSION failed — not plugging", log::field("error", version.error()));
      return false;
    }
    // Protocol 1 with a non-zero second value is accepted; (2, 5) and (1, 0) are both refused.
    if (version->first != 1 || version->second == 0) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] driver protocol mismatch — not plugging",
              log::field("protocol", "(" + std::to_string(version->first) + ", " + std::to_string(version->second) + ")"));
      return false;
    }
    return true;
  }

  std::vector<OutputRect> count_outputs_for_vdd() {
    auto outputs = enumerate_dxgi_outputs();
    if (!outputs.ok()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] output enumeration failed — treating as no outputs", log::field("error", outputs.error()));
      return {};
    }
    std::vector<OutputRect> rects;
    for (const auto& o : *outputs) rects.push_back({o.width, o.height, o.left, o.top});
    return rects;
  }

  // A failed count leaves monitors empty instead of zero. Zero would make the machine look
  // headless.
  PresenceCounts count_present_monitors(size_t outputs) {
    PresenceCounts counts;
    counts.outputs = outputs;
    auto monitors = count_present_display_devices();
    if (monitors.ok()) {
      counts.monitors = *monitors;
    } else {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] present-monitor count unavailable — deciding on DXGI outputs alone",
              log::field("error", monitors.error()));
    }
    return counts;
  }

  void remember_last_extent(const std::vector<OutputRect>& rects) {
    if (rects.empty() || primary_) return;  // the display at the origin could be the virtual one
    // Windows puts the primary display at the desktop origin, so that one is preferred; without
    // one there, the first output stands in.
    auto at_origin = std::find_if(rects.begin(), rects.end(), [](const OutputRect& r) { return r.left == 0 && r.top == 0; });
    const OutputRect& r = at_origin != rects.end() ? *at_origin : rects.front();
    const std::pair<uint32_t, uint32_t> extent{r.width, r.height};
    // Skips the file write when nothing changed, as this runs at session starts, toggles and
    // viewer adds.
    if (last_extent_ == extent) return;
    last_extent_ = extent;
    // A failed write is ignored: the memory keeps it.
    (void)win::write_file(storage::winpath::join(state_dir_, kVddLastExtentFile),
                          std::to_string(extent.first) + "x" + std::to_string(extent.second), false);
  }

  // Asks the driver to render on the adapter that capture would pick by default. It is best
  // effort: each failure returns quietly and the plug goes on. The caller must have checked
  // device_, which is dereferenced here.
  void steer_to_capture_adapter() {
    auto outputs = enumerate_dxgi_outputs();
    if (!outputs.ok() || outputs->empty()) return;
    const auto choice = default_output_choice(*outputs, "");
    if (!choice) return;
    const uint32_t adapter = choice->adapter_index;
    const auto luid = adapter_luid(adapter);
    if (!luid) {
      KV_DEBUG(kVddOwnershipTarget, "[KL-HOST-VDD] capture adapter LUID unavailable — no steering", log::field("adapter", adapter));
      return;
    }
    if (auto st = vdd_steer_render_adapter(*device_, *luid); !st.ok()) {
      KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] render-adapter steering not honoured by this driver — OS default",
              log::field("error", st.error()));
      return;
    }
    KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] render adapter steered to the capture adapter", log::field("adapter", adapter),
            log::field("low", static_cast<uint32_t>(*luid)), log::field("high", static_cast<int32_t>(*luid >> 32)));
  }

  // Takes the counts and names, steers, finds a free slot, plugs and waits for arrival. The
  // snapshots must precede PLUG, since arrival and the new name are both found by comparing
  // against them. It records no ownership: the caller stores the slot.
  std::pair<bool, VddSlot> plug_and_steer(const VirtualDisplayMode& mode, std::string_view why) {
    const auto before = count_outputs_for_vdd();
    const PresenceCounts presence_before = count_present_monitors(before.size());
    if (!before.empty() && device_) steer_to_capture_adapter();
    const std::vector<std::string> names_before = output_names();
    // Cleared before the early returns so a caller cannot pick up a name left from an earlier
    // plug.
    last_plugged_name_.reset();
    if (!device_) return {false, 0};
    auto slots = vdd_list_slots(*device_);
    if (!slots.ok()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] LIST failed — not plugging", log::field("error", slots.error()), log::field("why", why));
      return {false, 0};
    }
    auto free = std::find_if(slots->begin(), slots->end(), [](const VddSlotState& s) { return !s.in_use; });
    if (free == slots->end()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] every slot is plugged — not plugging", log::field("why", why));
      return {false, 0};
    }
    // The position in the LIST answer is the slot number: with entry 0 in use and entry 1 free,
    // slot 1 is plugged.
    const auto slot = static_cast<VddSlot>(free - slots->begin());
    Clock& clock = process_clock();
    const auto start = clock.mono_now();
    if (auto st = vdd_plug(*device_, slot, mode); !st.ok()) {
      KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] PLUG failed", log::field("error", st.error()), log::field("slot", slot),
              log::field("why", why));
      return {false, 0};
    }
    // Counted from before PLUG, so time spent in that call shortens the wait.
    const auto deadline = start + kArrivalWait;
    bool arrived = false;
    while (clock.mono_now() < deadline) {
      const auto now_rects = count_outputs_for_vdd();
      const PresenceCounts presence = count_present_monitors(now_rects.size());
      // Arrival is either more outputs than before, or monitors going from a known zero to some.
      // The second test covers a headless start where no output has appeared yet; an empty earlier
      // count does not compare equal to zero.
      if (now_rects.size() > before.size() ||
          (presence_before.monitors == 0u && presence.monitors && *presence.monitors != 0)) {
        arrived = true;
        break;
      }
      clock.sleep_for(kArrivalPoll);
    }
    // Also runs after a timeout. PLUG succeeded, so the slot must be reported and owned even if
    // the monitor has not arrived; its name may then be none.
    last_plugged_name_ = single_new_output_name(names_before, output_names());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - start).count();
    KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] virtual monitor plugged", log::field("slot", slot), log::field("why", why),
            log::field("monitor", last_plugged_name_.value_or("None")), log::field("width", mode.width),
            log::field("height", mode.height), log::field("hz", mode.refresh_hz), log::field("arrived", arrived),
            log::field("outputs_before", before.size()),
            log::field("monitors_before",
                       presence_before.monitors ? std::to_string(*presence_before.monitors) : std::string("None")),
            log::field("elapsed_ms", static_cast<int64_t>(elapsed)));
    return {true, slot};
  }

  bool plug_virtual_monitor(VddPlugReason reason) {
    VirtualDisplayMode mode{1920, 1080, 60};
    if (last_extent_) {
      // Clearing the lowest bit makes the side even, and the even bounds keep it so after
      // clamping: a remembered 1367x600 becomes 1366x640.
      mode.width = std::clamp<uint32_t>(last_extent_->first & ~uint32_t{1}, 640, 7680);
      mode.height = std::clamp<uint32_t>(last_extent_->second & ~uint32_t{1}, 640, 4320);
    }
    const std::string_view why = reason_why(reason);
    if (!ensure_vdd_open(why)) return false;
    auto [plugged, slot] = plug_and_steer(mode, why);
    if (!plugged) return false;
    primary_ = slot;
    primary_reason_ = reason;
    primary_name_ = std::exchange(last_plugged_name_, std::nullopt);
    return true;
  }

  // Forgets the primary before talking to the driver, so it counts as gone even if UNPLUG fails.
  // The result says whether there was a primary, not whether the driver agreed.
  bool unplug_primary_monitor(std::string_view why) {
    const std::optional<VddSlot> slot = std::exchange(primary_, std::nullopt);
    if (!slot) return false;
    primary_reason_.reset();
    primary_name_.reset();
    if (device_) {
      if (auto st = vdd_unplug(*device_, *slot); !st.ok()) {
        KV_WARN(kVddOwnershipTarget, "[KL-HOST-VDD] UNPLUG failed — closing the handle unplugs anyway", log::field("error", st.error()),
                log::field("slot", *slot), log::field("why", why));
      } else {
        KV_INFO(kVddOwnershipTarget, "[KL-HOST-VDD] virtual monitor unplugged", log::field("slot", *slot), log::field("why", why));
      }
    }
    // Viewer monitors share the handle, and closing it would unplug them too.
    if (viewer_slots_.empty()) close_device();
    return true;
  }

  // Leaves device_ null whatever the close reports, so the next plug opens a new handle.
  void close_device() {
    if (device_) (void)close_vdd_control_device(std::move(device_));
    device_.reset();
  }

  std::string state_dir_;  // a Windows path
  std::unique_ptr<VddDevice> device_;
  // Set together with primary_reason_ and cleared together with it and primary_name_. The name can
  // be none while the slot is set.
  std::optional<VddSlot> primary_;
  std::optional<VddPlugReason> primary_reason_;
  std::optional<std::string> primary_name_;
  // Hand-over from plug_and_steer to its caller, which moves the value out at once.
  std::optional<std::string> last_plugged_name_;
  // In the order added, which is also the order of release at a session end.
  std::vector<VddSlot> viewer_slots_;
  std::map<VddSlot, std::string> viewer_names_;
  // Output names seen just before each viewer slot was plugged, kept until that slot is released.
  std::map<VddSlot, std::vector<std::string>> viewer_outputs_before_;
  std::optional<std::pair<uint32_t, uint32_t>> last_extent_;
  bool toggle_on_ = false;
  bool unavailable_logged_ = false;
};

}  // namespace

// Spaces around the text are dropped but not those inside, so "1920 x 1080" is refused. The split
// is at the first x, so "1920x1080x2" fails on its second side.
std::optional<std::pair<uint32_t, uint32_t>> parse_extent_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = parse_u32_side(text.substr(0, x));
  const auto h = parse_u32_side(text.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{*w, *h};
}

// From A to A, B the answer is B; from A to A, B, C it is none. An empty earlier list makes a
// single present name count as new.
std::optional<std::string> single_new_output_name(std::span<const std::string> before,
                                                  std::span<const std::string> now) {
  if (now.empty()) return std::nullopt;
  if (before.empty()) return now.size() == 1 ? std::optional<std::string>(now.front()) : std::nullopt;
  std::optional<std::string> found;
  for (const auto& name : now) {
    if (contains_name(before, name)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = name;
  }
  return found;
}

// Viewer slots come first and the primary last. With primary 0 and viewers 1 and 2 the result is
// 1, 2, 0 with the toggle off, 1, 2 with it on, and nothing when superseded.
std::vector<VddSlot> session_end_release_list(std::optional<VddSlot> primary, std::span<const VddSlot> viewer_slots,
                                              bool superseded, bool toggle_on) {
  if (superseded) return {};
  std::vector<VddSlot> out(viewer_slots.begin(), viewer_slots.end());
  if (!toggle_on && primary) out.push_back(*primary);
  return out;
}

bool is_viewer_added_slot(std::optional<VddSlot> primary, std::span<const VddSlot> viewer_slots, VddSlot slot) {
  return std::find(viewer_slots.begin(), viewer_slots.end(), slot) != viewer_slots.end() && primary != slot;
}

// Refuses a slot no viewer added. Without a monitor name, removal needs the caller's word that
// capture is elsewhere. With one, a differing captured name allows removal, while a match needs
// another output to move to, or the removal is refused.
uint8_t classify_output_for_vdd(std::span<const VddSlot> viewer_slots, VddSlot slot,
                                std::span<const std::string> current_names, std::optional<std::string_view> monitor_name,
                                std::optional<std::string_view> captured_name, bool capture_elsewhere) {
  if (std::find(viewer_slots.begin(), viewer_slots.end(), slot) == viewer_slots.end()) return 2;
  if (!monitor_name) return capture_elsewhere ? 0 : 2;
  if (!captured_name) return 2;
  if (!ascii_iequals(*captured_name, *monitor_name)) return 0;
  const bool other = std::any_of(current_names.begin(), current_names.end(),
                                 [&](const std::string& n) { return !ascii_iequals(n, *monitor_name); });
  return other ? 1 : 2;
}

std::unique_ptr<VddOwner> init_vdd_owner(const std::filesystem::path& state_dir) {
  return std::make_unique<LiveVddOwner>(state_dir);
}

}  // namespace kv::displays
