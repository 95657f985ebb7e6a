/*
 * Parks at most one pairing confirm in a process-wide slot until a decision or the clock takes it
 * out. hold_pairing_confirm filters the frame, works out the code for the operator, then fills the
 * slot and the host status together; approval, decline and expiry each empty the slot and clear
 * that status. Approval also needs a sender installed beforehand, and the session-checked entry
 * points need set_pairing_decision_session to have run. Whoever swaps the slot to empty under its
 * mutex owns the frame, so two decisions cannot both send it.
 */
#include "host-service/held_confirm.hpp"

#include <limits>
#include <mutex>

#include "core/crypto/keypair_store.hpp"
#include "core/crypto/noise.hpp"
#include "core/crypto/pairing_sas.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "platform/base/log.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"
#include "proto/values.hpp"

namespace kv::service {

namespace {

// `mu` guards `held`. A filled slot may already be past its expiry, so readers compare the time
// themselves.
struct HeldSlot {
  std::mutex mu;
  std::optional<HeldPairingConfirm> held;
};

// Never destroyed: the pairing pipe may still decide while the process exits.
HeldSlot& held_slot() {
  static auto* slot = new HeldSlot;
  return *slot;
}
runtime::SenderSlot<runtime::FrameBytes>& sender_slot() {
  static auto* slot = new runtime::SenderSlot<runtime::FrameBytes>;
  return *slot;
}
// Holds UINT32_MAX until the helper sets its session, so a caller with an ordinary session number
// is refused before then.
std::atomic<uint32_t> g_decision_session{UINT32_MAX};

// Takes the status lock itself; callers may already hold the slot mutex, which is the permitted
// order.
void clear_pending_pairing() {
  auto status = runtime::lock_host_status();
  status->pending_pairing.reset();
}

uint64_t saturating_expiry(uint64_t now) {
  // Compared before adding, because the unsigned sum would wrap to a time long past: 1000 gives
  // 1300, while the maximum minus 100 gives the maximum.
  return now > std::numeric_limits<uint64_t>::max() - kHeldConfirmLifetimeSecs
             ? std::numeric_limits<uint64_t>::max()
             : now + kHeldConfirmLifetimeSecs;
}

}  // namespace

void install_approved_frame_sender(ApprovedFrameSender sender) { sender_slot().install(std::move(sender)); }

void clear_approved_frame_sender() { sender_slot().clear(); }

bool approved_frame_sender_installed() { return sender_slot().installed(); }

std::optional<HeldPairingConfirm> held_pairing_confirm() {
  auto& slot = held_slot();
  std::lock_guard lock(slot.mu);
  // Copied under the lock with no expiry check, so a lapsed confirm can still be returned.
  return slot.held;
}

// Frames left to the driver are sorted out first; once the roster check is passed, every path
// consumes the frame.
bool hold_pairing_confirm(session::FrameSource source, std::span<const uint8_t> frame, DesktopKind kind,
                          bool has_console_user) {
  const auto parsed = proto::parse_frame(frame);
  if (!parsed || parsed->opcode != kPairingConfirmOpcode) return false;
  // Only the relay-forwarded road waits for the operator here: a confirm that came over a
  // direct connection, even in the relay's shape, stays with the session driver, which
  // judges it by its own route.
  if (!source.is_relay()) return false;

  // Decoding needs this host's own id to tell whether the confirm is addressed here; without it
  // the frame is consumed, not passed on.
  auto device_id = storage::load_or_create_device_id();
  if (!device_id) {
    KV_WARN(kHeldConfirmTarget, "cannot hold a pairing confirm: no device id");
    return true;
  }
  auto confirm = proto::decode_helper_pairing_confirm(parsed->payload, *device_id);
  // Another shape (a code-bearing confirm, one addressed elsewhere) is the driver's, and so
  // is a key that can never complete a handshake (of small order): the driver refuses it,
  // where an operator's approval of it would store nothing.
  if (!confirm || crypto::x25519_key_is_low_order(confirm->public_key)) return false;
  // A client already paired goes through the driver's repair rule.
  if (storage::is_active_paired_client(confirm->client_device_id)) return false;

  // Tested before the slot is looked at, so a confirm held earlier stays as it was.
  if (kind != DesktopKind::ActiveDesktop || !has_console_user) {
    KV_WARN(kHeldConfirmTarget,
            "refused an inbound pairing confirm and DISCARDED it — no operator could approve it here",
            log::field("state", static_cast<unsigned>(kind)), log::field("has_console_user", has_console_user));
    return true;
  }

  // Read once, so the check for a live hold and the new expiry use the same instant.
  const uint64_t now = storage::unix_now_secs();
  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    // A live hold is never displaced here. One that expires at 1300 blocks newcomers through 1299;
    // at 1300 it may be replaced even if the expiry tick has not run.
    if (slot.held && now < slot.held->expires_at_unix) {
      KV_WARN(kHeldConfirmTarget, "refused an inbound pairing confirm — another one is already awaiting the operator");
      return true;
    }
  }

  auto keys = crypto::load_or_create_noise_keypair();
  if (!keys) {
    KV_WARN(kHeldConfirmTarget, "cannot hold a pairing confirm: host keypair unreadable");
    return true;
  }
  std::string sas = crypto::pairing_sas_code(keys->public_key, confirm->public_key);

  // The method comes from the raw payload, not the decoded confirm; an unreadable or missing
  // element reaches the parser as nullopt and does not refuse the confirm.
  const auto elements = proto::PositionalElements::read(parsed->payload);
  const auto method = pairing::parse_pairing_method(elements ? elements->text(6) : std::nullopt);
  const uint64_t expires = saturating_expiry(now);
  // A hold by the helper is never a tailnet one.
  runtime::PendingPairingStatus pending = runtime::build_pending_pairing_record(
      confirm->client_device_id, confirm->client_name, sas, expires, method);
  // Copied out because `pending` is moved into the status before the log line needs it.
  const bool shows_sas = pending.shows_sas;

  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    // The frame is copied since the span is only borrowed for this call. The status is set under
    // the same slot lock, or a decision could empty the slot in between and leave a request
    // displayed with nothing behind it.
    slot.held = HeldPairingConfirm{std::vector<uint8_t>(frame.begin(), frame.end()), confirm->client_device_id, expires};
    auto status = runtime::lock_host_status();
    status->pending_pairing = std::move(pending);
  }
  KV_INFO(kHeldConfirmTarget, "[KL-HOST] refused an inbound pairing confirm and HELD it for the operator",
          log::field("client_device_id", confirm->client_device_id), log::field("sas", sas),
          log::field("mode", pairing::pairing_method_text(method)), log::field("shows_sas", shows_sas));
  return true;
}

void expire_held_pairing_confirm(uint64_t now_unix) {
  bool expired = false;
  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    // The status is cleared while the slot is still locked, so a confirm held right afterwards
    // cannot lose its own entry.
    if (slot.held && now_unix >= slot.held->expires_at_unix) {
      slot.held.reset();
      clear_pending_pairing();
      expired = true;
    }
  }
  if (expired) KV_INFO(kHeldConfirmTarget, "a held pairing confirm expired unanswered — discarded");
}

Result<std::string> approve_held_pairing_confirm() {
  const uint64_t now = storage::unix_now_secs();
  std::optional<HeldPairingConfirm> taken;
  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    // The slot is emptied before anything can fail, so an approval that ends in an error still
    // uses up the request and the client has to pair again.
    taken = std::exchange(slot.held, std::nullopt);
    if (!taken) return Error(std::string(kNoRequestWaiting));
    // Checked here too, because the periodic expiry may not have run yet.
    if (now >= taken->expires_at_unix) {
      clear_pending_pairing();
      return Error(std::string(kRequestExpired));
    }
  }
  std::optional<ApprovedFrameSender> sender = sender_slot().clone();
  if (!sender) {
    clear_pending_pairing();
    return Error(std::string(kNoApprovalReceiver));
  }
  // Does not wait: with a capacity of 1, an earlier approved frame not yet taken gives `full`.
  // Only the frame is moved out, so the client id remains usable below.
  const auto sent = sender->try_send(std::move(taken->frame));
  if (sent != async::SendResult::accepted) {
    KV_ERROR(kHeldConfirmTarget, "could not hand the approved pairing to the runtime",
             log::field("error", sent == async::SendResult::full ? "the channel is full" : "the channel is closed"));
    clear_pending_pairing();
    return Error(std::string(kApprovalRefused));
  }
  clear_pending_pairing();
  KV_INFO(kHeldConfirmTarget, "operator APPROVED a held pairing confirm",
          log::field("client_device_id", taken->client_device_id));
  return std::move(taken->client_device_id);
}

void decline_held_pairing_confirm() {
  std::optional<HeldPairingConfirm> taken;
  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    taken = std::exchange(slot.held, std::nullopt);
  }
  // Runs even when nothing was held, so the helper can call this on every shutdown.
  clear_pending_pairing();
  if (taken) KV_INFO(kHeldConfirmTarget, "operator DECLINED a held pairing confirm — nothing persisted");
}

// Called by run_helper_session before it starts the pipe task that takes decisions.
void set_pairing_decision_session(uint32_t session) { g_decision_session.store(session); }

namespace {
// Requires an exact session match; `verb` only labels the log line.
Status decision_allowed(uint32_t caller_session, std::string_view verb) {
  const uint32_t own = g_decision_session.load();
  if (caller_session == own) return ok();
  KV_WARN(kHeldConfirmTarget, "refused a pairing decision from another session", log::field("verb", verb),
          log::field("caller_session", caller_session), log::field("session_id", own));
  return Error(std::string(kWrongSessionDecision));
}
}  // namespace

Result<std::string> approve_held_pairing_confirm_from(uint32_t caller_session) {
  // Checked before the slot is touched, so a refused caller does not use up the waiting request.
  if (auto st = decision_allowed(caller_session, "pairing_approve"); !st) return std::move(st).error();
  return approve_held_pairing_confirm();
}

Status decline_held_pairing_confirm_from(uint32_t caller_session) {
  KV_TRY(decision_allowed(caller_session, "pairing_decline"));
  decline_held_pairing_confirm();
  return ok();
}

// Also returns the decision session to its unset value; `pending_pairing` in the host status is
// left alone.
void reset_held_confirm_for_tests() {
  {
    auto& slot = held_slot();
    std::lock_guard lock(slot.mu);
    slot.held.reset();
  }
  clear_approved_frame_sender();
  g_decision_session.store(UINT32_MAX);
}

}  // namespace kv::service
