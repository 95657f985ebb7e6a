// Pairing confirms: the decision table that turns a viewer's opcode 17 into a stored
// pairing, a confirm held for the operator, a code-less direct confirm offered to the
// Tailscale check (host-core/pairing/tailnet_confirm.hpp), or a logged refusal. The
// session driver keeps the pairing slots (`PairingState`) and hands them in with its
// identity and flags; nothing here sends, and the roster and token writes go through the
// state store.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-core/pairing/pairing_round.hpp"
#include "host-core/session/frame_source.hpp"
#include "host-core/session/host_identity.hpp"
#include "host-core/session/peer_log.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/tailscale/facts.hpp"
#include "platform/base/error.hpp"

namespace kv::storage {
struct ActiveRoster;
}  // namespace kv::storage

namespace kv::pairing {

using ByteView = std::span<const uint8_t>;
using ClientKey = std::array<uint8_t, 32>;

// Log target of the confirm dispatch and the Tailscale entry points (the session driver's).
inline constexpr const char* kConfirmTarget = "kelvara_host_core::session_driver";

// How long a held confirm keeps its slot against later ones.
inline constexpr std::chrono::seconds kHeldConfirmLifetime{300};
// Wrong codes after which the round is closed as if it had expired.
inline constexpr uint32_t kWrongCodesPerRound = 10;

// The viewer's Tailscale node as the daemon named it when the confirm was held.
struct TailnetPeer {
  std::string node_stable_id;
  std::string short_host_name;
  std::string login_name;
  uint64_t user_id = 0;
  bool foreign_account = false;  // its user id differs from this machine's
};

// A confirm waiting for the operator, and what `persist_relay_pairing_confirm` stores.
struct HeldPairingConfirm {
  std::string client_id;
  std::string name;  // empty when absent
  ClientKey client_key{};
  std::optional<std::string> agent_token;  // relay-forwarded confirms only
  std::optional<TailnetPeer> tailnet_peer;  // holds made by the Tailscale path only
  PairingMethod method = PairingMethod::Unstated;
};

// A code-less direct confirm offered to the Tailscale check.
struct TailnetPairingClaim {
  session::FrameSource route;  // always a direct connection
  std::string client_id;
  std::string name;
  ClientKey client_key{};
  std::optional<tailscale::StatedVerification> stated;
};

// The session driver's pairing slots.
struct PairingState {
  std::optional<PairingCode> armed;
  uint32_t wrong_codes = 0;  // wrong codes sent against the armed round
  std::optional<HeldPairingConfirm> held;
  Instant held_at{};
  std::optional<session::FrameSource> held_route;  // where a held confirm's outcome is answered
  session::PeerLog peer_log;  // refusals and discards, at most one line a second each
};

// The driver flags that a confirm is judged under.
struct ConfirmFlags {
  bool tailnet_verifier = false;   // code-less LAN confirms may go to the Tailscale check
  bool operator_approved = false;  // the frame is being re-entered after the operator approved it
};

// Replaces the armed code and starts a fresh count of wrong codes.
void set_armed_pairing_code(PairingState& state, PairingCode code);
void disarm_pairing_code(PairingState& state);
// The armed code while it is good at `now`.
const PairingCode* usable_pairing_code(const PairingState& state, Instant now);

// Outcomes of `verify_pairing_confirm`.
struct DirectPersisted {
  std::string client_id;
  std::string name;
  std::vector<uint8_t> reply_frame;  // the pairing result (opcode 16)
  PairingMethod method = PairingMethod::Unstated;
};
struct RelayPersisted {
  std::string client_id;
  std::string name;
  bool token_stored = false;
  bool repair = false;
  PairingMethod method = PairingMethod::Unstated;
};
struct Hold {
  HeldPairingConfirm confirm;
};
struct Rejected {
  std::string why;
  bool wrong_code = false;  // a code was armed and the confirm named another one
};
using ConfirmOutcome = std::variant<DirectPersisted, RelayPersisted, Hold, Rejected>;

// The 32-byte key pinned for a client: the public key of its roster record when that
// decodes to exactly 32 bytes; nothing otherwise.
std::optional<ClientKey> pinned_client_key(std::string_view client_id);
// The same from a roster held in memory (its first entry for the client).
std::optional<ClientKey> pinned_client_key(const storage::ActiveRoster& roster, std::string_view client_id);

// Judges one confirm payload. `armed_code` is the code while it is good; `hold_allowed`
// is false while an operator-approved frame is re-entered; `from_relay` tells whether the
// frame came over the relay (the relay-forwarded shape is accepted only from there). A key
// that can never complete a handshake (all zero, or another point of small order) is a
// bad client key. A relay-forwarded repair of an active client is stored at once only
// when it names the key already pinned; with another key it is held for the operator
// like a confirm from a viewer not yet paired, so the relay alone cannot replace a key.
ConfirmOutcome verify_pairing_confirm(ByteView payload, const HostIdentity& identity,
                                      std::optional<std::string_view> armed_code, bool hold_allowed, bool from_relay);

// The driver's entry for plaintext opcode 17.
session::SessionActions dispatch_pairing_confirm(PairingState& state, const HostIdentity& identity, ConfirmFlags flags,
                                                 session::FrameSource source, ByteView payload, Instant now);

// Stores a confirm the operator approved (or a verified Tailscale hold): the agent token
// when it carries one (a failed token write only clears token_stored), then the client.
// Fails with "relay confirm: persist failed".
std::variant<RelayPersisted, std::string> persist_relay_pairing_confirm(const HeldPairingConfirm& confirm);

// Where a relay agent token that came with a confirm is written. The recovery code installs
// the store that picks the key for a relay with a recovery authority; until then the token
// goes to agent-token. nullptr restores that default.
using RelayAgentTokenStore = Status (*)(std::string_view token);
void install_relay_agent_token_store(RelayAgentTokenStore store);

}  // namespace kv::pairing
