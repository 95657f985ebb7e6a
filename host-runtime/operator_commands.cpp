/*
 * Carries out one operator command per call: a switch on the command's kind leads to a handler
 * that changes the session driver, the process-wide flags, the stored settings or the media state.
 * Whatever the host status shows is then updated under its own lock, and session messages go out
 * through the action context. The driver and the action context must be present, while the
 * executor, file gate, clipboard and pairing round may be null, in which case their share of the
 * work is left out.
 */
#include "host-runtime/operator_commands.hpp"

#include "core/storage/state_store.hpp"
#include "host-core/runtime_flags.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/unpair.hpp"
#include "host-runtime/display_actions.hpp"
#include "host-runtime/file_gate.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kOperatorCommandsTarget = kHostRuntimeTarget;
// The rate controller's class of a cellular relay route.
constexpr uint8_t kCellularRelayClass = 3;

// A live session object is not enough; one that is not yet established counts as no session.
bool operator_session_established(const session::SessionDriver& d) { return d.live && d.live->established(); }

void arm_pairing(LoopHandles& loop, const OperatorInputs& inputs) {
  auto armed = arm_pairing_round(*loop.driver, inputs.pairing, loop.actions->relay, loop.actions->services);
  if (!armed.ok()) {
    KV_ERROR(kOperatorCommandsTarget, "pairing re-arm failed", log::field("error", armed.error().one_line()));
    return;
  }
  // The stored round is replaced only on success; after a failure the loop keeps the one it had.
  if (loop.pairing_round) *loop.pairing_round = std::move(*armed);
}

void stop_host(LoopHandles& loop) {
  // Admission goes off before the session ends, so the flag already reads false while the ending
  // actions are carried out.
  set_accepting(false);
  session::SessionActions ended = session::end_session_for_operator_pause(*loop.driver);
  // Ending the session yields a list of actions that take effect only when the executor applies
  // them. An empty list means there is nothing to carry out.
  if (loop.executor && !ended.empty()) loop.executor->apply_actions(std::move(ended), *loop.actions);
  // Flushed whether or not a session ended.
  if (loop.media_tracing && loop.flush_route_stage_trace) loop.flush_route_stage_trace();
  // Media is stopped here directly, with its own reason, whether or not a session had to be ended.
  if (loop.actions->media) set_media_running(*loop.actions->media, false, MediaRunReason::StopHost);
  if (loop.actions->keep_awake) loop.actions->keep_awake->release();
  pairing::disarm_pairing_code(loop.driver->pairing);
  if (loop.pairing_round) loop.pairing_round->reset();
  {
    // The three fields change under one lock, so a reader of the status cannot see a paused host
    // that still shows a pairing round or a session. The scope releases the lock before the log
    // calls.
    auto status = lock_host_status();
    status->accepting = false;
    status->pairing.reset();
    status->session.reset();
  }
  KV_INFO(kOperatorCommandsTarget, "[KL-ACCEPTING] StopHost drained (accepting=false)");
  KV_INFO(kOperatorCommandsTarget, "host paused — no longer accepting connections");
}

// Resuming only reopens admission. The pairing round dropped by the stop is not restored; that
// takes a new ArmPairing command.
void start_host() {
  set_accepting(true);
  lock_host_status()->accepting = true;
  KV_INFO(kOperatorCommandsTarget, "[KL-ACCEPTING] StartHost drained (accepting=true)");
  KV_INFO(kOperatorCommandsTarget, "host resumed — accepting connections");
}

// A program of the console user may send the same switch again and again: a switch to the
// value already held writes nothing and rebuilds nothing.
void set_clipboard_sync(LoopHandles& loop, bool enabled) {
  if (clipboard_auto_sync() == enabled) return;
  set_clipboard_auto_sync(enabled);
  if (auto wrote = storage::write_state_key("clipboard-auto-sync", setting_text(enabled)); !wrote.ok()) {
    KV_WARN(kOperatorCommandsTarget, "failed to persist clipboard auto-sync setting", log::field("error", wrote.error().one_line()));
  }
  lock_host_status()->clipboard_auto_sync = enabled;
  ActionContext& ctx = *loop.actions;
  // The setting alone does not turn images on: the clipboard must exist and be able to carry them.
  const bool backend_images = ctx.clipboard && ctx.clipboard->supports_images();
  const bool images = apply_clipboard_image_capability(enabled, backend_images, *loop.driver, ctx.clipboard_images);
  // Keeps the gate's word in step with the image bit just set or cleared in the driver.
  if (loop.file_gate) loop.file_gate->word.blob_base = images ? 1 : 0;
  // Sent after the capability bits have changed, because the message is built from the driver.
  send_routed(ctx, session::route_host_capabilities_to_session(*loop.driver));
  KV_INFO(kOperatorCommandsTarget, "clipboard auto-sync toggled", log::field("enabled", enabled));
}

void set_file_transfer(LoopHandles& loop, bool enabled) {
  // A switch to the value already held stops here, with no write, no gate change and no message.
  if (allow_file_transfer() == enabled) return;
  if (auto wrote = storage::write_state_key("allow-file-transfer", setting_text(enabled)); !wrote.ok()) {
    KV_WARN(kOperatorCommandsTarget, "failed to persist the allow-file-transfer setting — live gate unchanged",
            log::field("error", wrote.error().one_line()));
    return;
  }
  // These values serve the log line when there is no file gate; otherwise the outcome of the
  // change replaces them.
  FileGateOutcome gate{enabled, loop.driver->file_gate.gate2, loop.driver->file_gate.gate3};
  if (loop.file_gate) {
    const bool locked = desktop_locked_for_file_gate(*loop.file_gate);
    FileGateChange change = apply_allow_file_transfer(enabled, *loop.driver, *loop.file_gate, locked,
                                                      session_rate_class_byte(*loop.actions));
    gate = change.gate;
    // The change hands back its capability message instead of sending it, so it has to be routed
    // here for the session to learn of the new setting.
    send_routed(*loop.actions, std::move(change.capabilities));
  } else {
    // With no gate there is no message to route, and the flag is all that changes.
    set_allow_file_transfer(enabled);
  }
  lock_host_status()->allow_file_transfer = enabled;
  KV_INFO(kOperatorCommandsTarget, "[KL-HOST-FS] allow-file-transfer toggled — live caps updated", log::field("enabled", enabled),
          log::field("fs_browse", gate.fs_browse()),
          log::field("blob_caps", static_cast<uint64_t>(loop.driver->file_gate.capability_bits)),
          log::field("file_service", loop.file_gate && file_service_exists(*loop.file_gate)));
}

void set_controller_delete(LoopHandles& loop, bool enabled) {
  if (auto wrote = storage::write_state_key("allow-controller-delete", setting_text(enabled)); !wrote.ok()) {
    KV_WARN(kOperatorCommandsTarget, "failed to persist the allow-controller-delete setting — live gate unchanged",
            log::field("error", wrote.error().one_line()));
    return;
  }
  // The flag is set ahead of the rebuild, which is passed the file-transfer setting but not this
  // one.
  set_allow_controller_delete(enabled);
  FileGateOutcome gate;
  if (loop.file_gate) {
    const bool locked = desktop_locked_for_file_gate(*loop.file_gate);
    gate = rebuild_file_service(allow_file_transfer(), *loop.driver, *loop.file_gate, locked);
    // The rebuild is not given the route's class either, so the service receives it here, after
    // the rebuild and only if there is one.
    if (loop.actions->file_service) {
      loop.actions->file_service->adopt_transport_class(session_rate_class_byte(*loop.actions));
    }
  }
  lock_host_status()->allow_controller_delete = enabled;
  // The live session is not told; the viewer learns the change at its next session request.
  KV_INFO(kOperatorCommandsTarget, "[KL-HOST-FS] allow-controller-delete toggled", log::field("enabled", enabled),
          log::field("fs_browse", gate.fs_browse()),
          log::field("blob_caps", static_cast<uint64_t>(loop.driver->file_gate.capability_bits)));
}

// Sends the current clipboard once, on request, without consulting the auto-sync setting here. A
// missing clipboard or unreadable content ends the command without a log line.
void send_clipboard(LoopHandles& loop) {
  ActionContext& ctx = *loop.actions;
  if (!ctx.clipboard) return;
  auto content = ctx.clipboard->read_content_marked();
  if (!content) return;
  if (auto* text = std::get_if<clipboard::ClipboardText>(&content->content)) {
    // The sensitive mark read with the content travels with the text. The log line gives only the
    // size and the mark, never the text itself.
    send_routed(ctx, session::seal_clipboard_text(*loop.driver, text->text, content->sensitive));
    KV_INFO(kOperatorCommandsTarget, "[KL-HOST] clipboard sent (explicit)", log::field("bytes", text->text.size()),
            log::field("sensitive", content->sensitive));
    return;
  }
  // Whatever is not text is taken as an image. std::get throws on any other alternative, so a new
  // kind of content needs its own branch above.
  auto& image = std::get<clipboard::ClipboardImage>(content->content);
  if (offer_clipboard_image_to_session(ctx, std::move(image.png), content->sensitive)) {
    KV_INFO(kOperatorCommandsTarget, "[KL-HOST] clipboard image sent (explicit)");
  }
}

}  // namespace

std::string_view setting_text(bool on) { return on ? "true" : "false"; }

bool apply_clipboard_image_capability(bool auto_sync, bool backend_images, session::SessionDriver& driver,
                                      clipboard::ClipboardImageTransfers* images) {
  const bool on = auto_sync && backend_images;
  // Only the image bit is touched and the others keep their values: 0x07 becomes 0x06 when images
  // go off, and 0x06 becomes 0x07 when they go on. The cast is needed because the operators
  // promote to int.
  driver.file_gate.capability_bits =
      static_cast<uint8_t>((driver.file_gate.capability_bits & ~kBlobCapClipboardImage) | (on ? kBlobCapClipboardImage : 0));
  if (images) {
    images->set_images_accepted(on);
    if (!on) images->cancel_inbound();
    // Tied to the setting and not to `on`: when the setting is on but the backend carries no
    // images, inbound transfers are cancelled and outbound ones are left alone.
    if (!auto_sync) images->cancel_outbound();
  }
  return on;
}

bool offer_clipboard_image_to_session(ActionContext& context, std::vector<uint8_t> png, bool sensitive) {
  // Needs a driver, an established session and the transfer object. The image was passed by value,
  // so on a false answer it is gone and the caller must read it again to retry.
  if (!context.driver || !operator_session_established(*context.driver) || !context.clipboard_images) return false;
  // Smaller chunks mean more pieces: a 100,000-byte image takes 7 at 16,000 bytes and 2 at 64,000.
  const uint32_t chunk =
      session_rate_class_byte(context) == kCellularRelayClass ? kClipboardImageChunkCellular : kClipboardImageChunk;
  auto offer = context.clipboard_images->offer_image(context.driver->live->peer.file_caps, std::move(png), sensitive,
                                                     chunk, elapsed_ms_since_start());
  // No offer came back for this image and these peer capabilities, so nothing is sent.
  if (!offer) return false;
  return send_routed(context, session::build_blob_send(*context.driver, offer->opcode, offer->body));
}

// Takes the command by value and finishes it before returning. Each case returns and there is no
// default, so a compiler that checks enum switches can point out a new kind without a case.
void handle_operator_command(LoopHandles& loop, const OperatorInputs& inputs, UiCmd cmd) {
  session::SessionDriver& d = *loop.driver;
  switch (cmd.kind()) {
    case UiCmdKind::ArmPairing:
      arm_pairing(loop, inputs);
      return;
    case UiCmdKind::Unpair:
      carry_out_actions(loop, session::initiate_unpair(d, cmd.as<ui_cmd::Unpair>().client_device_id));
      return;
    case UiCmdKind::UnpairAll: {
      auto [actions, count] = session::unpair_all(d);
      carry_out_actions(loop, std::move(actions));
      // The reply goes last, so the waiting side hears the count only after the actions have been
      // handed over.
      cmd.as<ui_cmd::UnpairAll>().reply.send(static_cast<uint64_t>(count));
      return;
    }
    case UiCmdKind::StopHost:
      stop_host(loop);
      return;
    case UiCmdKind::StartHost:
      start_host();
      return;
    case UiCmdKind::SetClipboardAutoSync:
      set_clipboard_sync(loop, cmd.as<ui_cmd::SetClipboardAutoSync>().enabled);
      return;
    case UiCmdKind::SetAllowFileTransfer:
      set_file_transfer(loop, cmd.as<ui_cmd::SetAllowFileTransfer>().enabled);
      return;
    case UiCmdKind::SetAllowControllerDelete:
      set_controller_delete(loop, cmd.as<ui_cmd::SetAllowControllerDelete>().enabled);
      return;
    case UiCmdKind::SetTailnetPairingDoor: {
      const bool enabled = cmd.as<ui_cmd::SetTailnetPairingDoor>().enabled;
      // Only the driver's flag changes here; this command stores nothing and leaves the host
      // status as it is.
      d.tailnet_verifier = enabled;
      KV_INFO(kOperatorCommandsTarget, "[KL-HOST] tailnet pairing door re-armed from the settings toggle", log::field("enabled", enabled));
      return;
    }
    case UiCmdKind::SendClipboard:
      send_clipboard(loop);
      return;
    case UiCmdKind::TakeOverLocalScreen: {
      DesktopTakeover reply = take_over_local_screen(unix_seconds(loop_clock(loop).wall_now()));
      // The takeover has finished by now, so the status lock is held only while its reply is
      // stored.
      lock_host_status()->desktop_takeover = std::move(reply);
      return;
    }
    case UiCmdKind::ToggleVirtualDisplay: {
      // Has to run before the toggle, while the virtual display is still in its earlier state. It
      // is called whichever way the toggle will go.
      give_back_screens_before_toggle_off(operator_session_established(d));
      VirtualDisplayStatus status = toggle_virtual_display();
      lock_host_status()->virtual_display = std::move(status);
      return;
    }
    case UiCmdKind::ReportHostFacts:
      // The reporter is an optional hook; without it the command does nothing.
      if (loop.actions->services && loop.actions->services->spawn_host_reporter) {
        loop.actions->services->spawn_host_reporter(false);  // only when the facts changed
      }
      return;
    case UiCmdKind::Teardown:
    case UiCmdKind::DecideTailnetPairing:
      // The loop's exit and the approval settle take these before they get here.
      return;
  }
}

}  // namespace kv::runtime
