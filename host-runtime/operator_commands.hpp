// The operator's commands (UiCmd) as the run loop carries them out, one at a time in arrival
// order: pairing rounds, unpairing, pausing and resuming admission, the three persisted
// settings, an explicit clipboard send, local-screen takeover, the virtual display toggle
// and an on-demand host report. Teardown belongs to the loop's exit and DecideTailnetPairing
// to the approval settle (host-runtime/approval_wait.hpp).
//
// Persisted settings are the texts "true" and "false". A file setting is written before the
// live gate changes, and a failed write changes nothing; the clipboard setting changes the
// live flag first and keeps it when the write fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host-runtime/host_status.hpp"
#include "host-runtime/loop_handles.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/ui_cmd.hpp"

namespace kv::runtime {

// Chunk size of an explicit clipboard image over a cellular relay, and otherwise.
inline constexpr uint32_t kClipboardImageChunkCellular = 16'000;
inline constexpr uint32_t kClipboardImageChunk = 64'000;

// The loop's own facts a command needs besides the handles.
struct OperatorInputs {
  PairingRoundInputs pairing;
};

// Carries out one command other than Teardown and DecideTailnetPairing (which the loop
// hands to its exit and to the approval settle).
void handle_operator_command(LoopHandles& loop, const OperatorInputs& inputs, UiCmd cmd);

// "true" or "false".
std::string_view setting_text(bool on);

// The clipboard-image capability: on when the setting is on and the backend carries
// images; sets bit 0x01 of the driver's capability bits and the session's inbound image
// acceptance, cancels an inbound image when images go off and both directions when the
// setting goes off. Answers whether images are on.
bool apply_clipboard_image_capability(bool auto_sync, bool backend_images, session::SessionDriver& driver,
                                      clipboard::ClipboardImageTransfers* images);

// Offers a local clipboard image to the established session (16,000-byte chunks over a
// cellular relay, 64,000 otherwise); whether an offer was sent.
bool offer_clipboard_image_to_session(ActionContext& context, std::vector<uint8_t> png, bool sensitive);

// The operator's explicit local-screen takeover; the reply the host status keeps.
DesktopTakeover take_over_local_screen(Clock& clock);
// Before the virtual monitor is switched off, gives the physical screens back when the
// swap in force is the virtual-only one.
void give_back_screens_before_toggle_off(bool session_live);

}  // namespace kv::runtime
