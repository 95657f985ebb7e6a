/*
 * Stores one yes-or-no fact on disk and reads it back. Writing goes through a staged file and a
 * rename; reading scans the lines for the positive text and treats all other valid text as false.
 */
#include "host-windows/topology/preswap_record.hpp"

#include <string>

#include "core/storage/win_path.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::topology {

Status write_preswap_record(std::string_view path, bool was_extended) {
  if (const auto parent = storage::winpath::parent(path); parent && !parent->empty())
    KV_TRY(win::create_directory_all(*parent));
  // A record written in place and cut short would read as "not extended"; the rename
  // makes the new record appear whole or not at all.
  const std::string staged = std::string(path) + ".tmp";
  if (auto written = win::write_file(staged, was_extended ? kRecordExtended : kRecordNotExtended, true); !written) {
    (void)win::delete_file(staged);
    return written;
  }
  // Until this rename succeeds an earlier record stays in place. Write-through makes the call
  // return only after the move has reached the disk.
  if (auto moved = win::move_file(staged, path, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
      !moved) {
    (void)win::delete_file(staged);
    return moved;
  }
  return ok();
}

std::optional<bool> read_preswap_record(std::string_view path) {
  auto bytes = win::read_file(path);
  if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
  std::string_view rest = *bytes;
  bool extended = false;
  while (true) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_white_space(line) == kRecordExtended) extended = true;
    // Tested after the line is examined, so a last line without a line end still counts. An empty
    // file yields false, not an empty optional.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return extended;
}

void remove_preswap_record(std::string_view path) { (void)win::delete_file(path); }

bool preswap_record_exists(std::string_view path) { return win::file_metadata(path).ok(); }

}  // namespace kv::topology
