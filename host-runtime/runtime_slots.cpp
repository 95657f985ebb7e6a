/*
 * Holds the host runtime's process-wide state: three on/off settings, two start latches and one
 * slot for the command sender. Settings and latches are separate atomics, so a reader gets each
 * value whole but no joint snapshot of several. A command passes through try_send_ui_cmd, which
 * works on a clone of the slot's sender, and send_ui_cmd turns that outcome into a Status.
 */
#include "host-runtime/runtime_slots.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace kv::runtime {

namespace {

std::atomic<bool> g_clipboard_auto_sync{false};
std::atomic<bool> g_allow_file_transfer{false};
std::atomic<bool> g_allow_controller_delete{false};
std::atomic<bool> g_start_latch[2] = {false, false};

SenderSlot<UiCmd>& command_slot() {
  // Never destroyed: the pairing pipe may still send while the process exits.
  static auto* slot = new SenderSlot<UiCmd>;
  return *slot;
}

}  // namespace

bool clipboard_auto_sync() { return g_clipboard_auto_sync.load(); }
void set_clipboard_auto_sync(bool on) { g_clipboard_auto_sync.store(on); }
bool allow_file_transfer() { return g_allow_file_transfer.load(); }
void set_allow_file_transfer(bool on) { g_allow_file_transfer.store(on); }
bool allow_controller_delete() { return g_allow_controller_delete.load(); }
void set_allow_controller_delete(bool on) { g_allow_controller_delete.store(on); }

void install_ui_cmd_sender(UiCmdSender sender) { command_slot().install(std::move(sender)); }

void clear_ui_cmd_sender() { command_slot().clear(); }

UiCmdSend try_send_ui_cmd(UiCmd cmd) {
  // The clone stays usable when another thread clears or replaces the slot before the send below.
  std::optional<UiCmdSender> sender = command_slot().clone();
  if (!sender) return UiCmdSend::no_runtime;
  if (sender->try_send(std::move(cmd)) != async::SendResult::accepted) return UiCmdSend::runtime_gone;
  return UiCmdSend::sent;
}

Status send_ui_cmd(UiCmd cmd) {
  switch (try_send_ui_cmd(std::move(cmd))) {
    case UiCmdSend::sent: return {};
    case UiCmdSend::no_runtime: return Error("no host runtime is running to take the command");
    case UiCmdSend::runtime_gone: return Error("the host runtime that took commands has ended");
  }
  return {};
}

// The exchange reads and clears in one step, so of two concurrent callers at most one gets true
// for a set latch.
bool take_second_start_latch() { return g_start_latch[1].exchange(false); }

void clear_start_latches() {
  g_start_latch[0].store(false);
  g_start_latch[1].store(false);
}

}  // namespace kv::runtime
