/*
 * Turns viewer key and pointer events into INPUT records and posts the records of one event
 * together. Key batches go through `send_keys`, which puts refused key-ups back into `held_keys_`;
 * pointer batches are posted directly because they leave that list alone. A key press first brings
 * the modifiers into line with the event's mask, while a key release lifts the key and then all
 * that is held. The log lines are written before posting, so they show an attempt and not its
 * outcome.
 */
#include "host-windows/input.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "host-windows/geometry.hpp"
#include "host-windows/keymap.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::displays {

namespace {

win::INPUT key_record(uint16_t vk, bool up) {
  win::INPUT in{};
  in.type = win::INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? win::KEYEVENTF_KEYUP : 0;
  return in;
}

win::INPUT mouse_record(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
  // Zeroed fields matter here: a time of 0 lets Windows supply its own time stamp.
  win::INPUT in{};
  in.type = win::INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  // The field is unsigned but wheel amounts are signed: -120 travels as the bits 0xFFFFFF88, which
  // Windows reads as -120 again.
  in.mi.mouseData = static_cast<win::DWORD>(data);
  in.mi.dwFlags = flags;
  return in;
}

// A float with one decimal, as the log shows wire positions.
std::string one_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Gives 0 for moves, drags and scrolls. A drag needs no button flag, since the button is already
// down from the earlier LeftDown and only the position changes.
uint32_t button_flag(proto::MouseEventType type) {
  switch (type) {
    case proto::MouseEventType::LeftDown: return win::MOUSEEVENTF_LEFTDOWN;
    case proto::MouseEventType::LeftUp: return win::MOUSEEVENTF_LEFTUP;
    case proto::MouseEventType::RightDown: return win::MOUSEEVENTF_RIGHTDOWN;
    case proto::MouseEventType::RightUp: return win::MOUSEEVENTF_RIGHTUP;
    default: return 0;
  }
}

bool is_button(proto::MouseEventType type) { return button_flag(type) != 0; }

}  // namespace

std::string_view mouse_event_type_name(proto::MouseEventType type) {
  switch (type) {
    case proto::MouseEventType::Move: return "Move";
    case proto::MouseEventType::LeftDown: return "LeftDown";
    case proto::MouseEventType::LeftUp: return "LeftUp";
    case proto::MouseEventType::LeftDragged: return "LeftDragged";
    case proto::MouseEventType::RightDown: return "RightDown";
    case proto::MouseEventType::RightUp: return "RightUp";
    case proto::MouseEventType::Scroll: return "Scroll";
  }
  // Reached only by a value outside the named enumerators, which the switch does not rule out.
  return "Move";
}

namespace {

// `inserted` counts records from the front of the batch, which lets `send_keys` find the refused
// tail.
struct SentBatch {
  size_t inserted = 0;
  session::InjectStatus status;
};

SentBatch send_input_counted(std::vector<win::INPUT>& records) {
  // The default result is a count of 0 with the same status a full insert returns. A scroll that
  // rounds to nothing ends here.
  if (records.empty()) return {};
  const auto count = static_cast<win::UINT>(records.size());
  const win::UINT inserted = win::SendInput(count, records.data(), static_cast<int>(sizeof(win::INPUT)));
  if (inserted == count) return {count, {}};
  return {std::min<size_t>(inserted, count),
          session::InjectError::of(session::InjectErrorKind::SendInputBlocked,
                                   "SendInput inserted " + std::to_string(inserted) + "/" + std::to_string(count) +
                                       " events (0/short = blocked — likely UIPI: run the host at matching integrity)")};
}

}  // namespace

session::InjectStatus send_input_batch(std::vector<win::INPUT>& records) { return send_input_counted(records).status; }

// Callers must first bring `held_keys_` to the state that full success would leave, because this
// method only adds refused key-ups back to it.
session::InjectStatus SendInputInjector::send_keys(std::vector<win::INPUT>& batch) {
  SentBatch sent = send_input_counted(batch);
  // SendInput inserts a prefix of the batch: every key-up after it did not reach the
  // machine, and its key stays held so that a later release or the session's end posts it.
  // The batch releases in reverse press order, so its refused ups go back in press order,
  // ahead of the keys pressed since (released last).
  std::vector<uint16_t> refused;
  // Walking from the end restores press order. With the batch C up, Control up, Shift up and one
  // record inserted, `i` takes 3 and 2, and `refused` becomes Shift, Control.
  for (size_t i = batch.size(); i > sent.inserted; --i) {
    const win::INPUT& in = batch[i - 1];
    if (in.type != win::INPUT_KEYBOARD || !(in.ki.dwFlags & win::KEYEVENTF_KEYUP)) continue;
    // A key already listed is not added again, so a later release posts one key-up for it.
    if (std::find(held_keys_.begin(), held_keys_.end(), in.ki.wVk) != held_keys_.end()) continue;
    // The batch itself can hold the same key-up twice, when the released key was also still held
    // from an earlier refusal.
    if (std::find(refused.begin(), refused.end(), in.ki.wVk) != refused.end()) continue;
    refused.push_back(in.ki.wVk);
  }
  held_keys_.insert(held_keys_.begin(), refused.begin(), refused.end());
  return std::move(sent.status);
}

session::InjectStatus SendInputInjector::key_event(const proto::KeyEvent& event) {
  const uint16_t vk = keymap::mac_keycode_to_vk(event.key_code);
  std::vector<win::INPUT> batch;
  if (event.pressed) {
    // `sync_modifiers` updates `held_keys_` while the batch is built, before anything is posted.
    // No mask wants an ordinary key left over from a refused key-up, so the next press releases it
    // here, ahead of the new key.
    for (const auto& t : keymap::sync_modifiers(held_keys_, event.modifiers)) batch.push_back(key_record(t.vk, t.up));
    // A code without a key still brings the modifiers into line; it just adds no record of its
    // own.
    if (vk != 0) batch.push_back(key_record(vk, false));
  } else {
    if (vk != 0) batch.push_back(key_record(vk, true));
    // The held keys go up after the key, so it is released while its modifiers still apply. The
    // event's mask is not consulted: the next press puts back whatever modifiers it wants.
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) batch.push_back(key_record(*it, true));
    held_keys_.clear();
  }
  // A value means the line may go out and carries the number held back since the last one. The
  // line gives the key's class and the number of mask bits, not the key itself.
  if (const auto suppressed = key_lines_.admit(process_clock())) {
    KV_INFO(kInputTarget, "inject key class=" + std::string(keymap::key_class(vk)) +
                              " pressed=" + (event.pressed ? "true" : "false") +
                              " mod_count=" + std::to_string(std::popcount(event.modifiers)) +
                              " inputs=" + std::to_string(batch.size()),
            log::suppressed_since_last(*suppressed));
  }
  return send_keys(batch);
}

session::InjectStatus SendInputInjector::mouse_event(const proto::MouseEvent& event) {
  // Extent, origin and virtual screen are asked for again on each event and not kept from the one
  // before.
  const capture::Extent extent = world_->capture_extent();
  const Origin origin = world_->selected_output_origin();
  const keymap::VirtualScreen screen = read_virtual_screen();

  const bool button = is_button(event.event_type);
  if (const auto suppressed = (button ? button_lines_ : pointer_lines_).admit(process_clock())) {
    KV_INFO(kInputTarget, "inject kind=" + std::string(mouse_event_type_name(event.event_type)) + " wire=(" +
                              one_decimal(event.x) + "," + one_decimal(event.y) + ") extent=" +
                              std::to_string(extent.width) + "x" + std::to_string(extent.height) + " origin=(" +
                              std::to_string(origin.left) + "," + std::to_string(origin.top) + ") virtual_desk=" +
                              (origin.left != 0 || origin.top != 0 ? "true" : "false") +
                              " sampled=" + (button ? "false" : "true"),
            log::suppressed_since_last(*suppressed));
  }

  std::vector<win::INPUT> batch;
  if (event.event_type == proto::MouseEventType::Scroll) {
    // A delta of 3 becomes 120, one wheel notch in Windows. A delta of 0.01 becomes 0.4, rounds to
    // 0 and adds no record; NaN also ends as 0. No position is sent, so the scroll acts where the
    // pointer already is.
    const auto wheel = [&](double delta, uint32_t flag) {
      if (delta == 0) return;
      const int32_t v = keymap::round_saturated(delta * 40.0);
      if (v != 0) batch.push_back(mouse_record(0, 0, v, flag));
    };
    wheel(event.scroll_delta_y, win::MOUSEEVENTF_WHEEL);
    wheel(event.scroll_delta_x, win::MOUSEEVENTF_HWHEEL);
  } else {
    const keymap::AbsolutePointer p = keymap::absolute_pointer_coords(event.x, event.y, extent.width, extent.height,
                                                                      origin.left, origin.top, screen);
    // Button records carry the move as well, so a click lands at its own position even if no move
    // came before it.
    uint32_t flags = win::MOUSEEVENTF_ABSOLUTE | win::MOUSEEVENTF_MOVE | button_flag(event.event_type);
    // Without this flag Windows would spread the same coordinates over the primary display alone.
    if (p.virtual_desk) flags |= win::MOUSEEVENTF_VIRTUALDESK;
    batch.push_back(mouse_record(p.x, p.y, 0, flags));
  }
  return send_input_batch(batch);
}

session::InjectStatus SendInputInjector::release_held_keys() {
  std::vector<win::INPUT> batch;
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) batch.push_back(key_record(*it, true));
  // The list must be cleared before posting: `send_keys` refills it with the refused key-ups, and
  // clearing afterwards would lose them.
  held_keys_.clear();
  return send_keys(batch);
}

session::InjectStatus SendInputInjector::wake_jiggle() {
  // Without MOUSEEVENTF_ABSOLUTE the amounts are relative to the current position.
  std::vector<win::INPUT> batch{mouse_record(1, 0, 0, win::MOUSEEVENTF_MOVE),
                                mouse_record(-1, 0, 0, win::MOUSEEVENTF_MOVE)};
  return send_input_batch(batch);
}

}  // namespace kv::displays
