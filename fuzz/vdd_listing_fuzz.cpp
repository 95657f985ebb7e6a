// Fuzz target: the driver-store listing that pnputil prints, as the driver's removal reads
// it (`parse_published_vdd_infs`), and hardware-id multi-strings (`hardware_ids_contain`).
//
// Input: the listing's bytes; the same bytes, taken two at a time, as the UTF-16 list.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every published name is "oem", ASCII digits and ".inf" (letters in any case), and no
//     two are equal with ASCII letters folded;
//   - each one appears in the listing as it is returned;
//   - parsing is a pure function (the same answer twice).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host-service/vdd_install.hpp"
#include "platform/base/utf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto names = kv::service::parse_published_vdd_infs(text);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string l = names[i];
    for (char& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (l.size() < 7 || !l.starts_with("oem") || !l.ends_with(".inf")) std::abort();
    if (l.substr(3, l.size() - 7).find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (text.find(names[i]) == std::string_view::npos) std::abort();
    for (size_t j = 0; j < i; ++j)
      if (kv::ascii_iequals(names[i], names[j])) std::abort();
  }
  if (kv::service::parse_published_vdd_infs(text) != names) std::abort();

  std::u16string multi(size / 2, u'\0');
  if (!multi.empty()) std::memcpy(multi.data(), data, multi.size() * 2);
  (void)kv::service::hardware_ids_contain(multi, "Root\\KelvaraVdd");
  return 0;
}
