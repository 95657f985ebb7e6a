// Fuzz target: the paths, root ids and names a viewer sends, resolved and acted on against
// the simulated machine's files by the host's file provider (`WindowsFileProvider`, over
// the rooted resolution, changes and transfers): listings, pulls, pushes, new folders and
// files, and removals into the recycle bin.
//
// The machine: the user's home C:\Users\alice with documents, a Downloads folder, the
// per-user stores (deny-listed), and links: one inside the home, one out of it to C:\Data,
// one into a store and one to C:\Windows; a secret in the machine-wide store. Every input
// starts from that tree (whatever an input made is removed, what it changed or removed is
// laid again).
//
// Input: operations back to back, each an operation byte and then its root id (a choice:
// "home", "vol0" (drive C:), none, another case, or bytes), its path (components from a
// list of awkward and meaningful names, or bytes, joined with '/'), and its numbers.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a resolved path lies inside its root and under no deny-listed prefix;
//   - nothing under a deny-listed prefix (the stores, C:\Windows, C:\ProgramData, the
//     state directory) changes: no receipt's note (kept in the state directory, as the
//     capture worker keeps them) outlives its receipt;
//   - an operation on the home root changes nothing outside the home (C:\Data, reached
//     only through a link, stays as it was);
//   - names answered (listed entries, created and received names) hold no separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "core/storage/win_path.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/sim/winsim.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsp = kv::fs_provider;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kHome = "C:\\Users\\alice";

// What a folder holds, links not followed: each entry's path, kind, and bytes or target.
using Tree = std::map<std::string, std::string>;

Tree read_tree(const fs::path& dir) {
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    // Lexically: fs::relative resolves links, and would name a link by where it leads.
    const std::string rel = p.lexically_relative(dir).generic_string();
    std::error_code entry_ec;
    const auto st = fs::symlink_status(p, entry_ec);
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(p, entry_ec).generic_string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      std::ifstream f(p, std::ios::binary);
      std::ostringstream body;
      body << f.rdbuf();
      out[rel] = "file:" + body.str();
    }
  }
  return out;
}

fs::path host(std::string_view windows_path) { return kv::winsim::host_path(windows_path); }

// The tree every input starts from, laid once, and what the drive holds then.
struct Machine {
  fs::path drive;
  Tree pristine;
  std::vector<fs::path> denied;  // host folders under deny-listed prefixes
  std::vector<Tree> denied_pristine;
  fs::path outside;

  Machine() {
    (void)kv::fuzzing::FuzzMachine::get();
    const auto put = [](std::string_view at, std::string_view bytes) { kv::fuzzing::FuzzMachine::put_file(host(at), bytes); };
    put("C:\\Users\\alice\\Documents\\report.pdf", "report body");
    put("C:\\Users\\alice\\Documents\\Sub\\a.txt", "a");
    put("C:\\Users\\alice\\.profile", "hidden by its name");
    put("C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent\\noise-private-key", "per-user private key");
    put("C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop\\host-extra-roots", "[]");
    put("C:\\Data\\victim.txt", "outside the home");
    put("C:\\ProgramData\\Kelvara\\agent\\noise-private-key", "the machine's key");
    put("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 localhost");
    put("C:\\fuzz\\state\\settings", "state");
    std::error_code ec;
    fs::create_directories(host("C:\\Users\\alice\\Downloads"), ec);
    fs::create_directories(host("C:\\Users\\alice\\Empty"), ec);
    // Receipts are noted as the capture worker notes them, in the state directory; every
    // note must be gone once its receipt is committed, aborted or dropped.
    const std::string notes =
        kv::storage::winpath::join(kv::fuzzing::FuzzMachine::get().state_dir(), fsp::kInboundNotesFolder);
    fs::create_directories(host(notes), ec);
    fsp::set_inbound_notes_dir(notes);
    const auto link = [&](std::string_view at, std::string_view target) {
      fs::create_symlink(host(target), host(at), ec);
    };
    link("C:\\Users\\alice\\Documents\\again", "C:\\Users\\alice\\Documents");
    link("C:\\Users\\alice\\escape", "C:\\Data");
    link("C:\\Users\\alice\\to-store", "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent");
    link("C:\\Users\\alice\\to-windows", "C:\\Windows");
    link("C:\\Users\\alice\\victim-link.txt", "C:\\Data\\victim.txt");
    drive = host("C:\\");
    pristine = read_tree(drive);
    for (const char* d : {"C:\\Windows", "C:\\Program Files", "C:\\ProgramData", "C:\\fuzz\\state",
                          "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent",
                          "C:\\Users\\alice\\AppData\\Roaming\\app.kelvara.desktop"}) {
      denied.push_back(host(d));
      denied_pristine.push_back(read_tree(denied.back()));
    }
    outside = host("C:\\Data");
  }

  // Back to the pristine tree: what is new goes, what changed or went is laid again.
  void reset() const {
    std::error_code ec;
    const Tree now = read_tree(drive);
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
      auto was = pristine.find(it->first);
      if (was == pristine.end() || was->second != it->second) {
        const fs::path p = drive / it->first;
        if (fs::is_directory(fs::symlink_status(p, ec)) && was != pristine.end() && was->second == "dir") continue;
        fs::remove_all(p, ec);
      }
    }
    for (const auto& [rel, what] : pristine) {
      const fs::path p = drive / rel;
      if (fs::exists(fs::symlink_status(p, ec))) continue;
      if (what == "dir") {
        fs::create_directories(p, ec);
      } else if (what.starts_with("link:")) {
        fs::create_directories(p.parent_path(), ec);
        fs::create_symlink(what.substr(5), p, ec);
      } else {
        kv::fuzzing::FuzzMachine::put_file(p, std::string_view(what).substr(5));
      }
    }
  }
};

const Machine& machine() {
  static const Machine m;
  return m;
}

constexpr std::string_view kNames[] = {
    "Documents", "report.pdf", "again", "escape", "to-store", "to-windows", "victim-link.txt", "Downloads",
    "AppData", "Roaming", "kelvara-agent", "app.kelvara.desktop", "noise-private-key", "host-extra-roots", "..",
    ".", "", "Users", "alice", "Data", "victim.txt", "Windows", "System32", "ProgramData", "Kelvara", "agent",
    "fuzz", "state", "Sub", "a.txt", "Empty", ".profile", "new", "new.txt", "a b.txt", "CON", "nul", "x:y",
    "name.", "name ", "DOCUMENTS", "$Recycle.Bin", "~", "C:", "\\", "a\\b", ".hidden", "n\xC3\xA9", "\xFF\xFE",
    "Program Files", "report (2).pdf", ".report.pdf.7.klpart",
};

std::string root_id(kv::fuzzing::FuzzInput& in) {
  switch (in.byte() % 8) {
    case 0:
    case 1:
    case 2: return "home";
    case 3:
    case 4: return "vol0";
    case 5: return "";
    case 6: return in.byte() % 2 ? "Home" : "vol1";
    default: {
      const auto b = in.bytes(8);
      return std::string(b.begin(), b.end());
    }
  }
}

std::string rel_path(kv::fuzzing::FuzzInput& in) {
  const uint8_t shape = in.byte();
  if (shape >= 240) {
    const auto b = in.bytes(40);
    return std::string(b.begin(), b.end());
  }
  std::string out;
  const int parts = shape % 5;
  for (int i = 0; i < parts; ++i) {
    if (i > 0) out += '/';
    const uint8_t pick = in.byte();
    if (pick < 230) {
      out += kNames[pick % std::size(kNames)];
    } else {
      const auto b = in.bytes(12);
      out.append(b.begin(), b.end());
    }
  }
  return out;
}

bool no_separator(std::string_view name) { return name.find_first_of("/\\") == std::string_view::npos; }

void check_resolved(const kv::files::WindowsFileProvider& provider, std::string_view root, std::string_view path) {
  auto resolved = fsp::resolve_rooted_path(provider.table(), root, path);
  if (!resolved) return;
  const fsp::RootRecord* record = fsp::find_root_record(provider.table(), root);
  check(record != nullptr);
  check(fsp::path_starts_with(*resolved, record->path));
  check(!fsp::path_has_denied_prefix(provider.table().deny, *resolved));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Machine& m = machine();
  m.reset();
  kv::fuzzing::FuzzInput in(data, size);
  kv::files::WindowsFileProvider provider;
  for (int n = 0; n < 24 && !in.empty(); ++n) {
    const uint8_t op = in.byte();
    const std::string root = root_id(in);
    const std::string path = rel_path(in);
    check_resolved(provider, root, path);
    // Only the drive's root reaches C:\Data by its own name.
    const bool may_reach_outside = root == "vol0";
    const Tree outside_before = may_reach_outside ? Tree{} : read_tree(m.outside);
    switch (op % 8) {
      case 0: (void)provider.list_roots(); break;
      case 1: {
        auto listed = provider.list_directory(root, path);
        if (listed)
          for (const auto& e : *listed) check(!e.name.empty() && no_separator(e.name));
        break;
      }
      case 2: {
        auto pull = provider.start_outbound_transfer(root, path);
        if (!pull) break;
        const uint64_t offset = in.byte() < 200 ? in.byte() % 16 : in.raw<uint64_t>();
        const uint32_t length = in.byte() < 200 ? in.byte() % 32 : in.raw<uint16_t>();
        auto bytes = (*pull)->read_chunk(offset, length);
        check(!bytes || bytes->size() == length);
        (void)(*pull)->is_unchanged();
        break;
      }
      case 3: {
        const std::string name = rel_path(in);
        const uint32_t id = in.byte();
        auto push = provider.start_inbound_transfer(root, path, name, id);
        if (!push) break;
        const auto chunk = in.bytes(32);
        const uint8_t end = in.byte() % 3;
        if (!(*push)->write_chunk(chunk)) break;
        if (end == 0) {
          auto committed = (*push)->commit();
          if (committed) check(no_separator(*committed));
        } else if (end == 1) {
          (*push)->abort();
        }
        break;  // end 2: dropped uncommitted
      }
      case 4: {
        auto made = provider.create_entry(root, path, in.byte() % 2 ? kv::proto::FsCreateKind::Dir
                                                                      : kv::proto::FsCreateKind::EmptyFile);
        if (made) check(no_separator(*made));
        break;
      }
      case 5: {
        auto made = provider.create_empty_file(root, path);
        if (made) check(no_separator(*made));
        break;
      }
      case 6: (void)provider.remove_entry(root, path); break;
      default: break;  // the resolution alone
    }
    if (!may_reach_outside) check(read_tree(m.outside) == outside_before);
  }
  for (size_t i = 0; i < m.denied.size(); ++i) check(read_tree(m.denied[i]) == m.denied_pristine[i]);
  return 0;
}
