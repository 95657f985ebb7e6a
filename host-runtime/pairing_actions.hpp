// Pairing rounds and the pairing actions: arming a round (code, QR payload and picture,
// the offer to the relay, the operator's panel), the actions that follow a pairing (the
// SAS the operator compares, a confirm held for the operator, the roster refreshed in the
// host status and re-sent to the relay), and the views the runtime derives from the
// roster. Everything runs on the run loop's thread; pairing codes are never logged, only
// their `code_ref`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/roster.hpp"
#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/media_control.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kv::transport {
class RelayHandle;
}

namespace kv::runtime {

inline constexpr const char* kSessionActionsTarget = kRuntimeTarget;

// A log field of an optional text: the quoted text, or None.
log::Field optional_field(std::string_view name, const std::optional<std::string>& text);

// The first 4 bytes of the code's SHA-256 as 8 lower-case hexadecimal digits.
std::string pairing_code_ref(std::string_view code);

struct PairingRoundInputs {
  std::optional<std::string> lan_url;  // "ws://{ip}:{port}/ws"
  std::optional<uint16_t> lan_port;
  std::string relay_url;
};

// Draws a fresh code, builds the QR payload and picture, arms the code in the driver,
// announces the round to the relay (opcode 16) and shows it in the host status (`pairing`,
// expiring 300 s from now). A payload that fits no QR version is the error, and then
// nothing is armed, sent or shown.
Result<pairing::PairingCode> arm_pairing_round(session::SessionDriver& driver, const PairingRoundInputs& inputs,
                                               transport::RelayHandle* relay, const SessionServices* services);

// When the driver's armed code is gone or no longer good (for example the wrong-code limit
// closed the round) while the panel still shows a code, empties the host status `pairing`
// and drops the loop's round. The run loop calls it after every action list and on its
// timer. True when it retired the round.
bool retire_dead_pairing_round(const session::SessionDriver& driver, std::optional<pairing::PairingCode>& round,
                               pairing::Instant now);

// ---- roster views, in roster order ----

// One host-status row per record.
std::vector<PairedClientRow> paired_client_status_rows(std::vector<storage::PairedClient> roster);
// One opcode-21 frame per active record whose key is standard Base64 with padding.
std::vector<std::vector<uint8_t>> relay_roster_entries(std::string_view host_device_id,
                                                       std::vector<storage::PairedClient> roster);
// Queues one roster message (opcode 21) on the relay for every active paired client whose
// key is usable, from the host's device id: the given one, else the stored one (an empty
// text when it cannot be read).
void reconcile_roster_with_relay(transport::RelayHandle& relay,
                                 std::optional<std::string_view> host_device_id = std::nullopt);

// ---- arms ----
void apply_agent_token_saved(session::SessionAction& action, ActionContext& context);
void apply_paired(session::SessionAction& action, ActionContext& context);
void apply_pairing_confirm_held(session::SessionAction& action, ActionContext& context);
void apply_tailnet_verify_unresolved(session::SessionAction& action, ActionContext& context);
void apply_refresh_roster_status(session::SessionAction& action, ActionContext& context);

}  // namespace kv::runtime
