/*
 * Takes a pairing from a fresh code to what the operator and the relay see of it. Arming builds
 * the code, QR payload and picture, then hands the code to the driver and the relay and fills the
 * status panel; retiring empties that panel once the driver holds no usable code. The handlers
 * that follow a pairing derive the SAS from the two public keys and write it into the host status.
 * That status is the shared state: it is reached through lock_host_status(), and values are
 * prepared before the lock is taken. The roster functions turn stored records into status rows or
 * relay frames.
 */
#include "host-runtime/pairing_actions.hpp"

#include <cstdio>
#include <limits>

#include "core/crypto/keypair_store.hpp"
#include "core/crypto/noise.hpp"
#include "core/crypto/pairing_sas.hpp"
#include "core/encoding/base64.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/settings.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/pairing/qr_svg.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kPairingActionsTarget = kSessionActionsTarget;
using session::SessionAction;
namespace act = session::action;

std::string_view method_text(uint8_t method) {
  return pairing::pairing_method_text(static_cast<pairing::PairingMethod>(method));
}

// The 32 bytes of a standard-Base64 key text, or none.
std::optional<std::vector<uint8_t>> decode_key(std::string_view text) {
  // The usability check comes before the decoder, so malformed roster text ends as none and the
  // caller can skip that record.
  if (!storage::is_usable_public_key(text)) return std::nullopt;
  return base64_decode(text);
}

// The host's static public key, or none when the key pair cannot be read.
std::optional<std::vector<uint8_t>> host_public_key() {
  auto pair = crypto::load_or_create_noise_keypair();
  if (!pair) return std::nullopt;
  std::vector<uint8_t> key(pair->public_key.begin(), pair->public_key.end());
  // Callers pass this key straight to the SAS derivation, so a key of another length is treated
  // like an unreadable pair.
  if (key.size() != 32) return std::nullopt;
  return key;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing a with max - b cannot overflow, unlike testing the sum. With b = 300, a = max - 299
  // is pinned to max, while a = max - 300 still takes the plain sum.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

log::Field optional_field(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return log::display(name, "None");
  return log::field(name, *text);
}

std::string pairing_code_ref(std::string_view code) {
  const auto digest =
      crypto::sha256({crypto::ByteView(reinterpret_cast<const uint8_t*>(code.data()), code.size())});
  // Eight digits and the terminating zero fill the nine bytes. The zero padding keeps the width
  // fixed: digest bytes 0a 1b 2c 3d give "0a1b2c3d".
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return out;
}

Result<pairing::PairingCode> arm_pairing_round(session::SessionDriver& driver, const PairingRoundInputs& inputs,
                                               transport::RelayHandle* relay, const SessionServices* services) {
  const HostIdentity& identity = driver.identity;
  Clock& clock = services_clock(services);
  // The code takes monotonic time, the clock that session_tick also hands to the expiry check. The
  // panel's expiry further down is wall time instead.
  pairing::PairingCode code = pairing::new_pairing_code(clock.mono_now());

  pairing::PairingQrAddresses addresses;
  addresses.lan_url = inputs.lan_url;
  addresses.relay_url = inputs.relay_url;
  addresses.mac = host_facts(services).format_primary_adapter_mac();
  // The tailnet URLs are built from the LAN port, so without a port, or with the setting off, both
  // tailnet fields keep their defaults. A lookup supplied by the services takes precedence over
  // the transport's own.
  if (storage::tailscale_direct_enabled() && inputs.lan_port) {
    transport::TailnetUrls urls = services && services->tailnet_urls ? services->tailnet_urls(*inputs.lan_port)
                                                                      : transport::advertised_tailnet_urls(*inputs.lan_port);
    addresses.tailnet_url = std::move(urls.ipv4);
    addresses.tailnet_url_v6 = std::move(urls.ipv6);
  }
  std::string payload = pairing::encode_pairing_qr_payload(identity, code.code, addresses);
  // Rendering can fail and returns from here. It stays ahead of the driver, relay and panel steps,
  // so a failed call leaves the state of an earlier round as it was.
  KV_TRY_ASSIGN(std::string svg, pairing::render_qr_svg(payload));

  pairing::set_armed_pairing_code(driver.pairing, code);
  // The pointer may be null and the handle behind it may be empty; in both cases the round is
  // still armed for direct connections.
  if (relay && *relay) {
    transport::relay_send_frame(*relay, proto::encode_pairing_offer(identity.device_id, identity.host_name,
                                                                    identity.platform, identity.public_key, code.code));
  }
  {
    // The inner block releases the status lock before the log call. The picture and payload are
    // moved, as this is their last use.
    auto status = lock_host_status();
    status->pairing = PairingPanel{std::move(svg), code.code, inputs.lan_url,
                                   saturating_add(unix_seconds(clock.wall_now()), 300), std::move(payload)};
  }
  KV_INFO(kPairingActionsTarget, "pairing armed", log::field("code_ref", pairing_code_ref(code.code)),
          optional_field("lan_url", inputs.lan_url));
  return code;
}

bool retire_dead_pairing_round(const session::SessionDriver& driver, std::optional<pairing::PairingCode>& round,
                               pairing::Instant now) {
  // The driver's code decides; the panel and the caller's round merely follow it.
  if (pairing::usable_pairing_code(driver.pairing, now)) return false;
  bool shown = false;
  {
    auto status = lock_host_status();
    // Read under the same lock as the reset, so the result tells whether this call removed
    // something. A repeated call finds nothing left, logs nothing and returns false.
    shown = status->pairing.has_value();
    status->pairing.reset();
  }
  const bool had_round = round.has_value();
  round.reset();
  if (shown || had_round) KV_INFO(kPairingActionsTarget, "pairing round closed — the code can no longer be used");
  return shown || had_round;
}

std::vector<PairedClientRow> paired_client_status_rows(std::vector<storage::PairedClient> roster) {
  std::vector<PairedClientRow> rows;
  rows.reserve(roster.size());
  for (storage::PairedClient& c : roster) {
    PairedClientRow row;
    row.device_id = std::move(c.user_id);
    row.name = std::move(c.name);
    row.status = std::move(c.status);
    row.blocked = c.blocked;
    row.nickname = std::move(c.nickname);
    row.paired_at = c.paired_at;
    // The fingerprint has to be computed before the next line moves the key text out of the
    // record.
    row.key_fingerprint = storage::public_key_fingerprint(c.public_key);
    row.public_key = std::move(c.public_key);
    row.origin = std::string(storage::pairing_origin_text(c.origin));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::vector<uint8_t>> relay_roster_entries(std::string_view host_device_id,
                                                       std::vector<storage::PairedClient> roster) {
  std::vector<std::vector<uint8_t>> frames;
  for (const storage::PairedClient& c : roster) {
    // A skipped record does not stop the others. Given one blocked record with another status, one
    // active record with an undecodable key and one good active record, a single frame results.
    if (c.status != "active") continue;
    auto key = decode_key(c.public_key);
    if (!key) continue;
    frames.push_back(proto::encode_op21_message(host_device_id, c.user_id, *key, c.name));
  }
  return frames;
}

void reconcile_roster_with_relay(transport::RelayHandle& relay, std::optional<std::string_view> host_device_id) {
  std::string host_id;
  if (host_device_id) {
    host_id = std::string(*host_device_id);
  } else if (auto loaded = storage::load_or_create_device_id()) {
    host_id = std::move(*loaded);
  }
  for (auto& frame : relay_roster_entries(host_id, storage::load_paired_clients())) {
    transport::relay_send_frame(relay, std::move(frame));
  }
}

void apply_agent_token_saved(SessionAction&, ActionContext& context) {
  KV_INFO(kPairingActionsTarget, "agent JWT saved — re-registering + reconciling roster");
  if (!context.relay || !*context.relay) return;
  transport::relay_request_reregister(*context.relay);
  // The identity of the running services is preferred; left empty, it makes the reconcile step
  // fall back to the stored device id.
  std::optional<std::string_view> device_id;
  if (context.services && context.services->identity) device_id = context.services->identity->device_id;
  reconcile_roster_with_relay(*context.relay, device_id);
}

// Looks up the stored record by client id, first match wins, and derives the SAS from the host key
// and the stored client key. A missing record, an unreadable host key or an undecodable client key
// leaves the SAS empty and ends in a log line without a status change.
void apply_paired(SessionAction& action, ActionContext& context) {
  const auto& paired = action.as<act::Paired>();
  std::optional<storage::PairedClient> record;
  for (auto& c : storage::load_paired_clients()) {
    if (c.user_id == paired.client_id) {
      record = std::move(c);
      break;
    }
  }
  std::optional<std::string> sas;
  if (record) {
    auto host_key = host_public_key();
    auto client_key = decode_key(record->public_key);
    if (host_key && client_key) sas = crypto::pairing_sas_code(*host_key, *client_key);
  }
  const std::string_view path = paired.via_relay ? "relay" : "direct";
  // A repair is logged as "repair" whatever method it carries.
  const std::string_view mode = paired.repair ? std::string_view("repair") : method_text(paired.method);
  if (!sas) {
    KV_INFO(kPairingActionsTarget, "paired (no SAS: client key unreadable)", log::field("client_device_id", paired.client_id),
            log::field("path", path), log::field("mode", mode));
    return;
  }
  KV_INFO(kPairingActionsTarget, "[KL-HOST] paired — host-side SAS", log::field("client_device_id", paired.client_id),
          log::field("sas", *sas), log::field("path", path), log::field("mode", mode));
  if (paired.method == 1 || paired.method == 2) {
    const uint64_t now = unix_seconds(services_clock(context.services).wall_now());
    auto status = lock_host_status();
    // Reading record->name is valid here because the SAS is set just when a record was found, and
    // an empty SAS has already returned.
    status->last_pairing = LastPairing{paired.client_id, record->name, *sas, now};
  } else {
    KV_INFO(kPairingActionsTarget, "[KL-HOST] QR pairing — SAS card suppressed (client pinned the host key from the QR)",
            log::field("client_device_id", paired.client_id), log::field("path", path));
  }
}

void apply_pairing_confirm_held(SessionAction& action, ActionContext& context) {
  const auto& held = action.as<act::PairingConfirmHeld>();
  if (!held.confirm) return;
  const pairing::HeldPairingConfirm& confirm = *held.confirm;
  auto host_key = host_public_key();
  // Without the host key there is no SAS for the operator to compare, so no pending entry is
  // shown.
  if (!host_key) {
    KV_WARN(kPairingActionsTarget, "held pairing confirm: host key unreadable — discarded",
            log::field("client_device_id", confirm.client_id));
    return;
  }
  // The client is unknown, so its key comes from the confirm itself and not from the roster as in
  // apply_paired.
  const std::string sas = crypto::pairing_sas_code(*host_key, confirm.client_key);
  const uint8_t method = static_cast<uint8_t>(confirm.method);
  const bool shows_sas = method == 1 || method == 2;
  KV_INFO(kPairingActionsTarget, "[KL-HOST] unknown client's pairing confirm HELD for the operator",
          log::field("client_device_id", confirm.client_id), log::field("sas", sas),
          log::field("mode", method_text(method)), log::field("shows_sas", shows_sas));
  std::optional<TailnetIdentity> tailnet;
  if (confirm.tailnet_peer) {
    tailnet = TailnetIdentity{confirm.tailnet_peer->short_host_name, confirm.tailnet_peer->login_name,
                              confirm.tailnet_peer->foreign_account};
  }
  // Built before the lock is taken. The expiry is wall time plus 300 seconds, so a confirm held at
  // 1000 carries 1300.
  PendingPairingStatus pending = build_pending_pairing_record(
      confirm.client_id, confirm.name, sas, saturating_add(unix_seconds(services_clock(context.services).wall_now()), 300),
      confirm.method, std::move(tailnet));
  auto status = lock_host_status();
  // A newer held confirm replaces the one shown before.
  status->pending_pairing = std::move(pending);
}

// Records that the claim arrived unresolved and changes no state. A missing claim is logged with
// an empty client id.
void apply_tailnet_verify_unresolved(SessionAction& action, ActionContext&) {
  const auto& claim = action.as<act::TailnetVerifyUnresolved>().claim;
  KV_ERROR(kPairingActionsTarget,
           "[KL-HOST] a tailnet verification request reached apply_actions unresolved — the pairing falls through "
           "to the code ceremony",
           log::field("client_device_id", claim ? claim->client_id : std::string()));
}

void apply_refresh_roster_status(SessionAction&, ActionContext&) {
  // The rows are built before locking, so the status lock covers just the move.
  auto rows = build_roster_status_rows();
  auto status = lock_host_status();
  status->paired_clients = std::move(rows);
}

}  // namespace kv::runtime
