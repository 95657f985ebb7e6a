// Fuzz target: the pairing-confirm checks on a viewer's opcode-17 payload. The judge
// (`verify_pairing_confirm`) under every combination of route, armed code and hold, the
// key reader (`client_key_at`) on every element, the driver's entry with its pairing slots,
// and the Tailscale road's claim (`parse_tailnet_pairing_claim`) taken through the
// operator's hold and the at-once pairing of a verified peer. The roster lives in a
// temporary simulated machine and starts each input empty or with one paired viewer.
//
// Input: one flag byte, then the payload. Flag bits: 0 the frame came over the relay;
// 1 a hold is allowed; 2 a code is armed; 3 the roster holds "client-1" with key 0x09..;
// 4 the driver flags name a Tailscale verifier; 5 the frame is re-entered as approved;
// 6 the roster's key for "client-1" is 0x09, 0x0a, ... (the seeds' key).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a key read from an element is 32 bytes and never of small order;
//   - a refusal or a hold leaves the roster file as it was;
//   - a stored pairing stores the key the payload names, active, under its client id;
//   - the relay-forwarded shape is stored or held only when it came over the relay, and
//     a direct confirm is stored only with the armed code;
//   - a claim is never the host's own id and never carries a key of small order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/pairing/confirm_steps.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "proto/values.hpp"

namespace {

using namespace kv;
using namespace kv::pairing;

constexpr std::string_view kHostId = "host-device";
constexpr std::string_view kArmedCode = "123456";
constexpr std::string_view kPairedClient = "client-1";

void check(bool condition) {
  if (!condition) std::abort();
}

const HostIdentity& host_identity() {
  static const HostIdentity id = [] {
    HostIdentity h;
    h.device_id = std::string(kHostId);
    h.host_name = "fuzz-host";
    h.private_key = crypto::SecretBytes(crypto::Bytes(32, 0x11));
    h.public_key = crypto::x25519_public_key(h.private_key.view()).value();
    return h;
  }();
  return id;
}

// The key stored for "client-1": 0x09, 0x0a, ... or, without flag bit 6, another one.
ClientKey pinned_key(uint8_t flags) {
  ClientKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x09 + i);
  if (!(flags & 64)) k[0] ^= 0x40;
  return k;
}

std::string roster_bytes() {
  auto r = storage::read_state_key(storage::keys::kPairedClients);
  return r.ok() ? *r : std::string();
}

void seed_roster(uint8_t flags) {
  kv::fuzzing::FuzzMachine::get().clear_state();
  if (!(flags & 8)) return;
  storage::PairedClient c;
  c.user_id = std::string(kPairedClient);
  c.public_key = base64_encode(pinned_key(flags));
  c.paired_at = 1;
  c.name = "Anna";
  kv::fuzzing::FuzzMachine::get().put_state_file(storage::keys::kPairedClients, storage::encode_paired_clients({c}));
}

// The stored record of the client, when one is active with exactly this key.
bool stored_active_with_key(std::string_view client_id, const ClientKey& key) {
  for (const auto& c : storage::load_paired_clients()) {
    if (c.user_id == client_id) return c.is_active() && c.public_key == base64_encode(key);
  }
  return false;
}

void check_keys(const std::optional<proto::PositionalElements>& e) {
  if (!e) return;
  for (size_t i = 0; i <= e->size(); ++i) {
    auto key = detail::client_key_at(*e, i);
    if (!key) continue;
    check(!crypto::x25519_key_is_low_order(*key));
    auto bytes = proto::value_as_bytes(*e->at(i));
    check(bytes && bytes->size() == 32 && std::equal(bytes->begin(), bytes->end(), key->begin()));
  }
}

void judge(std::span<const uint8_t> payload, uint8_t flags) {
  const bool from_relay = flags & 1;
  const bool hold_allowed = flags & 2;
  const bool armed = flags & 4;
  seed_roster(flags);
  const std::string before = roster_bytes();
  const auto e = proto::PositionalElements::read(payload);
  const auto outcome = verify_pairing_confirm(payload, host_identity(),
                                              armed ? std::optional<std::string_view>(kArmedCode) : std::nullopt,
                                              hold_allowed, from_relay);
  if (std::holds_alternative<Rejected>(outcome) || std::holds_alternative<Hold>(outcome)) {
    check(roster_bytes() == before);
  }
  if (const auto* direct = std::get_if<DirectPersisted>(&outcome)) {
    check(e && armed && e->text(2) == std::optional<std::string>(kArmedCode));
    check(direct->client_id != kHostId);
    const auto key = detail::client_key_at(*e, 1);
    check(key && stored_active_with_key(direct->client_id, *key));
    check(!direct->reply_frame.empty());
  }
  if (const auto* hold = std::get_if<Hold>(&outcome)) {
    check(from_relay && hold_allowed && e && e->text(0) == std::optional<std::string>(kHostId));
    check(!crypto::x25519_key_is_low_order(hold->confirm.client_key));
    check(!hold->confirm.agent_token || !hold->confirm.agent_token->empty());
  }
  if (const auto* relay = std::get_if<RelayPersisted>(&outcome)) {
    check(from_relay && e && e->text(0) == std::optional<std::string>(kHostId));
    const auto key = detail::client_key_at(*e, 1);
    check(key && stored_active_with_key(relay->client_id, *key));
    // Without the operator, only the key already pinned may be stored for a known client.
    if (hold_allowed) check(relay->client_id == kPairedClient && *key == pinned_key(flags));
  }
  check_keys(e);
}

void dispatch(std::span<const uint8_t> payload, uint8_t flags) {
  seed_roster(flags);
  PairingState state;
  const auto t0 = Instant(std::chrono::hours(1));
  if (flags & 4) set_armed_pairing_code(state, PairingCode{std::string(kArmedCode), t0});
  const ConfirmFlags confirm_flags{bool(flags & 16), bool(flags & 32)};
  const auto source = (flags & 1) ? session::FrameSource::relay() : session::FrameSource::lan(1);
  for (int round = 0; round < 2; ++round) {
    const std::string before = roster_bytes();
    const auto actions = dispatch_pairing_confirm(state, host_identity(), confirm_flags, source, payload,
                                                  t0 + std::chrono::seconds(round));
    bool paired = false;
    for (const auto& a : actions) {
      if (std::holds_alternative<session::action::Paired>(a.payload)) paired = true;
      if (const auto* send = std::get_if<session::action::SendFrame>(&a.payload)) check(send->route == source);
    }
    if (!paired) check(roster_bytes() == before);
    if (paired) check(!state.armed);
  }
}

void tailnet_claim(std::span<const uint8_t> payload, uint8_t flags) {
  auto claim = parse_tailnet_pairing_claim(payload, kHostId);
  if (!claim) return;
  check(claim->client_id != kHostId);
  check(!crypto::x25519_key_is_low_order(claim->client_key));

  seed_roster(flags);
  claim->route = session::FrameSource::lan(1);
  tailscale::TailscaleWhoisFacts whois;
  whois.node_stable_id = "nPeer";
  whois.login_name = "anna@example.org";
  whois.user_id = 7;
  whois.addresses = {"100.64.0.2/32"};
  whois.allowed_ips = whois.addresses;
  const tailscale::PeerEligibility peer = tailscale::classify_tailnet_peer(whois);
  tailscale::TailscaleSelfFacts self;
  self.node_stable_id = "nHost";
  self.login_name = "anna@example.org";
  self.user_id = 7;
  const std::optional<tailscale::TailnetVerifiedPairing> stored =
      (flags & 16) ? std::optional<tailscale::TailnetVerifiedPairing>({"nHost", "anna@example.org"}) : std::nullopt;

  PairingState state;
  const auto t0 = Instant(std::chrono::hours(1));
  const std::string before = roster_bytes();
  auto held = handle_tailnet_pairing_confirm(state, *claim, peer, self, t0);
  check(roster_bytes() == before);
  if (state.held) check(state.held->client_key == claim->client_key && state.held->client_id == claim->client_id);

  PairingState fresh;
  const auto actions = auto_approve_tailnet_pairing(fresh, host_identity(), *claim, peer, self, stored,
                                                    tailscale::LocalApiResult<tailscale::PeerEligibility>(peer), t0);
  for (const auto& a : actions) {
    if (!std::holds_alternative<session::action::Paired>(a.payload)) continue;
    // Paired at once only for a viewer that stated this very node and login.
    check(stored && claim->stated && claim->stated->node_stable_id == "nPeer" &&
          claim->stated->login_name == "anna@example.org");
    check(stored_active_with_key(claim->client_id, claim->client_key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> payload(data + 1, size - 1);
  judge(payload, flags);
  dispatch(payload, flags);
  tailnet_claim(payload, flags);
  return 0;
}
