// The helper's status document: what the desktop app reads from host-status.json, kept in
// one process-wide record behind one mutex. Many parts of the runtime write pieces of it;
// the host-status publisher copies it out once a second; the pairing command pipe reads it.
// The members are in the order of the document's "status" object.
//
// Rule for every caller: take the lock only to copy values in or out. Never log, send,
// wait or take another lock while holding it, with one exception: where the virtual
// display owner's lock is needed too, that lock is taken first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-core/inventory/host_facts.hpp"
#include "host-core/pairing/pairing_round.hpp"

namespace kv::runtime {

// The log target of the run loop and its helpers.
inline constexpr std::string_view kHostRuntimeTarget = "host_runtime::host_runtime";

// The armed pairing round as the operator's panel shows it; never written to the file.
struct PairingPanel {
  std::string qr_svg;
  std::string code;
  std::optional<std::string> lan_url;
  uint64_t expires_at_unix = 0;
  std::optional<std::string> payload_json;
  friend bool operator==(const PairingPanel&, const PairingPanel&) = default;
};

// The live session; the document shows {"state":"streaming", ...} while it is present and
// {"state":"idle"} while it is absent.
struct ActiveSessionStatus {
  std::string client_name;
  std::string client_device_id;
  std::string transport;  // "relay", "lan" or "tailscale"
  uint64_t since_unix = 0;
  friend bool operator==(const ActiveSessionStatus&, const ActiveSessionStatus&) = default;
};

// One paired client as the roster was last loaded.
struct PairedClientRow {
  std::string device_id;
  std::string name;
  std::string status;  // "active", "unpair_pending", "unpaired"
  bool blocked = false;
  std::optional<std::string> nickname;
  int64_t paired_at = 0;
  std::optional<std::string> key_fingerprint;
  std::string public_key;  // standard Base64
  std::string origin;      // "qr", "code", "tailnet" or "unknown"
  friend bool operator==(const PairedClientRow&, const PairedClientRow&) = default;
};

// The relay connection state, stored as one byte.
inline constexpr uint8_t kRelayConnected = 0;
inline constexpr uint8_t kRelayConnecting = 1;
inline constexpr uint8_t kRelayDisconnected = 2;
// "connected" (0), "connecting" (1), "disconnected" (any other value).
std::string_view relay_state_text(uint8_t relay);

// The last host error surfaced for the user; a new one replaces it.
struct LastError {
  uint8_t kind = 0;  // 0 capture, anything else runtime
  std::string message;
  std::optional<std::string> hint;
  uint64_t at_unix = 0;
  friend bool operator==(const LastError&, const LastError&) = default;
};
// "capture" for kind 0, "runtime" for any other.
std::string_view last_error_kind_text(uint8_t kind);

struct DesktopTakeover {
  bool applied = false;
  std::string detail;
  uint64_t at_unix = 0;
  friend bool operator==(const DesktopTakeover&, const DesktopTakeover&) = default;
};

struct VirtualDisplayStatus {
  bool on = false;       // the operator's toggle
  bool plugged = false;  // a virtual monitor is plugged in
  std::optional<std::string> reason;  // "toggle", "headless", "viewer-added"
  std::string detail;                 // the last notice
  friend bool operator==(const VirtualDisplayStatus&, const VirtualDisplayStatus&) = default;
};

struct LastPairing {
  std::string client_device_id;
  std::string client_name;
  std::string sas;
  uint64_t at_unix = 0;
  friend bool operator==(const LastPairing&, const LastPairing&) = default;
};

struct TailnetIdentity {
  std::string node_name;
  std::string login_name;
  std::optional<bool> foreign_account;
  friend bool operator==(const TailnetIdentity&, const TailnetIdentity&) = default;
};

// A pairing confirm held for the operator.
struct PendingPairingStatus {
  std::string client_device_id;
  std::string client_name;
  std::string sas;
  uint64_t expires_at_unix = 0;
  bool shows_sas = false;
  std::optional<std::string> origin;  // "qr", "code", "tailnet"; none when unstated
  std::optional<TailnetIdentity> tailnet;
  friend bool operator==(const PendingPairingStatus&, const PendingPairingStatus&) = default;
};

// The rate controller's state as the media section shows it.
struct AbrStatus {
  uint32_t r_hat_kbps = 0;
  std::string blocked_by;
  bool actuator_failed = false;
  uint64_t at_unix = 0;
  bool host_busy = false;
  uint8_t host_busy_severity = 0;
  friend bool operator==(const AbrStatus&, const AbrStatus&) = default;
};

// Media pipeline figures of the live stream.
struct MediaStatus {
  uint32_t target_fps = 0;
  uint32_t target_bitrate_kbps = 0;
  uint32_t max_height_lines = 0;
  std::optional<uint32_t> capture_fps;
  std::optional<uint32_t> encode_fps;
  std::optional<std::string> codec;
  std::string encoder_backend;
  bool scaler_available = false;
  std::optional<AbrStatus> abr;
  friend bool operator==(const MediaStatus&, const MediaStatus&) = default;
};

// An update push waiting for the desktop app to acknowledge it.
struct PendingUpdatePush {
  std::string version;
  uint32_t countdown_s = 0;
  uint64_t received_at_unix = 0;
  friend bool operator==(const PendingUpdatePush&, const PendingUpdatePush&) = default;
};

struct HostStatusSnapshot {
  std::string device_id;
  std::optional<PairingPanel> pairing;
  std::optional<ActiveSessionStatus> session;
  std::vector<PairedClientRow> paired_clients;
  // Nothing is connected before a runtime has started; the runtime stores "connecting" at
  // its start.
  uint8_t relay = kRelayDisconnected;
  std::optional<LastError> last_error;
  // The host admits sessions from the start of the process until the operator pauses it.
  bool accepting = true;
  bool clipboard_auto_sync = false;
  bool allow_file_transfer = false;
  bool allow_controller_delete = false;
  bool fs_browsing = false;
  uint32_t fs_transfers = 0;
  std::optional<std::string> clipboard_image;
  std::optional<DesktopTakeover> desktop_takeover;
  std::optional<VirtualDisplayStatus> virtual_display;
  std::optional<LastPairing> last_pairing;
  std::optional<inventory::WakeReadiness> wake_readiness;
  std::optional<std::string> network_profile_note;
  std::optional<PendingPairingStatus> pending_pairing;
  std::optional<MediaStatus> media;
  std::optional<PendingUpdatePush> pending_update_push;
  friend bool operator==(const HostStatusSnapshot&, const HostStatusSnapshot&) = default;
};

// Exclusive access to the process-wide snapshot; the lock is released when the guard goes.
class HostStatusGuard {
 public:
  HostStatusSnapshot& operator*() const { return *snapshot_; }
  HostStatusSnapshot* operator->() const { return snapshot_; }

 private:
  friend HostStatusGuard lock_host_status();
  HostStatusGuard(std::unique_lock<std::mutex> lock, HostStatusSnapshot* snapshot)
      : lock_(std::move(lock)), snapshot_(snapshot) {}
  std::unique_lock<std::mutex> lock_;
  HostStatusSnapshot* snapshot_;
};

// Takes the one lock of the host status. Keep the guard only while copying values in or out.
HostStatusGuard lock_host_status();

// How a held pairing confirm was made (the pairing method); decides the record's origin and
// whether the panel shows the SAS.
using PendingPairingKind = pairing::PairingMethod;

// The record that the holder of a pairing confirm puts into `pending_pairing`: qr gives
// origin "qr" and no SAS shown, code "code" and the SAS, unstated no origin and the SAS,
// tailnet "tailnet" and no SAS.
PendingPairingStatus build_pending_pairing_record(std::string_view client_device_id, std::string_view client_name,
                                                  std::string_view sas, uint64_t expires_at_unix,
                                                  PendingPairingKind kind,
                                                  std::optional<TailnetIdentity> tailnet = std::nullopt);

// ERROR "host error surfaced to UI" with the message; then replaces `last_error` with this
// error stamped with the current Unix time (the process clock).
void surface_host_error_to_status(uint8_t kind, std::string_view message, std::optional<std::string_view> hint);

// Parks an update push for the desktop app, replacing one parked before.
void set_pending_update_push(std::string_view version, uint32_t countdown_s, uint64_t received_at_unix);
// Takes the parked push out (the desktop app acknowledged it); none when nothing is parked.
std::optional<PendingUpdatePush> take_pending_update_push();

}  // namespace kv::runtime
