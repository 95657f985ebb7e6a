// What the system tools print (reg, powercfg, manage-bde), through every reader of it: none
// may crash, and every text they give back stays valid UTF-8 once the output was decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host-core/inventory/checklist.hpp"
#include "host-core/inventory/reg_output.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::inventory;
  const std::string text = kv::utf8_lossy_sequences(std::string(reinterpret_cast<const char*>(data), size));
  check(kv::utf8_valid(reg_value_from_query_output(text, "ProductName")));
  for (const auto& e : parse_reg_query_values(text, "DriverDesc")) check(kv::utf8_valid(e.key) && kv::utf8_valid(e.value));
  (void)parse_reg_number(text);
  (void)parse_hiberboot_enabled(text);
  (void)powercfg_lists_device(text, "Intel(R) Ethernet Connection I219-V");
  (void)read_nic_pnp_capabilities(text, text, {"Intel(R) Ethernet Connection I219-V", ""});
  const auto bitlocker = parse_bitlocker_status(text);
  check(bitlocker.kind != BitLockerStatus::Kind::On || !bitlocker.protectors.empty());
  (void)parse_service_start(text);
  (void)parse_unattended_mode(text);
  const auto check_cut = new_readiness_check("x", 1, kv::inventory::CheckState::Info, text, "");
  check(check_cut.detail.size() <= kCheckDetailMaxBytes && kv::utf8_valid(check_cut.detail));
  return 0;
}
