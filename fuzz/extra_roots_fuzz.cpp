// Fuzz target: the extra roots the capture worker reads from the desktop app's folder
// (`parse_extra_roots_json`), and the roots built from them (`build_extra_root_records`)
// on a machine of the target's own with a few folders, one of them deny-listed.
//
// Input: the file's bytes.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - parsing is a pure function (the same list twice);
//   - every root built is a folder of the machine, never under the deny list, and its
//     display name holds no path separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_machine.hpp"
#include "host-core/fs_provider/extra_roots.hpp"
#include "platform/win/fileapi.hpp"

namespace {

const std::vector<std::string>& deny() {
  static const std::vector<std::string> list = {"C:\\ProgramData\\Kelvara"};
  return list;
}

void lay_down_folders() {
  static bool done = [] {
    (void)kv::fuzzing::FuzzMachine::get();
    for (const char* dir : {"C:\\Users\\alice\\Documents", "C:\\Data\\Shared", "C:\\ProgramData\\Kelvara\\agent"})
      (void)kv::win::create_directory_all(dir);
    (void)kv::win::write_file("C:\\Data\\file.txt", "x", false);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lay_down_folders();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto roots = kv::fs_provider::parse_extra_roots_json(text);
  if (kv::fs_provider::parse_extra_roots_json(text) != roots) std::abort();

  const auto records = kv::fs_provider::build_extra_root_records(roots, deny());
  if (records.size() > roots.size() || records.size() > kv::proto::kFsMaxRoots) std::abort();
  for (const auto& r : records) {
    // Every root kept can be sent: one that cannot is left out, not the whole reply.
    if (!kv::proto::check_fs_root_entry({r.id, r.display, r.kind, r.writable}).ok()) std::abort();
    auto meta = kv::win::file_metadata(r.path);
    if (!meta.ok() || !meta->is_directory) std::abort();
    if (kv::fs_provider::path_has_denied_prefix(deny(), r.path)) std::abort();
    if (r.display.find_first_of("/\\") != std::string::npos) std::abort();
  }
  return 0;
}
