/*
 * Answers the list calls from the simulator's state, with no list kept between calls. A size call
 * and its list call build the same list through multi_string, so the size told is exactly what
 * copy_out then asks for, provided the simulated devices did not change in between. Arguments are
 * checked before the fault switchboard, so a bad pointer is reported even where a fault rule
 * exists.
 */
#include "platform/win/cfgmgr32.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_vdd.hpp"

namespace kv::win {

namespace {

// "A" and "BC" become A NUL B C NUL NUL, 6 units. An empty list is a single NUL, so a size call
// answers 1 and not 0.
std::u16string multi_string(const std::vector<std::string>& items) {
  std::u16string out;
  for (const auto& item : items) {
    out += utf8_to_utf16(item).value_or(u"");
    out += u'\0';
  }
  out += u'\0';
  if (items.empty()) out = std::u16string(1, u'\0');
  return out;
}

// Null gives an empty string, so a null filter can go on to the fault lookup and to ids_of, where
// it matches no enumerator.
std::string narrow(const WCHAR* text) {
  std::u16string s;
  for (; text && *text; ++text) s += *text;
  return utf16_to_utf8_lossy(s);
}

// The casts matter: std::tolower is undefined for a negative char, which a UTF-8 byte can be.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Another class is not an error: it has an empty list.
std::vector<std::string> interfaces_of(const GUID* interface_class) {
  if (!(*interface_class == GUID_DEVINTERFACE_KELVARA_VDD)) return {};
  return winsim::vdd_driver_state().interfaces;
}

// The ids of the present devices of the filter's enumerator.
std::vector<std::string> ids_of(const WCHAR* filter, ULONG flags) {
  // CM_GETIDLIST_FILTER_PRESENT is not looked at, since the ids that follow are those of present
  // devices either way.
  if (!(flags & CM_GETIDLIST_FILTER_ENUMERATOR) || !ascii_iequal(narrow(filter), "DISPLAY")) return {};
  return winsim::present_display_device_ids();
}

CONFIGRET copy_out(const std::u16string& list, WCHAR* buffer, ULONG length) {
  // The size counts the closing NULs, and nothing is written when the list does not fit.
  if (length < list.size()) return CR_BUFFER_SMALL;
  std::copy(list.begin(), list.end(), buffer);
  return CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* interface_class, const WCHAR*, ULONG flags) {
  if (!length || !interface_class) return CR_INVALID_POINTER;
  if (flags > 1) return CR_INVALID_FLAG;
  if (auto code = winsim::fault("CM_Get_Device_Interface_List_SizeW")) return *code;
  *length = static_cast<ULONG>(multi_string(interfaces_of(interface_class)).size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(const GUID* interface_class, const WCHAR*, WCHAR* buffer, ULONG length,
                                        ULONG flags) {
  if (!interface_class || !buffer || length == 0) return CR_INVALID_POINTER;
  if (flags > 1) return CR_INVALID_FLAG;
  if (auto code = winsim::fault("CM_Get_Device_Interface_ListW")) return *code;
  return copy_out(multi_string(interfaces_of(interface_class)), buffer, length);
}

CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* length, const WCHAR* filter, ULONG flags) {
  if (!length) return CR_INVALID_POINTER;
  if (auto code = winsim::fault("CM_Get_Device_ID_List_SizeW", narrow(filter))) return *code;
  *length = static_cast<ULONG>(multi_string(ids_of(filter, flags)).size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_ListW(const WCHAR* filter, WCHAR* buffer, ULONG length, ULONG flags) {
  if (!buffer || length == 0) return CR_INVALID_POINTER;
  if (auto code = winsim::fault("CM_Get_Device_ID_ListW", narrow(filter))) return *code;
  return copy_out(multi_string(ids_of(filter, flags)), buffer, length);
}

}  // namespace kv::win
