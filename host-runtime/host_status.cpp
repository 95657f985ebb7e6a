/*
 * Holds the one process-wide status record and the functions that change or read it under its
 * mutex. Access goes through the guard from `lock_host_status`, which carries both the lock and
 * the pointer to the snapshot. The writers here build their values first and take the lock only to
 * move them in.
 */
#include "host-runtime/host_status.hpp"

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

std::string_view relay_state_text(uint8_t relay) {
  switch (relay) {
    case kRelayConnected: return "connected";
    case kRelayConnecting: return "connecting";
    default: return "disconnected";
  }
}

std::string_view last_error_kind_text(uint8_t kind) { return kind == 0 ? "capture" : "runtime"; }

namespace {

struct HostStatusCell {
  std::mutex mu;
  HostStatusSnapshot snapshot;
};

HostStatusCell& cell() {
  // Never destroyed: threads of the helper may still copy the status while the process exits.
  static HostStatusCell* c = new HostStatusCell;
  return *c;
}

}  // namespace

// The mutex is not recursive: a thread that still holds a guard must not call this again, nor call
// a function below that locks.
HostStatusGuard lock_host_status() {
  auto& c = cell();
  return HostStatusGuard(std::unique_lock<std::mutex>(c.mu), &c.snapshot);
}

PendingPairingStatus build_pending_pairing_record(std::string_view client_device_id, std::string_view client_name,
                                                  std::string_view sas, uint64_t expires_at_unix,
                                                  PendingPairingKind kind, std::optional<TailnetIdentity> tailnet) {
  PendingPairingStatus r;
  r.client_device_id = std::string(client_device_id);
  r.client_name = std::string(client_name);
  r.sas = std::string(sas);
  r.expires_at_unix = expires_at_unix;
  // There is no default branch: a kind not listed here would keep the record's initial values, no
  // origin and the SAS hidden.
  switch (kind) {
    case PendingPairingKind::Qr:
      r.origin = "qr";
      r.shows_sas = false;
      break;
    case PendingPairingKind::Code:
      r.origin = "code";
      r.shows_sas = true;
      break;
    case PendingPairingKind::Unstated:
      r.shows_sas = true;
      break;
    case PendingPairingKind::Tailnet:
      r.origin = "tailnet";
      r.shows_sas = false;
      break;
  }
  r.tailnet = std::move(tailnet);
  return r;
}

void surface_host_error_to_status(uint8_t kind, std::string_view message, std::optional<std::string_view> hint) {
  KV_ERROR(kHostRuntimeTarget, "host error surfaced to UI", log::field("message", message));
  // The strings are copied and the clock is read before the lock is taken, which keeps the locked
  // part to one move.
  LastError e{kind, std::string(message), hint ? std::optional<std::string>(*hint) : std::nullopt,
              unix_seconds(process_clock().wall_now())};
  auto guard = lock_host_status();
  guard->last_error = std::move(e);
}

void set_pending_update_push(std::string_view version, uint32_t countdown_s, uint64_t received_at_unix) {
  PendingUpdatePush push{std::string(version), countdown_s, received_at_unix};
  auto guard = lock_host_status();
  guard->pending_update_push = std::move(push);
}

std::optional<PendingUpdatePush> take_pending_update_push() {
  auto guard = lock_host_status();
  // Reading and clearing are one step under the lock, so of two concurrent callers only one gets
  // the push.
  return std::exchange(guard->pending_update_push, std::nullopt);
}

}  // namespace kv::runtime
