/*
 * Carries out the transfer actions of a session: the `apply_*` handlers unpack their
 * `SessionAction` and hand its content to the clipboard, the clipboard-image transfers or the file
 * service found in the `ActionContext`. Those services are pointers that may be unset, so a
 * handler checks for them before use. Replies from the file service and the image transfers come
 * back as queued messages and leave through `send_queued_messages`, which seals them with the
 * session driver. Both blob consumers are given the time from `elapsed_ms_since_start`, so their
 * timing shares one origin.
 */
#include "host-runtime/transfer_actions.hpp"

#include <mutex>

#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/fs_message_decode.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "proto/blob_receiver.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kTransferActionsTarget = kSessionActionsTarget;
using session::SessionAction;
namespace act = session::action;

constexpr uint8_t kFsErrorOpcode = 'M';

// The viewer's capability byte for the file service: the live, established session's.
uint8_t live_peer_caps(const session::SessionDriver* driver) {
  // Without a driver, a live session or a completed handshake the result is 0, a byte with no
  // capability bit set.
  if (!driver || !driver->live || !driver->live->established()) return 0;
  return driver->live->peer.file_caps;
}

}  // namespace

// The function-local static is initialised once, even when threads race to the first call, so all
// callers measure from the same instant.
uint64_t elapsed_ms_since_start() {
  static const Clock::MonoTime start = process_clock().mono_now();
  const auto elapsed = process_clock().mono_now() - start;
  // Whole seconds and the remainder are converted separately and the fraction of a millisecond is
  // cut off: 2.3456789 s gives 2 s and 345,678,900 ns, hence 2000 + 345 = 2345.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

std::optional<std::string> clipboard_image_status_text(bool outbound_active, bool inbound_active,
                                                       std::optional<std::pair<uint64_t, uint64_t>> inbound_progress) {
  // The progress pair is read only while an inbound transfer is active, so a leftover pair shows
  // no text by itself. With (3, 10) the text is "receiving image 3/10".
  if (inbound_active) {
    if (inbound_progress) {
      return "receiving image " + std::to_string(inbound_progress->first) + "/" +
             std::to_string(inbound_progress->second);
    }
    return std::string("receiving image");
  }
  if (outbound_active) return std::string("sending image");
  return std::nullopt;
}

// The list is taken by value so that the matching root can be moved out instead of copied; the
// function returns right after the move, so the emptied element is not read again.
std::optional<proto::FsRoot> find_fs_root_by_id(std::vector<proto::FsRoot> roots, std::string_view id) {
  for (proto::FsRoot& root : roots) {
    if (root.id == id) return std::move(root);
  }
  return std::nullopt;
}

// A message is sealed and sent before the next one is sealed, so the sealing order is also the
// sending order.
void send_queued_messages(ActionContext& context, files::QueuedMessages messages) {
  if (!context.driver) return;
  for (const files::QueuedMessage& m : messages) {
    auto routed = session::is_fs_opcode(m.opcode) ? session::build_fs_send(*context.driver, m.opcode, m.body)
                                                  : session::build_blob_send(*context.driver, m.opcode, m.body);
    send_routed(context, std::move(routed));
  }
}

void apply_clipboard_text_inbound(SessionAction& action, ActionContext& context) {
  auto& a = action.as<act::ClipboardTextInbound>();
  // With automatic sync off, or without a clipboard, the text is dropped with neither a log line
  // nor an answer to the viewer.
  if (!clipboard_auto_sync() || !context.clipboard) return;
  const bool landed = context.clipboard->write_text_marked(a.text, a.sensitive);
  // A viewer sends texts as often as it likes: one line a second at most, through the
  // driver's limiter (with the count held back meanwhile).
  std::vector<log::Field> fields = {log::field("bytes", a.text.size()), log::field("sensitive", a.sensitive)};
  const std::string_view text = landed ? "[KL-HOST] clipboard applied (inbound)"
                                       : "[KL-HOST] clipboard not applied (inbound) \xE2\x80\x94 the clipboard could not be written";
  const log::Level level = landed ? log::Level::Info : log::Level::Warn;
  if (context.driver) {
    context.driver->peer_log.write(level, kTransferActionsTarget, text, process_clock().mono_now(), std::move(fields));
  } else if (landed) {
    // Without a driver there is no limiter, so the line is logged directly. Just one of the three
    // branches runs, so moving the fields out here is sound.
    KV_INFO(kTransferActionsTarget, "[KL-HOST] clipboard applied (inbound)", std::move(fields[0]), std::move(fields[1]));
  } else {
    KV_WARN(kTransferActionsTarget, "[KL-HOST] clipboard not applied (inbound) \xE2\x80\x94 the clipboard could not be written",
            std::move(fields[0]), std::move(fields[1]));
  }
}

void apply_blob_frame(SessionAction& action, ActionContext& context) {
  const proto::BlobMessage& message = action.as<act::BlobFrame>().message;
  // A frame goes to the owner of its transfer: the file service takes file offers and the
  // frames of its own pull and push; every other frame is the clipboard's, whatever file
  // transfer runs meanwhile.
  if (context.file_service && context.file_service->owns_blob_frame(message)) {
    // The return below keeps a frame owned by the file service from also reaching the clipboard
    // transfers.
    send_queued_messages(context, context.file_service->handle_blob_event(message, elapsed_ms_since_start()));
    return;
  }
  if (!context.clipboard_images) {
    // Without clipboard-image transfers an image offer is still answered: declined.
    if (const auto* offer = std::get_if<proto::BlobOffer>(&message); offer && offer->kind != proto::BlobKind::File) {
      KV_DEBUG(kTransferActionsTarget, "clipboard image offer with no image transfers — declined");
      // The decline is built from the offer itself, since no transfer state exists here to answer
      // from.
      send_queued_messages(context, files::QueuedMessages{files::QueuedMessage{
                                        proto::blob_opcode::kOfferResponse,
                                        proto::encode_blob_offer_response(proto::blob_offer_decline(*offer, "refused"))}});
      return;
    }
    // File offers that the file service did not claim end here as well, along with frames that are
    // not offers.
    KV_DEBUG(kTransferActionsTarget, "blob frame with no session state — dropped");
    return;
  }
  clipboard::ClipboardImageTransfers& images = *context.clipboard_images;
  // Worked out again for each frame, because automatic sync can be switched while a transfer is
  // running.
  const bool accepted = context.clipboard && context.clipboard->supports_images() && clipboard_auto_sync();
  images.set_images_accepted(accepted);
  // The inbound transfer is cancelled before the frame is handled, so a frame arriving after sync
  // went off cannot complete an image. The frame is still passed on below, and the messages it
  // produces are sent.
  if (!accepted) images.cancel_inbound();
  clipboard::ClipboardBlobOutcome outcome = images.handle_blob_event(message, elapsed_ms_since_start());
  // The replies go out before the clipboard is written, so a failed write changes nothing in what
  // the viewer is told; it is only logged.
  send_queued_messages(context, std::move(outcome.messages));
  if (outcome.received && context.clipboard) {
    // Received content of another type than an image is left alone here.
    if (auto* image = std::get_if<clipboard::ClipboardImage>(&outcome.received->content)) {
      if (!context.clipboard->write_image_marked(image->png, outcome.received->sensitive)) {
        KV_WARN(kTransferActionsTarget,
                "[KL-HOST] clipboard image not applied (inbound) — the clipboard could not be written",
                log::field("bytes", image->png.size()), log::field("sensitive", outcome.received->sensitive));
        return;
      }
      KV_INFO(kTransferActionsTarget, "[KL-HOST] clipboard image applied (inbound)", log::field("bytes", image->png.size()),
              log::field("sensitive", outcome.received->sensitive));
    }
  }
}

void apply_file_service_request(SessionAction& action, ActionContext& context) {
  const proto::FsMessage& request = action.as<act::FileServiceRequest>().message;
  if (!context.file_service) {
    KV_WARN(kTransferActionsTarget, "[KL-HOST-FS] browse request with no file service — dropped");
    return;
  }
  // Transport class and viewer capabilities are refreshed before each request is handled, so the
  // service answers by the present session's values and not by those of an earlier one.
  context.file_service->adopt_transport_class(session_rate_class_byte(context));
  context.file_service->set_peer_caps(live_peer_caps(context.driver));
  send_queued_messages(context, context.file_service->handle_request(request));
}

void apply_file_request_refused(SessionAction& action, ActionContext& context) {
  auto& refused = action.as<act::FileRequestRefused>();
  // The refusal is logged even when there is no driver to send the reply through.
  KV_INFO(kTransferActionsTarget, "[KL-HOST-FS] request refused", log::field("code", refused.code),
          log::field("reason", "driver_gate"));
  if (!context.driver) return;
  // The action already carries the encoded reply body, so it is sealed as it stands and the file
  // service is not involved.
  send_routed(context, session::build_fs_send(*context.driver, kFsErrorOpcode, refused.reply_payload));
}

}  // namespace kv::runtime
