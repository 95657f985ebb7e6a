// A second process of the simulated machine for the state-store tests: it runs as whoever
// its environment names (WINSIM_PROCESS_USER) and does one job, printing one line per
// outcome: "<what> ok [value]" or "<what> error <Win32 code> <text>".
//
//   race <iterations> <name>   writes the key "shared-key" with a text of its own, reads it
//                              back, and stores the roster entry <name>, that many times;
//                              prints a tally (see below)
//   attack <path>              reads, overwrites, deletes and replaces (as a state key of
//                              the path's folder) the file
//   probe <dir>                the machine-store stamp of dir and whether it blocks minting
//   mint <parent> <rounds>     mints (or reads) the device id of <parent>\<round> per round
//   keypair                    loads or creates the Noise key pair; prints its public key
//   roster <name> <count>      stores the roster entries <name>-0 .. <name>-<count - 1>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/crypto/keypair_store.hpp"
#include "core/encoding/base64.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "platform/win/fileapi.hpp"

namespace {

using namespace kv;

// A pinned key for the roster entries: the 32 bytes 0..31.
constexpr std::string_view kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr size_t kFill = 16 * 1024;

std::string code_of(const Error& e) {
  const auto code = e.os_code();
  return code ? std::to_string(*code) : "none";
}

void print_status(std::string_view what, const Status& st) {
  if (st.ok()) std::printf("%.*s ok\n", int(what.size()), what.data());
  else
    std::printf("%.*s error %s %s\n", int(what.size()), what.data(), code_of(st.error()).c_str(),
                st.error().one_line().c_str());
}

void print_result(std::string_view what, const Result<std::string>& r) {
  if (r.ok()) std::printf("%.*s ok %s\n", int(what.size()), what.data(), r->c_str());
  else
    std::printf("%.*s error %s %s\n", int(what.size()), what.data(), code_of(r.error()).c_str(),
                r.error().one_line().c_str());
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }
std::string name_of(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// "<name> <i> <fill>": whole when the fill has its full length in the name's letter.
bool whole_text(const std::string& text) {
  const size_t a = text.find(' '), b = text.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos || a == 0) return false;
  const std::string fill = text.substr(b + 1);
  return fill.size() == kFill && fill.find_first_not_of(text[0]) == std::string::npos;
}

// Prints "tally <operation> ok <n>" and "tally <operation> refused <n>" (sharing
// violations), and one "other ..." line per failure of any other kind, then
// "absent <operation> <n>" for reads of the key before it was first written,
// "torn <n>" (reads of the key that were not one writer's whole text) and
// "unparseable <n>" (reads of the roster that did not decode).
int race(int iterations, const std::string& name) {
  std::map<std::string, std::pair<int, int>> tally;
  std::map<std::string, int> absent;
  int torn = 0, unparseable = 0;
  auto count = [&](const std::string& op, const Error* e) {
    if (!e) {
      ++tally[op].first;
    } else if (e->os_code() == kv::win::ERROR_SHARING_VIOLATION) {
      ++tally[op].second;
    } else if ((op == "read" || op == "roster-read") && storage::is_not_found(*e)) {
      ++absent[op];  // before the first write of either process lands
    } else {
      std::printf("other %s %s %s\n", op.c_str(), code_of(*e).c_str(), e->one_line().c_str());
    }
  };
  for (int i = 0; i < iterations; ++i) {
    auto st = storage::write_state_key("shared-key", name + " " + std::to_string(i) + " " + std::string(kFill, name[0]));
    count("write", st.ok() ? nullptr : &st.error());
    auto text = storage::read_state_key("shared-key");
    count("read", text.ok() ? nullptr : &text.error());
    if (text.ok() && !whole_text(*text)) ++torn;
    st = storage::upsert_paired_client(name, kPublicKey, name + "-" + std::to_string(i), storage::PairingOrigin::Code);
    count("roster", st.ok() ? nullptr : &st.error());
    auto roster = storage::read_state_key(storage::keys::kPairedClients);
    count("roster-read", roster.ok() ? nullptr : &roster.error());
    if (roster.ok() && !storage::decode_paired_clients(*roster).ok()) ++unparseable;
  }
  for (const auto& [op, n] : tally) {
    std::printf("tally %s ok %d\n", op.c_str(), n.first);
    std::printf("tally %s refused %d\n", op.c_str(), n.second);
  }
  for (const auto& [op, n] : absent) std::printf("absent %s %d\n", op.c_str(), n);
  std::printf("torn %d\nunparseable %d\n", torn, unparseable);
  return 0;
}

int attack(const std::string& path) {
  print_result("read", win::read_file(path));
  print_status("overwrite", win::write_file(path, "taken over", true));
  print_status("delete", win::delete_file(path));
  storage::set_state_dir_override(folder_of(path));
  print_status("replace", storage::write_state_key(name_of(path), "taken over"));
  return 0;
}

int probe(const std::string& dir) {
  static constexpr const char* kStamp[] = {"Stamped", "NotStamped", "Unreadable"};
  std::printf("stamp %s\n", kStamp[static_cast<int>(storage::classify_machine_store(dir))]);
  std::printf("authoritative %s\n", storage::machine_store_is_authoritative() ? "yes" : "no");
  return 0;
}

int mint(const std::string& parent, int rounds) {
  for (int r = 0; r < rounds; ++r)
    print_result(std::to_string(r), storage::get_or_create_device_id(parent + "\\" + std::to_string(r)));
  return 0;
}

int keypair() {
  auto pair = crypto::load_or_create_noise_keypair();
  if (!pair.ok()) {
    std::printf("keypair error %s %s\n", code_of(pair.error()).c_str(), pair.error().one_line().c_str());
    return 0;
  }
  std::printf("keypair ok %s\n", base64_encode(pair->public_key).c_str());
  return 0;
}

int roster(const std::string& name, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = name + "-" + std::to_string(i);
    print_status(id, storage::upsert_paired_client(id, kPublicKey, id, storage::PairingOrigin::Code));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "race" && argc == 4) return race(std::atoi(argv[2]), argv[3]);
  if (cmd == "attack" && argc == 3) return attack(argv[2]);
  if (cmd == "probe" && argc == 3) return probe(argv[2]);
  if (cmd == "mint" && argc == 4) return mint(argv[2], std::atoi(argv[3]));
  if (cmd == "keypair" && argc == 2) return keypair();
  if (cmd == "roster" && argc == 4) return roster(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: kv_store_child race N NAME | attack PATH | probe DIR | mint PARENT ROUNDS | keypair | roster NAME COUNT\n");
  return 2;
}
