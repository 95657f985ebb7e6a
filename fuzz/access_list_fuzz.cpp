// Fuzz target: access lists as the host reads them back. The identity store's judge
// (`find_unallowed_trustee`) on any SDDL text; a store folder whose kept access list (the
// record the simulated machine stores with the file) holds the input's bytes, read back,
// rendered as SDDL and judged by `verify_identity_store_dacl`, and a file in it opened
// under that list; and a named pipe created with the input as its SDDL. Everything lives in
// a temporary simulated machine.
//
// Input: one byte choosing the reader (0 the judge, 1 the kept list, 2 the pipe's list),
// then the text or the record's bytes.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a text without a DACL section is judged as a NULL DACL;
//   - a list that is verified names no unallowed trustee, a refused one carries its
//     error, and reading the same folder twice gives the same verdict and text.
#include <sys/xattr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_machine.hpp"
#include "host-service/store_dacl.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/namedpipe.hpp"
#include "platform/sim/winsim.hpp"

namespace {

using namespace kv;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::vector<std::string>& allowed() {
  static const std::vector<std::string> list{"SY", "S-1-5-18", "BA", "S-1-5-32-544", "S-1-5-21-1000-1000-1000-1001"};
  return list;
}

void judge(std::string_view text) {
  const auto trustee = service::find_unallowed_trustee(text, allowed());
  if (text.find("D:") == std::string_view::npos) check(trustee == std::string(service::kNullDaclTrustee));
  if (trustee) check(!trustee->empty());
}

void kept_list(std::string_view record) {
  const std::string dir = "C:\\fuzz\\acl\\store";
  const std::filesystem::path host = winsim::host_path(dir);
  std::error_code ec;
  std::filesystem::remove_all(host, ec);
  std::filesystem::create_directories(host, ec);
  kv::fuzzing::FuzzMachine::put_file(host / "device-id", "host-device");
  // The record the machine keeps with the folder and with the file in it.
  for (const auto& p : {host, host / "device-id"}) {
    if (::setxattr(p.c_str(), "user.winsim.dacl", record.data(), record.size(), 0) != 0) return;
  }
  const auto first = service::verify_identity_store_dacl(dir);
  const auto second = service::verify_identity_store_dacl(dir);
  check(first.kind == second.kind && first.sddl == second.sddl);
  switch (first.kind) {
    case service::DaclVerdict::Kind::Verified: {
      auto trustees = service::allowed_store_trustees();
      const std::vector<std::string> fixed{"SY", "S-1-5-18", "BA", "S-1-5-32-544"};
      check(!first.error && !service::find_unallowed_trustee(first.sddl, trustees.ok() ? *trustees : fixed));
      break;
    }
    case service::DaclVerdict::Kind::Refused:
    case service::DaclVerdict::Kind::Unverified:
      check(first.error.has_value());
      break;
  }
  (void)win::read_file(dir + "\\device-id");
}

void pipe_list(std::string_view sddl) {
  auto server = win::create_named_pipe("\\\\.\\pipe\\kv-fuzz-acl", win::PIPE_ACCESS_DUPLEX, 1, sddl);
  if (!server) return;
  (void)win::open_pipe_client("\\\\.\\pipe\\kv-fuzz-acl", 0xC0000000u, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)kv::fuzzing::FuzzMachine::get();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: judge(text); break;
    case 1: kept_list(text); break;
    default: pipe_list(text); break;
  }
  return 0;
}
