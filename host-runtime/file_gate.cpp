/*
 * Decides whether a file service exists and keeps the driver's gates, the capability bits and the
 * executor's pointer in step with that decision. rebuild_file_service is the one place that drops
 * or builds a service; the other entry points test whether a change is due and then call it. The
 * gates stored in the driver record what was last applied, and file_gate_change_due compares the
 * present setting and lock state with them. The provider sits either in its slot or inside the
 * service, and an unavailable one fills the slot while the service holds the real one.
 */
#include "host-runtime/file_gate.hpp"

#include "host-core/session/encrypted_frames.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kFileGateTarget = kHostRuntimeTarget;

// Null when the slot pointer is missing or the slot is empty, so callers need only one test.
files::FileService* live_service(const FileGateSlots& gate) {
  return gate.service && *gate.service ? gate.service->get() : nullptr;
}

// Must follow every change of the service slot, since the executor's raw pointer does not track
// the unique_ptr by itself.
void publish_service(FileGateSlots& gate) {
  if (gate.executor_view) *gate.executor_view = live_service(gate);
}

uint8_t live_peer_caps(const session::SessionDriver& driver) {
  return driver.live && driver.live->established() ? driver.live->peer.file_caps : 0;
}

bool session_established(const session::SessionDriver& driver) {
  return driver.live && driver.live->established();
}

}  // namespace

bool file_service_exists(const FileGateSlots& gate) { return live_service(gate) != nullptr; }

bool desktop_locked_for_file_gate(FileGateSlots& gate) {
  // Without a query function the state counts as a failed query, and so as locked.
  const uint8_t state = gate.lock_state ? gate.lock_state() : displays::kSessionLockQueryFailed;
  const bool unreadable = state != displays::kSessionUnlocked && state != displays::kSessionLocked;
  // Logs only when readability flips. The flag starts false, so a first failed query warns at once
  // and repeated failures stay silent.
  if (unreadable != gate.lock_unreadable) {
    gate.lock_unreadable = unreadable;
    if (unreadable) {
      KV_WARN(kFileGateTarget, "[KL-HOST-FS] desktop lock state unreadable — the file gate counts the desktop as locked",
              log::field("state", state));
    } else {
      KV_INFO(kFileGateTarget, "[KL-HOST-FS] desktop lock state readable again", log::field("locked", state == displays::kSessionLocked));
    }
  }
  return state != displays::kSessionUnlocked;
}

FileGateOutcome rebuild_file_service(bool allow, session::SessionDriver& driver, FileGateSlots& gate,
                                     bool desktop_locked) {
  set_allow_file_transfer(allow);

  // The old service ends its transfers and gives its provider back.
  if (gate.service && *gate.service) {
    // The slot is emptied and the null published before drop runs, so the executor's view no
    // longer points at a service that is ending.
    std::unique_ptr<files::FileService> old = std::move(*gate.service);
    publish_service(gate);
    std::unique_ptr<files::FileProvider> back = old->drop();
    if (gate.provider) {
      *gate.provider = back ? std::move(back)
                            : std::make_unique<files::UnavailableFileProvider>(proto::FsErrorCode::NoInteractiveUser);
    }
  }

  // Asked only after the old service has returned its provider; before that the slot would hold
  // the unavailable one and the third gate would read as closed.
  files::FileProvider* provider = gate.provider ? gate.provider->get() : nullptr;
  const bool available = provider && provider->is_available();
  const bool can_create = provider && provider->can_create();
  const bool can_delete = provider && provider->can_delete();
  // With capture in a worker and no wrapped provider this is false even on an unlocked desktop.
  const bool interactive = !desktop_locked && (gate.word.wrapped_provider || !gate.word.service_host);

  driver.file_gate.gate1 = allow;
  driver.file_gate.gate2 = interactive;
  driver.file_gate.gate3 = available;

  // Starts from the base bits and gains file bits only once a service was really created, so a
  // failed creation advertises no file access.
  uint8_t caps = gate.word.blob_base;
  if (allow && interactive && available && gate.files && gate.service) {
    const bool deletes = can_delete && allow_controller_delete();
    auto service = gate.files->create_file_service(session::active_session_id(driver).value_or(std::string()),
                                                   *gate.provider, files::FileGates{1, 1, 1}, 0,
                                                   live_peer_caps(driver));
    if (service) {
      // The controller may delete only while the operator allows it.
      service->set_controller_delete_allowed(deletes);
      *gate.service = std::move(service);
      *gate.provider = std::make_unique<files::UnavailableFileProvider>(proto::FsErrorCode::NoInteractiveUser);
      // With a base of 1, creating and deleting give 0x01 | 0x0E | 0x10 | 0x20 = 0x3F; with
      // neither, the result is 0x0F.
      caps = static_cast<uint8_t>(caps | kBlobCapFiles | (can_create ? kBlobCapCreate : 0) |
                                  (deletes ? kBlobCapDelete : 0));
    }
  }
  driver.file_gate.capability_bits = caps;
  publish_service(gate);
  return {allow, interactive, available};
}

bool file_gate_change_due(const FileGateSlots& gate, const session::SessionDriver& driver, bool desktop_locked) {
  if (allow_file_transfer() != driver.file_gate.gate1) return true;
  // Here the second gate stays false whatever the lock state. Without this test an unlocked
  // desktop would compare false with false and ask for a rebuild on every check.
  const bool never_interactive = gate.word.service_host && !gate.word.wrapped_provider;
  // The applied gate should be the opposite of the lock state, so equal values mean it is stale:
  // an open gate with a locked desktop, or a closed gate with an unlocked one.
  return !never_interactive && driver.file_gate.gate2 == desktop_locked;
}

std::optional<FileGateChange> rederive_file_gate_live(session::SessionDriver& driver, FileGateSlots& gate,
                                                      bool desktop_locked, uint8_t transport_class) {
  if (!session_established(driver) || !file_gate_change_due(gate, driver, desktop_locked)) return std::nullopt;
  FileGateChange change;
  change.gate = rebuild_file_service(allow_file_transfer(), driver, gate, desktop_locked);
  // A rebuilt service has to be tied to the running session before the new capabilities go out.
  // Nothing is reset when the gates left no service.
  if (auto id = session::active_session_id(driver); id && live_service(gate)) {
    live_service(gate)->reset_for_session(*id, transport_class, live_peer_caps(driver));
  }
  change.capabilities = session::route_host_capabilities_to_session(driver);
  return change;
}

FileGateChange apply_allow_file_transfer(bool enabled, session::SessionDriver& driver, FileGateSlots& gate,
                                         bool desktop_locked, uint8_t transport_class) {
  // Stored first, because the due check below compares the stored setting with the applied gate.
  set_allow_file_transfer(enabled);
  if (auto change = rederive_file_gate_live(driver, gate, desktop_locked, transport_class)) return std::move(*change);
  FileGateChange out;
  // Without an established session the rebuild runs even if no gate changed, and no capabilities
  // are returned. In an established session with nothing due, the gates already applied are
  // reported.
  if (!session_established(driver)) {
    out.gate = rebuild_file_service(enabled, driver, gate, desktop_locked);
    if (auto* service = live_service(gate)) service->adopt_transport_class(transport_class);
  } else {
    out.gate = {driver.file_gate.gate1, driver.file_gate.gate2, driver.file_gate.gate3};
  }
  return out;
}

void rederive_file_gate_for_session_request(session::SessionDriver& driver, FileGateSlots& gate,
                                            uint8_t transport_class) {
  const bool locked = desktop_locked_for_file_gate(gate);
  if (!file_gate_change_due(gate, driver, locked)) return;
  const FileGateOutcome outcome = rebuild_file_service(allow_file_transfer(), driver, gate, locked);
  // The session does not exist yet, so the service takes only the transport class here and no
  // session reset.
  if (auto* service = live_service(gate)) service->adopt_transport_class(transport_class);
  KV_INFO(kFileGateTarget,
          "[KL-HOST-FS] file gate re-derived for a new session — desktop lock state changed since it was last "
          "applied",
          log::field("desktop_state", locked), log::field("interactive_user", outcome.interactive_user),
          log::field("fs_browse", outcome.fs_browse()),
          log::field("blob_caps", static_cast<uint64_t>(driver.file_gate.capability_bits)),
          log::field("file_service", file_service_exists(gate)));
}

}  // namespace kv::runtime
