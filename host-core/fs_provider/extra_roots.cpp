/*
 * Turns a stored JSON list of extra folders into root records. The text comes from the state store
 * or from a file named after the same key, and both go through one parser; the folders are then
 * canonicalised, filtered and fitted to the roots reply. Text that cannot be read or parsed yields
 * an empty list, while a folder that fails a later check costs only itself.
 */
#include "host-core/fs_provider/extra_roots.hpp"

#include <array>

#include "core/json/strict_reader.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::fs_provider {

namespace {

Result<ExtraRoot> read_extra_root(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"id", "path"};
  // The members are read by their position in kNames, 0 for the id and 1 for the path, so a change
  // of order there must be made in both reads.
  KV_TRY_ASSIGN(const auto members, json::record_members(v, "extra root", kNames, 2));
  ExtraRoot r;
  KV_TRY_ASSIGN(r.id, json::read_string(*members[0], "id"));
  KV_TRY_ASSIGN(r.path, json::read_string(*members[1], "path"));
  return r;
}

}  // namespace

std::vector<ExtraRoot> parse_extra_roots_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return {};
  auto list = json::read_array<ExtraRoot>(*doc, "extra roots", read_extra_root);
  if (!list) return {};
  return std::move(list).value();
}

std::vector<ExtraRoot> load_extra_roots_setting() {
  auto text = storage::read_state_key(storage::keys::kHostExtraRoots);
  if (!text) return {};
  return parse_extra_roots_json(*text);
}

std::vector<ExtraRoot> load_extra_roots_file(std::string_view dir) {
  auto text = win::read_file(storage::winpath::join(dir, storage::keys::kHostExtraRoots));
  if (!text) return {};
  return parse_extra_roots_json(*text);
}

std::string root_display_name(std::string_view path) {
  std::string name = storage::winpath::last_component(path);
  // A path without a usable last component still needs a label, and one without separators.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return "Folder";
  return name;
}

std::vector<RootRecord> keep_sendable_roots(std::vector<RootRecord> records, size_t room) {
  std::vector<RootRecord> out;
  for (auto& record : records) {
    // One root the roots reply cannot carry must not cost the viewer every other root.
    if (auto sendable = proto::check_fs_root_entry({record.id, record.display, record.kind, record.writable});
        !sendable) {
      KV_WARN(kLogTarget, "[KL-HOST-FS] extra root left out: it cannot be sent", log::field("root_id", record.id),
              log::display("reason", proto::to_string(sendable.error())));
      continue;
    }
    // Only kept records use up room: with room for 2 and the second of four records unsendable,
    // the first and third stay and the fourth is left out. The loop goes on when full so that each
    // record left out gets its own warning.
    if (out.size() >= room) {
      KV_WARN(kLogTarget, "[KL-HOST-FS] extra root left out: no room in the roots reply",
              log::field("root_id", record.id), log::field("max_roots", proto::kFsMaxRoots));
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<RootRecord> build_extra_root_records(const std::vector<ExtraRoot>& extras,
                                                 const std::vector<std::string>& deny, size_t room) {
  std::vector<RootRecord> out;
  for (const auto& e : extras) {
    auto canonical = canonicalize(e.path);
    // A folder that cannot be resolved, such as one on a detached drive, is skipped without a log
    // line.
    if (!canonical) continue;
    auto meta = win::file_metadata(*canonical);
    if (!meta || !meta->is_directory) continue;
    // Tested on the canonical path, so a link leading into a denied place is dropped too.
    if (path_has_denied_prefix(deny, *canonical)) continue;
    // The id stays as configured, but the label comes from the canonical path and may differ from
    // the configured folder name.
    out.push_back({e.id, root_display_name(*canonical), *canonical, true, proto::FsRootKind::WellKnown});
  }
  return keep_sendable_roots(std::move(out), room);
}

}  // namespace kv::fs_provider
