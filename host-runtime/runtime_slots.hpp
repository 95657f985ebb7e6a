// The process-wide settings and slots of the host runtime that other tasks and threads of
// the helper read: the operator's live toggles, the operator-command slot and the start
// latches. Each is a single atomic value or has its own mutex; no code holds two of these
// at once. They outlive a runtime: a later runtime in the same process replaces the
// command sender at its start.
//
// The operator's toggles and where each lives:
//   accepting                 accepting() / set_accepting() (host-core/runtime_flags),
//                             not persisted, true at every start
//   clipboard auto-sync       clipboard_auto_sync() and the host status, state key
//                             clipboard-auto-sync ("true"/"false", absent means on)
//   allow file transfer       allow_file_transfer() and the host status, state key
//                             allow-file-transfer (on only for exactly "true")
//   allow controller delete   allow_controller_delete() and the host status, state key
//                             allow-controller-delete (on only for exactly "true")
//   tailnet pairing door      the session driver's tailnet-verifier flag
//   virtual display           the virtual display owner's in-memory toggle
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/channel.hpp"
#include "host-runtime/ui_cmd.hpp"
#include "platform/base/error.hpp"

namespace kv::runtime {

// A process-wide slot of one channel sender (or none) behind its own mutex. A sender that
// is replaced or cleared is dropped after the lock is released; a user clones the sender
// under the lock and sends on the clone after releasing it.
template <class T>
class SenderSlot {
 public:
  void install(async::Sender<T> sender) {
    std::optional<async::Sender<T>> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(sender_, std::move(sender));
    }
  }
  void clear() {
    std::optional<async::Sender<T>> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(sender_, std::nullopt);
    }
  }
  std::optional<async::Sender<T>> clone() const {
    std::lock_guard lock(mu_);
    return sender_;
  }
  bool installed() const {
    std::lock_guard lock(mu_);
    return sender_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<async::Sender<T>> sender_;
};

bool clipboard_auto_sync();
void set_clipboard_auto_sync(bool on);
bool allow_file_transfer();
void set_allow_file_transfer(bool on);
bool allow_controller_delete();
void set_allow_controller_delete(bool on);

using UiCmdSender = async::Sender<UiCmd>;

// Puts the running runtime's command sender into the slot, dropping the one it held.
void install_ui_cmd_sender(UiCmdSender sender);
// Empties the slot (the runtime's teardown); later commands fail until a runtime starts.
void clear_ui_cmd_sender();
// Sends one command to the running runtime: the slot's sender is cloned under its mutex,
// which is released before the send. Fails when the slot is empty or its runtime is gone;
// the command (and any reply it carries, which then hears nothing) is dropped.
Status send_ui_cmd(UiCmd cmd);
// The same, telling the two refusals apart: no runtime has started yet (the slot is
// empty), or the runtime whose sender the slot holds has ended.
enum class UiCmdSend : uint8_t { sent, no_runtime, runtime_gone };
UiCmdSend try_send_ui_cmd(UiCmd cmd);

// The two start latches beside the command slot. Nothing in the host sets them; the
// runtime's start takes the second (reads and clears it) and the teardown clears both.
bool take_second_start_latch();
void clear_start_latches();

}  // namespace kv::runtime
