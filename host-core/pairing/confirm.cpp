/*
 * Judges pairing confirms and turns each into a stored client, a hold for the operator, an offer
 * to the Tailscale verifier or a refusal. dispatch_pairing_confirm finds the usable code, lets
 * verify_pairing_confirm decode and judge the payload, then updates PairingState and returns the
 * actions for its caller to carry out. Verification does the roster and token writes itself, so a
 * persisted outcome is already stored when its actions are built. The armed code, its count of
 * wrong tries and the held confirm live in the caller's PairingState, while the installed token
 * store is shared by the whole process.
 */
#include "host-core/pairing/confirm.hpp"

#include <algorithm>
#include <atomic>

#include "core/crypto/noise.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "host-core/pairing/confirm_steps.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/values.hpp"

namespace kv::pairing {

using session::FrameSource;
using session::SessionActions;
namespace action = session::action;

namespace {

// dispatch_pairing_confirm compares a refusal with this text to decide whether the Tailscale
// verifier may be offered the confirm, so both places must use the same constant.
constexpr std::string_view kCodeMismatch = "pairing code mismatch or expired";
constexpr std::string_view kRelayPersistFailed = "relay confirm: persist failed";

std::atomic<RelayAgentTokenStore> g_token_store{nullptr};

Status store_relay_agent_token(std::string_view token) {
  // Loaded once, so the pointer that is tested is the one that is called even if another store is
  // installed meanwhile.
  RelayAgentTokenStore store = g_token_store.load();
  return store ? store(token) : storage::store_agent_token(token);
}

// `since` lies no more than `limit` before `now`; a clock that has not moved counts as 0.
bool within(Instant since, Instant now, std::chrono::seconds limit) { return now <= since || now - since <= limit; }

Status store_client(std::string_view client_id, const ClientKey& key, std::string_view name, PairingMethod method) {
  return storage::upsert_paired_client(client_id, base64_encode(key), name, pairing_method_origin(method));
}

// A stored key text as 32 key bytes; nothing for any other length or text.
std::optional<ClientKey> decoded_client_key(std::string_view text) {
  auto key = base64_decode(text);
  if (!key || key->size() != 32) return std::nullopt;
  ClientKey out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

// The key a relay-forwarded repair must name to be stored without the operator: that of
// the client's first active record, when it reads as a usable key. A record whose key
// cannot be read, or a key kept only in an older record of the same id, repairs nothing
// unheld.
std::optional<ClientKey> repairable_key(std::string_view client_id) {
  for (const auto& c : storage::load_paired_clients()) {
    if (c.user_id != client_id || !c.is_active()) continue;
    if (!storage::is_usable_public_key(c.public_key)) return std::nullopt;
    return decoded_client_key(c.public_key);
  }
  return std::nullopt;
}

// Counts a wrong code against the armed round and closes the round at the limit, so the
// code cannot be found by trying.
void note_wrong_code(PairingState& state) {
  if (!state.armed) return;
  // With a limit of 10, wrong codes 1 to 9 return here and the tenth closes the round.
  if (++state.wrong_codes < kWrongCodesPerRound) return;
  // Logged before the disarm, which sets the count back to 0.
  KV_WARN(kConfirmTarget, "too many wrong pairing codes — the pairing round is closed; a new round is needed",
          log::field("wrong_codes", state.wrong_codes));
  disarm_pairing_code(state);
}

}  // namespace

namespace detail {

// A missing element, a value that is not bytes, another length and a low-order point all give
// nothing, so the copy below fills the array exactly.
std::optional<ClientKey> client_key_at(const proto::PositionalElements& e, size_t i) {
  const proto::msgpack::Value* v = e.at(i);
  if (!v) return std::nullopt;
  auto bytes = proto::value_as_bytes(*v);
  if (!bytes || bytes->size() != 32 || crypto::x25519_key_is_low_order(*bytes)) return std::nullopt;
  ClientKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::vector<uint8_t> pairing_result_frame(const HostIdentity& identity) {
  return proto::encode_pairing_result(identity.device_id, identity.host_name, identity.platform, identity.public_key);
}

// An expired hold is not removed, it only stops blocking: at 300 seconds the slot still counts as
// taken, after that the next hold may overwrite it.
bool held_slot_taken(const PairingState& state, Instant now) {
  return state.held && within(state.held_at, now, kHeldConfirmLifetime);
}

// Overwrites whatever the slot holds, so a caller tests held_slot_taken first.
SessionActions hold_for_operator(PairingState& state, HeldPairingConfirm confirm, std::optional<FrameSource> route,
                                 Instant now) {
  state.held = std::move(confirm);
  state.held_at = now;
  state.held_route = route;
  SessionActions actions;
  // The action carries its own copy, so a later change of the slot does not alter what was
  // announced.
  actions.emplace_back(action::PairingConfirmHeld{std::make_shared<const HeldPairingConfirm>(*state.held)});
  return actions;
}

}  // namespace detail

using namespace detail;

void install_relay_agent_token_store(RelayAgentTokenStore store) { g_token_store.store(store); }

void set_armed_pairing_code(PairingState& state, PairingCode code) {
  state.armed = std::move(code);
  state.wrong_codes = 0;
}

void disarm_pairing_code(PairingState& state) {
  state.armed.reset();
  state.wrong_codes = 0;
}

// The first record with this id decides, active or not; if its key does not decode, later records
// are not tried. repairable_key, by contrast, skips inactive records.
std::optional<ClientKey> pinned_client_key(std::string_view client_id) {
  for (const auto& c : storage::load_paired_clients()) {
    if (c.user_id == client_id) return decoded_client_key(c.public_key);
  }
  return std::nullopt;
}

std::optional<ClientKey> pinned_client_key(const storage::ActiveRoster& roster, std::string_view client_id) {
  auto it = roster.first.find(std::string(client_id));
  if (it == roster.first.end()) return std::nullopt;
  return decoded_client_key(it->second.public_key);
}

// The pointer leads into state.armed and is good only until the code is replaced or disarmed.
const PairingCode* usable_pairing_code(const PairingState& state, Instant now) {
  if (!state.armed || pairing_round_expired(*state.armed, now)) return nullptr;
  return &*state.armed;
}

ConfirmOutcome verify_pairing_confirm(ByteView payload, const HostIdentity& identity,
                                      std::optional<std::string_view> armed_code, bool hold_allowed, bool from_relay) {
  auto e = proto::PositionalElements::read(payload);
  if (!e) return Rejected{"malformed payload"};
  auto first = e->text(0);
  if (!first) return Rejected{"direct confirm: missing client id"};

  // The first element tells the two shapes apart. This host's own device id marks a
  // relay-forwarded confirm: key at 1, client id at 2, token at 3, name at 4. Any other value is
  // the client id of a direct confirm: key at 1, code at 2, name at 5. Both carry the method at 6.
  if (*first != identity.device_id) {
    auto key = client_key_at(*e, 1);
    // Checked before the code, so a confirm with an unusable key does not count as a wrong try.
    if (!key) return Rejected{"direct confirm: bad client key"};
    auto code = e->text(2);
    if (!armed_code || !code || *code != *armed_code) {
      // Only a code sent while one is armed counts as wrong; a confirm without a code gets the
      // same text but costs no try.
      return Rejected{std::string(kCodeMismatch), armed_code.has_value() && code.has_value()};
    }
    const std::string name = e->text(5).value_or(std::string());
    const PairingMethod method = parse_pairing_method(e->text(6));
    // A failed write leaves the round armed, because the dispatcher disarms only on a persisted
    // outcome.
    if (!store_client(*first, *key, name, method).ok()) return Rejected{"direct confirm: persist failed"};
    return DirectPersisted{std::move(*first), name, pairing_result_frame(identity), method};
  }

  // The relay-forwarded shape carries an agent token and may take the operator's slot:
  // only the relay may send it.
  if (!from_relay) return Rejected{"relay confirm: accepted only from the relay"};
  auto key = client_key_at(*e, 1);
  if (!key) return Rejected{"relay confirm: bad client key"};
  auto client_id = e->text(2);
  if (!client_id) return Rejected{"relay confirm: missing client id"};
  std::optional<std::string> token = e->text(3);
  // An empty token is treated as absent, so it never overwrites a stored one.
  if (token && token->empty()) token.reset();
  HeldPairingConfirm confirm{std::move(*client_id), e->text(4).value_or(std::string()), *key, std::move(token),
                             std::nullopt, parse_pairing_method(e->text(6))};
  if (hold_allowed && !storage::is_active_paired_client(confirm.client_id)) return Hold{std::move(confirm)};
  // A repair names a client already paired: only the key pinned for it may be stored
  // without the operator.
  if (hold_allowed && repairable_key(confirm.client_id) != confirm.client_key) return Hold{std::move(confirm)};

  auto persisted = persist_relay_pairing_confirm(confirm);
  if (auto* why = std::get_if<std::string>(&persisted)) return Rejected{std::move(*why)};
  RelayPersisted stored = std::get<RelayPersisted>(std::move(persisted));
  // persist_relay_pairing_confirm leaves this false; it is set here for confirms stored straight
  // from a frame.
  stored.repair = true;
  return stored;
}

std::variant<RelayPersisted, std::string> persist_relay_pairing_confirm(const HeldPairingConfirm& confirm) {
  bool token_stored = false;
  // Written before the client, and not taken back if the client write then fails.
  if (confirm.agent_token) token_stored = store_relay_agent_token(*confirm.agent_token).ok();
  if (!store_client(confirm.client_id, confirm.client_key, confirm.name, confirm.method).ok()) {
    return std::string(kRelayPersistFailed);
  }
  return RelayPersisted{confirm.client_id, confirm.name, token_stored, false, confirm.method};
}

SessionActions dispatch_pairing_confirm(PairingState& state, const HostIdentity& identity, ConfirmFlags flags,
                                        FrameSource source, ByteView payload, Instant now) {
  const PairingCode* code = usable_pairing_code(state, now);
  // A view into state.armed, used up by the verification below before any disarm clears the text
  // behind it.
  const std::optional<std::string_view> armed = code ? std::optional<std::string_view>(code->code) : std::nullopt;
  // An operator-approved frame must not be holdable, or it would go back to waiting for the
  // operator instead of being stored.
  ConfirmOutcome outcome = verify_pairing_confirm(payload, identity, armed, !flags.operator_approved, source.is_relay());

  SessionActions actions;
  if (auto* direct = std::get_if<DirectPersisted>(&outcome)) {
    // A code pairs one client: success ends the round, and the next viewer needs a new code.
    disarm_pairing_code(state);
    actions.emplace_back(action::SendFrame{source, std::move(direct->reply_frame)});
    actions.emplace_back(action::Paired{direct->client_id, false, false, static_cast<uint8_t>(direct->method)});
    return actions;
  }
  if (auto* relay = std::get_if<RelayPersisted>(&outcome)) {
    disarm_pairing_code(state);
    actions.emplace_back(action::Paired{relay->client_id, true, relay->repair, static_cast<uint8_t>(relay->method)});
    if (relay->token_stored) actions.emplace_back(action::AgentTokenSaved{});
    return actions;
  }
  if (auto* hold = std::get_if<Hold>(&outcome)) {
    // The earlier confirm keeps its slot and its start time, so repeated confirms cannot push out
    // or prolong what the operator is looking at.
    if (held_slot_taken(state, now)) {
      state.peer_log.write(log::Level::Warn, kConfirmTarget,
                           "a pairing confirm is already held for the operator — this one is DISCARDED (first-come)", now,
                           {log::field("client_device_id", hold->confirm.client_id)});
      return actions;
    }
    return hold_for_operator(state, std::move(hold->confirm), std::nullopt, now);
  }

  auto& rejected = std::get<Rejected>(outcome);
  if (rejected.wrong_code) note_wrong_code(state);
  // Matching the reason limits the offer to direct confirms that failed on the code alone; a bad
  // key or a failed write goes on to the plain refusal.
  if (rejected.why == kCodeMismatch && source.is_lan() && flags.tailnet_verifier) {
    if (auto claim = parse_tailnet_pairing_claim(payload, identity.device_id)) {
      state.peer_log.write(log::Level::Info, kConfirmTarget,
                           "a codeless direct confirm is being offered to the Tailscale verifier", now,
                           {log::field("client_device_id", claim->client_id)});
      // The claim is parsed from the payload, which does not say where the frame came from, so the
      // route is added here.
      claim->route = source;
      actions.emplace_back(action::TailnetVerifyUnresolved{std::make_shared<const TailnetPairingClaim>(std::move(*claim))});
      return actions;
    }
  }
  state.peer_log.write(log::Level::Warn, kConfirmTarget, "pairing confirm rejected", now,
                       {log::field("why", rejected.why)});
  return actions;
}

}  // namespace kv::pairing
