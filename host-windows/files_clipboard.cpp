/*
 * Reads the operator's two file settings and supplies two implementations of the files and
 * clipboard seam, one that refuses files and one that serves them. Each factory at the end returns
 * a new shared object, seen only through the interface. The implementation with files holds an
 * instance of the other and forwards both clipboard calls to it, so the clipboard parts are
 * written once. A caller first makes a provider and then offers it for a file service.
 */
#include "host-windows/files_clipboard.hpp"

#include "core/storage/settings.hpp"
#include "host-core/files/file_service.hpp"
#include "host-windows/clipboard/blob_clipboard.hpp"
#include "host-windows/clipboard/windows_clipboard.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/base/clock.hpp"
#include "core/storage/state_store.hpp"

namespace kv::files {

bool load_allow_file_transfer_setting() {
  return storage::flag_is_true(storage::read_state_key(storage::keys::kAllowFileTransfer));
}

bool load_allow_controller_delete_setting() {
  return storage::flag_is_true(storage::read_state_key(storage::keys::kAllowControllerDelete));
}

namespace {

// No file access; the Windows clipboard and its image transfers.
class AbsentFilesAndClipboard final : public FilesAndClipboard {
 public:
  std::unique_ptr<FileProvider> create_windows_file_provider() override {
    return std::make_unique<UnavailableFileProvider>(FileError::Unsupported);
  }
  // The provider is not touched, so the caller still owns it after the empty result.
  std::unique_ptr<FileService> create_file_service(std::string_view, std::unique_ptr<FileProvider>&, FileGates,
                                                   uint8_t, uint8_t) override {
    return nullptr;
  }
  std::unique_ptr<clipboard::ClipboardBackend> create_clipboard_backend() override {
    return std::make_unique<clipboard::WindowsClipboard>(process_clock());
  }
  std::unique_ptr<clipboard::ClipboardImageTransfers> create_clipboard_image_transfers(std::string_view session_id,
                                                                                       bool images_accepted) override {
    // The session id is copied into a string first, so the transfers do not lean on the caller's
    // buffer.
    return std::make_unique<clipboard::BlobClipboardTransfers>(std::string(session_id), images_accepted);
  }
};

// The host's files (its own provider and the blob-channel file service) beside the
// Windows clipboard and its image transfers.
class HostFilesAndClipboard final : public FilesAndClipboard {
 public:
  std::unique_ptr<FileProvider> create_windows_file_provider() override {
    // The `files::` qualifier is needed: the bare name would find this member function first and
    // call itself without end.
    return files::create_windows_file_provider();
  }
  std::unique_ptr<FileService> create_file_service(std::string_view session_id, std::unique_ptr<FileProvider>& provider,
                                                   FileGates gates, uint8_t transport_class,
                                                   uint8_t peer_caps) override {
    // Without a provider the result is empty and nothing has been moved.
    if (!provider) return nullptr;
    // `provider` is the caller's own pointer, passed by reference, so this move gives up the
    // caller's ownership.
    return make_file_service(session_id, std::move(provider), gates, transport_class, peer_caps);
  }
  std::unique_ptr<clipboard::ClipboardBackend> create_clipboard_backend() override {
    return clipboard_.create_clipboard_backend();
  }
  std::unique_ptr<clipboard::ClipboardImageTransfers> create_clipboard_image_transfers(std::string_view session_id,
                                                                                       bool images_accepted) override {
    return clipboard_.create_clipboard_image_transfers(session_id, images_accepted);
  }

 private:
  // It has no fields of its own, and each clipboard call through it builds a new object for the
  // caller.
  AbsentFilesAndClipboard clipboard_;
};

}  // namespace

std::shared_ptr<FilesAndClipboard> absent_files_and_clipboard() { return std::make_shared<AbsentFilesAndClipboard>(); }

std::shared_ptr<FilesAndClipboard> host_files_and_clipboard() { return std::make_shared<HostFilesAndClipboard>(); }

}  // namespace kv::files
