// The file gate: from the operator's settings and the desktop's state, whether the file
// service exists and which blob capabilities the host advertises. The run loop owns the
// provider and the service; the gate moves the provider into a new service when all three
// gates are open and takes it back when the service is dropped.
//
//   interactive user = not locked and (the provider is the helper's wrapper, or capture
//                      does not run in a worker)
//   blob_caps        = base | 0x0E | 0x10 (can create) | 0x20 (can delete, with the
//                      allow-controller-delete setting), when the allow-file-transfer
//                      setting, interactive user and provider available all hold;
//                      the base (clipboard image, 0x01) alone otherwise
//
// For the gate a lock state that cannot be read counts as locked: a failed query never
// opens the files to a viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host-core/session/session_driver.hpp"
#include "host-windows/files_clipboard.hpp"

namespace kv::runtime {

inline constexpr uint8_t kBlobCapClipboardImage = 0x01;
inline constexpr uint8_t kBlobCapFiles = 0x0E;  // browsing and transfer, always together
inline constexpr uint8_t kBlobCapCreate = 0x10;
inline constexpr uint8_t kBlobCapDelete = 0x20;

// The loop's gate inputs, in this order.
struct FileGateWord {
  bool service_host = false;      // capture runs in a worker (an external video source)
  bool wrapped_provider = false;  // the helper's file-pipe factory wrapped the provider
  uint8_t blob_base = 0;          // 1 while the clipboard-image capability is on
};

// The gate's inputs and the loop's file slots, filled once at start-up.
struct FileGateSlots {
  FileGateWord word;
  // Builds a file service; null: none is ever built.
  files::FilesAndClipboard* files = nullptr;
  std::unique_ptr<files::FileProvider>* provider = nullptr;
  std::unique_ptr<files::FileService>* service = nullptr;
  // The executor's view of the service, kept equal to the slot.
  files::FileService** executor_view = nullptr;
  // The console session's lock state (displays::kSession*); empty: unreadable.
  std::function<uint8_t()> lock_state;
  // Whether the last query could not be read (logged once per change).
  bool lock_unreadable = false;
};

// What a rebuild answers: the three gates.
struct FileGateOutcome {
  bool allow = false;
  bool interactive_user = false;
  bool available = false;
  bool fs_browse() const { return allow && interactive_user && available; }
};

// A gate change applied during a session: the gates and the re-advertised capabilities.
struct FileGateChange {
  FileGateOutcome gate;
  std::optional<session::RoutedFrame> capabilities;
};

bool file_service_exists(const FileGateSlots& gate);

// The desktop lock state as the gate reads it: locked, or unreadable (which counts as
// locked; a WARN when it turns unreadable, an INFO when it can be read again).
bool desktop_locked_for_file_gate(FileGateSlots& gate);

// Stores `allow` as the allow-file-transfer setting, drops the file service (its transfers
// end with "session ended" and its provider comes back), asks the provider, writes the
// driver's three gates and capability bits, and builds a new service when all three gates
// are open. The new service allows deletes only with the allow-controller-delete setting.
FileGateOutcome rebuild_file_service(bool allow, session::SessionDriver& driver, FileGateSlots& gate,
                                     bool desktop_locked);

// Whether the gate must be derived again: the setting differs from the applied gate 1, or
// the interactive-user gate would flip with `desktop_locked`.
bool file_gate_change_due(const FileGateSlots& gate, const session::SessionDriver& driver, bool desktop_locked);

// During an established session and only when a change is due: rebuilds, restarts the new
// service for the live session and re-advertises the capabilities. None otherwise.
std::optional<FileGateChange> rederive_file_gate_live(session::SessionDriver& driver, FileGateSlots& gate,
                                                      bool desktop_locked, uint8_t transport_class);

// The operator's allow-file-transfer toggle, after its setting was stored.
FileGateChange apply_allow_file_transfer(bool enabled, session::SessionDriver& driver, FileGateSlots& gate,
                                         bool desktop_locked, uint8_t transport_class);

// The gate check before a session request (first byte 4 or 5) reaches the driver.
void rederive_file_gate_for_session_request(session::SessionDriver& driver, FileGateSlots& gate,
                                            uint8_t transport_class);

}  // namespace kv::runtime
