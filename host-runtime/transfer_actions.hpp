// The transfer actions: clipboard text from the viewer, blob-transfer frames (files first,
// then clipboard images), file-system requests and the driver's refusals, with every reply
// sealed for the live session and sent in the handler's order. Also the millisecond clock
// of the transfer handlers, the host status text of a clipboard-image transfer and the
// file service's root lookup. Clipboard contents are never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-core/files/file_provider.hpp"
#include "host-runtime/action_executor.hpp"
#include "proto/fs_messages.hpp"

namespace kv::runtime {

// Milliseconds since the process-wide start instant, which is taken at the first call
// (on the process clock). Monotonic.
uint64_t elapsed_ms_since_start();

// "receiving image {received}/{total}", "receiving image", "sending image" or none; an
// inbound transfer wins over an outbound one.
std::optional<std::string> clipboard_image_status_text(bool outbound_active, bool inbound_active,
                                                       std::optional<std::pair<uint64_t, uint64_t>> inbound_progress);

// The first root whose id equals `id` byte for byte.
std::optional<proto::FsRoot> find_fs_root_by_id(std::vector<proto::FsRoot> roots, std::string_view id);

// Seals each message (file-system opcodes with build_fs_send, the others with
// build_blob_send) and sends it on the live route, in order; dropped without a session.
void send_queued_messages(ActionContext& context, files::QueuedMessages messages);

// ---- arms ----
void apply_clipboard_text_inbound(session::SessionAction& action, ActionContext& context);
void apply_blob_frame(session::SessionAction& action, ActionContext& context);
void apply_file_service_request(session::SessionAction& action, ActionContext& context);
void apply_file_request_refused(session::SessionAction& action, ActionContext& context);

}  // namespace kv::runtime
