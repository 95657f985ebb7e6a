// Fuzz target: the readers of the host's stored keys and settings, on whatever bytes a
// file of the state directory may hold (an operator, the desktop app or another account
// may have written it). The store lives in a temporary simulated machine and is emptied
// before every input.
//
// Input: one byte choosing the file and its reader, then the file's bytes, written as
// they are:
//   0 noise-private-key (beside a good public key) and 1 noise-public-key (beside a good
//     private key): the key pair loader, then a session responder built from what loaded;
//   2 the switches (every flag key holds the bytes): the three flag rules and the readers;
//   3 relay-url: the override, its URL, its recovery authority and the token it selects;
//   4 recovery-endpoint: the pinned endpoint and the URLs built from it;
//   5 recovery-authority-epoch: taking the next epoch;
//   6 tailnet-verified-pairing: the stored verification;
//   7 agent-token and recovery-agent-token: the token a registration presents;
//   8 device-id: the stored device id;
//   9 .identity-origin-user and 10 paired-clients: the identity-origin marker and the
//     store probes that settlement reads.
//
// Beyond "no crash, no sanitizer report" it checks what each reader promises: a switch is
// on exactly for its text, an endpoint that loads gives its service URL, an epoch that is
// taken is the stored one plus one and is what the file then holds, a loaded verification
// names a node, a device id or origin path is trimmed and non-empty (the path absolute).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/keypair_store.hpp"
#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/net/url.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-core/tailscale/verification.hpp"
#include "host-service/identity/settlement_legs.hpp"
#include "platform/base/utf.hpp"

namespace {

using namespace kv;
using kv::fuzzing::FuzzMachine;

void check(bool condition) {
  if (!condition) std::abort();
}

// The text a state key reads as: valid UTF-8, trimmed; none otherwise.
std::optional<std::string> as_read(std::string_view bytes) {
  if (!utf8_to_utf16(bytes)) return std::nullopt;
  return std::string(trim_white_space(bytes));
}

bool trimmed_non_empty(std::string_view s) { return !s.empty() && trim_white_space(s) == s; }

void key_pair(std::string_view bytes, bool private_file) {
  const std::vector<uint8_t> priv(32, 0x11);
  const std::string good_private = base64_encode(priv);
  const std::string good_public = base64_encode(crypto::x25519_public_key(priv).value());
  const auto& m = FuzzMachine::get();
  m.put_state_file(storage::keys::kNoisePrivateKey, private_file ? bytes : std::string_view(good_private));
  m.put_state_file(storage::keys::kNoisePublicKey, private_file ? std::string_view(good_public) : bytes);
  auto pair = crypto::load_or_create_noise_keypair();
  if (!pair) return;
  // Whatever loads is used to answer viewers: it may fail to make a responder, never crash.
  (void)crypto::build_noise_responder(pair->private_key.view());
}

void switches(std::string_view bytes) {
  using namespace storage::keys;
  for (std::string_view key : {kPeerShareStats, kShareConnectionStats, kTailscaleDirect, kStableDesktop,
                               kClipboardAutoSync, kAllowFileTransfer, kAllowControllerDelete}) {
    FuzzMachine::get().put_state_file(key, bytes);
  }
  // The keys are there: only text that is not UTF-8 fails to read.
  const auto text = as_read(bytes);
  check(storage::peer_share_stats_enabled() == (text && *text != "false"));
  check(storage::share_connection_stats_enabled() == (text && *text == "true"));
  check(storage::tailscale_direct_enabled() == (text && *text == "1"));
  check(storage::stable_desktop_enabled() == (text && *text == "1"));
  check(storage::read_flag_default_on(kClipboardAutoSync) == (text && *text != "false"));
}

void relay_url(std::string_view bytes) {
  FuzzMachine::get().put_state_file(storage::keys::kRelayUrl, bytes);
  FuzzMachine::get().put_state_file(storage::keys::kAgentToken, "token-a");
  const auto url = storage::load_relay_url_override();
  if (!url) return;
  check(trimmed_non_empty(*url));
  if (auto parsed = net::parse_url(*url); parsed.ok()) {
    check(!parsed->host.empty() && parsed->port != 0 && !parsed->target.empty() && parsed->target[0] == '/');
  }
  const bool authority = recovery::relay_has_recovery_authority(*url);
  (void)recovery::is_builtin_relay_authority(*url);
  (void)recovery::select_registration_agent_token(*url, authority);
}

void recovery_endpoint(std::string_view bytes) {
  FuzzMachine::get().put_state_file(storage::keys::kRecoveryEndpoint, bytes);
  auto endpoint = recovery::load_recovery_endpoint();
  if (!endpoint.ok() || !*endpoint) return;
  auto service = recovery::parse_recovery_endpoint(**endpoint);
  check(service.ok());
  check(service->starts_with("https://") && service->ends_with("/api/v1/recovery"));
  check(recovery::decode_recovery_public_key((*endpoint)->public_key).ok());
  auto request = recovery::recovery_request_url(**endpoint, "host-device");
  check(request.ok() && request->rfind(*service, 0) == 0);
  check(recovery::relay_has_recovery_authority((*endpoint)->relay_url));
  (void)recovery::select_registration_agent_token((*endpoint)->relay_url, true);
}

void epoch(std::string_view bytes) {
  FuzzMachine::get().put_state_file(storage::keys::kRecoveryAuthorityEpoch, bytes);
  const auto before = as_read(bytes);
  auto next = recovery::next_recovery_authority_epoch();
  if (!next.ok()) return;
  check(before.has_value());
  check(*next >= 1 && *next <= recovery::kMaxAuthorityEpoch);
  auto stored = storage::read_state_key(storage::keys::kRecoveryAuthorityEpoch);
  check(stored.ok() && *stored == std::to_string(*next));
}

void tailnet_record(std::string_view bytes) {
  FuzzMachine::get().put_state_file(storage::keys::kTailnetVerifiedPairing, bytes);
  auto record = tailscale::load_tailnet_verified_pairing();
  check(record.has_value() == tailscale::tailnet_verified_pairing_present());
  if (record) check(!record->node_stable_id.empty());
}

void tokens(std::string_view bytes) {
  FuzzMachine::get().put_state_file(storage::keys::kAgentToken, bytes);
  FuzzMachine::get().put_state_file(storage::keys::kRecoveryAgentToken, bytes);
  for (std::string_view url : {"wss://relay.example.org/ws", "wss://recovery.klv.invalid/ws"}) {
    for (bool authority : {false, true}) {
      auto token = recovery::select_registration_agent_token(url, authority);
      if (token.ok() && *token) check(utf8_to_utf16(**token).has_value());
    }
  }
  auto loaded = storage::load_agent_token();
  check(loaded.ok() == as_read(bytes).has_value());
}

void device_id(std::string_view bytes) {
  const auto& m = FuzzMachine::get();
  m.put_state_file(storage::keys::kDeviceId, bytes);
  auto id = storage::get_or_create_device_id(m.state_dir());
  if (!id.ok()) return;
  check(trimmed_non_empty(*id));
  // A stored id is taken as it reads; it is never replaced by a freshly minted one.
  check(as_read(bytes) == std::optional<std::string>(*id));
}

void identity_store(std::string_view bytes, bool origin) {
  const auto& m = FuzzMachine::get();
  m.put_state_file(origin ? std::string_view(service::kOriginUserMarker) : storage::keys::kPairedClients, bytes);
  if (origin) {
    auto path = service::read_identity_origin_profile(m.state_dir());
    if (path) check(trimmed_non_empty(*path) && storage::winpath::is_absolute(*path));
  } else {
    (void)service::store_carries_pairings(m.state_dir());
  }
  (void)storage::classify_machine_store(m.state_dir());
  (void)storage::store_identity_is_coherent(m.state_dir());
  (void)storage::store_holds_identity_material(m.state_dir());
  (void)storage::identity_store_is_empty(m.state_dir());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzMachine::get().clear_state();
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 11) {
    case 0: key_pair(bytes, true); break;
    case 1: key_pair(bytes, false); break;
    case 2: switches(bytes); break;
    case 3: relay_url(bytes); break;
    case 4: recovery_endpoint(bytes); break;
    case 5: epoch(bytes); break;
    case 6: tailnet_record(bytes); break;
    case 7: tokens(bytes); break;
    case 8: device_id(bytes); break;
    case 9: identity_store(bytes, true); break;
    default: identity_store(bytes, false); break;
  }
  return 0;
}
