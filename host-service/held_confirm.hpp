// Pairing confirms held for the operator. The host runtime offers a viewer's relay-forwarded
// pairing confirm (opcode 17) to the helper, which keeps the frame, publishes the request
// with its short authentication string as `pending_pairing` in the host status, and waits
// for the desktop app's approve or decline on the pairing command pipe. An approved frame
// goes back to the runtime, untouched, over the approved-frame channel (capacity 1) and is
// re-entered as operator-approved; a request nobody answers lapses 300 s after it was held.
//
// Locks: the held-confirm slot may be held while the host status is locked, never the other
// way round; the slot is never held while the approved-frame sender slot is locked or while
// a frame is offered to the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "host-core/session/frame_source.hpp"
#include "host-runtime/helper_hooks.hpp"
#include "host-service/desktop_kind.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::string_view kHeldConfirmTarget = "kelvara_host_service::held_confirm";
inline constexpr uint64_t kHeldConfirmLifetimeSecs = 300;
inline constexpr uint8_t kPairingConfirmOpcode = 17;

inline constexpr std::string_view kNoRequestWaiting = "there is no pairing request waiting for a decision";
inline constexpr std::string_view kRequestExpired = "that pairing request expired before it was approved";
inline constexpr std::string_view kNoApprovalReceiver =
    "the host runtime is not accepting pairing approvals in this process";
inline constexpr std::string_view kApprovalRefused = "the host runtime did not accept the approval; try pairing again";
inline constexpr std::string_view kWrongSessionDecision =
    "pairing decisions are accepted only from the session the host serves";

// The confirm the helper holds.
struct HeldPairingConfirm {
  std::vector<uint8_t> frame;  // header and payload, as received
  std::string client_device_id;
  uint64_t expires_at_unix = 0;  // hold time + 300 s, saturating
};

using ApprovedFrameSender = async::Sender<runtime::FrameBytes>;

// The approved-frame sender slot: filled by the helper main before the runtime runs
// (replacing and dropping an earlier sender), emptied when it has ended.
void install_approved_frame_sender(ApprovedFrameSender sender);
void clear_approved_frame_sender();
bool approved_frame_sender_installed();

// A copy of what the slot holds.
std::optional<HeldPairingConfirm> held_pairing_confirm();

// The pairing-confirm hook. False (the frame is not taken, the runtime handles it as
// usual) for anything that is not a parseable opcode-17 frame, for a frame that did not
// come over the relay, for a confirm that is not the relay-forwarded shape addressed to
// this host, for a client key of small order (the driver refuses it) and for a confirm
// from a client already active in the roster; true (the
// frame is consumed) when it was held, refused or discarded.
bool hold_pairing_confirm(session::FrameSource source, std::span<const uint8_t> frame, DesktopKind kind,
                          bool has_console_user);

// Drops a held confirm whose expiry second has come (the publisher's tick).
void expire_held_pairing_confirm(uint64_t now_unix);
// Hands the held frame to the runtime; the approved client device id, or the error text.
Result<std::string> approve_held_pairing_confirm();
// Drops the held confirm and clears `pending_pairing`; logs only when one was held.
void decline_held_pairing_confirm();

// The operator's decisions as the pairing command pipe takes them: only a caller in the
// session the helper serves may decide; any other caller is refused with
// kWrongSessionDecision and nothing changes.
void set_pairing_decision_session(uint32_t session);
Result<std::string> approve_held_pairing_confirm_from(uint32_t caller_session);
Status decline_held_pairing_confirm_from(uint32_t caller_session);

// Tests only: empties both slots.
void reset_held_confirm_for_tests();

}  // namespace kv::service
