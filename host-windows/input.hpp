// The SendInput injector: each viewer key and pointer event becomes one batch of INPUT
// records posted with a single SendInput call, so nothing else can fall between a key and
// the modifiers pressed for it. The extent and origin of the captured output come from
// the display world; the virtual screen from the screen metrics on every pointer event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host-core/session/input_injector.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/log.hpp"
#include "platform/win/winuser.hpp"

namespace kv::displays {

inline constexpr std::string_view kInputTarget = "KL-HOST-INPUT";

class SendInputInjector final : public session::InputInjector {
 public:
  explicit SendInputInjector(std::shared_ptr<DisplayWorld> world) : world_(std::move(world)) {}
  // Posts nothing: keys still held stay down until someone releases them.
  ~SendInputInjector() override = default;

  session::InjectStatus key_event(const proto::KeyEvent& event) override;
  session::InjectStatus mouse_event(const proto::MouseEvent& event) override;
  // Key-ups for the held modifiers, the most recently pressed first.
  session::InjectStatus release_held_keys() override;
  // A relative move of +1 then -1 in one batch: the pointer ends where it started.
  session::InjectStatus wake_jiggle() override;

  // The keys whose release has not gone in, in press order: the modifiers this injector
  // pressed and has not released, and any key whose key-up SendInput did not insert.
  const std::vector<uint16_t>& held_keys() const { return held_keys_; }

 private:
  // Posts a key batch; the key-ups SendInput did not insert are held again.
  session::InjectStatus send_keys(std::vector<win::INPUT>& batch);

  std::shared_ptr<DisplayWorld> world_;
  std::vector<uint16_t> held_keys_;
  // A viewer sends input as fast as it likes: the key lines, the button lines and the
  // move, drag and scroll lines each go out once a second at most, with the count held
  // back meanwhile (the process clock).
  log::EveryInterval key_lines_{std::chrono::seconds(1)};
  log::EveryInterval button_lines_{std::chrono::seconds(1)};
  log::EveryInterval pointer_lines_{std::chrono::seconds(1)};
};

// The one caller of SendInput: an empty batch succeeds without calling it; a short count
// fails (kind send_input_blocked) and is not retried.
session::InjectStatus send_input_batch(std::vector<win::INPUT>& records);

// The event type's name: "Move", "LeftDown", ...
std::string_view mouse_event_type_name(proto::MouseEventType type);

}  // namespace kv::displays
