// File and clipboard transfer as the runtime and its session actions use them.
// `FilesAndClipboard` is the seam that builds the file provider, the file service, the host
// clipboard and the clipboard-image transfers. The subsystem of this build has no files
// yet: an unavailable provider (so the file gate never opens a file service) and no file
// service; its clipboard is the Windows clipboard, with clipboard-image transfers for each
// session.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host-core/clipboard/clipboard_backend.hpp"
#include "host-core/files/file_provider.hpp"

namespace kv::files {

// The seam to the file and clipboard subsystem.
class FilesAndClipboard {
 public:
  virtual ~FilesAndClipboard() = default;
  // The host's provider over the user's home, Downloads and the operator's extra roots.
  virtual std::unique_ptr<FileProvider> create_windows_file_provider() = 0;
  // A new file service with no transfers. On success the provider moves into the service;
  // where this build has no file service the result is empty and the provider stays with
  // the caller.
  virtual std::unique_ptr<FileService> create_file_service(std::string_view session_id,
                                                           std::unique_ptr<FileProvider>& provider, FileGates gates,
                                                           uint8_t transport_class, uint8_t peer_caps) = 0;
  virtual std::unique_ptr<clipboard::ClipboardBackend> create_clipboard_backend() = 0;
  // A session's clipboard-image transfers; empty where this build has none.
  virtual std::unique_ptr<clipboard::ClipboardImageTransfers> create_clipboard_image_transfers(
      std::string_view session_id, bool images_accepted) = 0;
};

// The subsystem of a build without file transfer: an unavailable provider (code
// Unsupported) and no file service; the Windows clipboard (host-windows/clipboard/) and
// the clipboard-image transfers of each session.
std::shared_ptr<FilesAndClipboard> absent_files_and_clipboard();

// The host's subsystem: its own file provider (home, drives, the operator's extra roots)
// and the file service over the blob channel; the clipboard parts are the absent ones.
std::shared_ptr<FilesAndClipboard> host_files_and_clipboard();

// The operator's two file settings: on only when the state key allow-file-transfer,
// respectively allow-controller-delete, holds exactly "true" (surrounding white space
// trimmed); a missing or unreadable key is off.
bool load_allow_file_transfer_setting();
bool load_allow_controller_delete_setting();

}  // namespace kv::files
