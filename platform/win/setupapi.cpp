/*
 * Keeps lists of device nodes for callers and applies their changes to the simulated machine's
 * plug-and-play state. A set handle is a pointer to a heap DeviceSet, and SP_DEVINFO_DATA names an
 * entry by its index. Entries are copies: listing takes them from the machine, while a created
 * node stays in its set until SetupDiCallClassInstaller registers it. Calls that alter the machine
 * read the whole state, edit it and write it back. A new node is created, given hardware ids,
 * registered and then bound to a driver, and the set must be destroyed by its caller.
 */
#include "platform/win/setupapi.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_devices.hpp"

namespace kv::win {

namespace {

// One node as the set knows it; edits to the copy reach the machine only while registered is true.
struct Entry {
  winsim::DeviceNode node;
  bool registered = false;  // a node of the machine, not only of the set
};

// Entries are not removed once handed out, not even by DiUninstallDevice, so an index in DevInst
// stays valid as long as the set.
struct DeviceSet {
  GUID class_guid{};
  std::vector<Entry> entries;
};

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lowercase with braces, because SetupDiGetClassDevsW compares it with lowered text. The 38
// characters and the terminator fit in buf; GUID_DEVCLASS_DISPLAY gives
// {4d36e968-e325-11ce-bfc1-08002be10318}.
std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Null gives empty text, so UpdateDriverForPlugAndPlayDevicesW can refuse null and empty names
// with one test.
std::string wide_text(LPCWSTR w) {
  if (!w) return {};
  size_t n = 0;
  while (w[n]) ++n;
  return utf16_to_utf8_lossy(std::u16string_view(w, n));
}

// True when a fault is set for the call, with its code already stored as the last error; the
// caller only has to return its failure value.
bool fails(std::string_view call, const std::string& object = {}) {
  if (auto code = winsim::fault(call, object)) {
    SetLastError(*code);
    return true;
  }
  return false;
}

// Filters out the two values that mean no set. Any other handle must be one that a call here
// returned and that has not been destroyed.
DeviceSet* as_set(HDEVINFO h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<DeviceSet*>(h);
}

// Null for a bad set, a wrong cbSize or an index past the end, which callers report as
// ERROR_INVALID_HANDLE. The pointer goes into the vector, so adding an entry to the set can
// invalidate it.
Entry* entry_of(DeviceSet* set, const SP_DEVINFO_DATA* data) {
  if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst >= set->entries.size()) return nullptr;
  return &set->entries[data->DevInst];
}

// DevInst carries the index that entry_of reads back. cbSize is left alone because the caller must
// have set it already.
void fill(const DeviceSet& set, DWORD index, SP_DEVINFO_DATA* data) {
  data->ClassGuid = set.class_guid;
  data->DevInst = index;
  data->Reserved = 0;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND_SETUP, DWORD flags) {
  if (!class_guid || enumerator || !(flags & DIGCF_PRESENT) || (flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (fails("SetupDiGetClassDevsW", guid_text(*class_guid))) return INVALID_HANDLE_VALUE;
  // The caller owns the set and releases it with SetupDiDestroyDeviceInfoList.
  auto* set = new DeviceSet{*class_guid, {}};
  const std::string cls = guid_text(*class_guid);
  // A class without nodes still gives a valid, empty set; the first enumeration then reports
  // ERROR_NO_MORE_ITEMS.
  for (const auto& d : winsim::read_pnp_state().devices)
    if (lower(d.class_guid) == cls) set->entries.push_back({d, true});
  return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, SP_DEVINFO_DATA* data) {
  DeviceSet* set = as_set(h);
  if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (index >= set->entries.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  fill(*set, index, data);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, SP_DEVINFO_DATA* data, DWORD property, DWORD* reg_type,
                                       BYTE* buffer, DWORD size, DWORD* required) {
  Entry* e = entry_of(as_set(h), data);
  if (!e || property != SPDRP_HARDWAREID) {
    SetLastError(e ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fails("SetupDiGetDeviceRegistryPropertyW", e->node.instance_id)) return FALSE;
  if (e->node.hardware_ids.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // Each id ends in a null and one more null closes the list: "AB" and "C" make 6 units, so 12
  // bytes.
  std::u16string multi;
  for (const auto& id : e->node.hardware_ids) {
    multi += utf8_to_utf16(id).value_or(u"");
    multi += u'\0';
  }
  multi += u'\0';
  const DWORD bytes = static_cast<DWORD>(multi.size() * sizeof(char16_t));
  // Size and type are stored before the buffer is checked, so a call without a buffer learns how
  // much to allocate.
  if (required) *required = bytes;
  if (reg_type) *reg_type = REG_MULTI_SZ;
  if (!buffer || size < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, multi.data(), bytes);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
  DeviceSet* set = as_set(h);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete set;
  return TRUE;
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND_SETUP) {
  if (fails("SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
  // Without a class the GUID is all zero, which SetupDiCreateDeviceInfoW takes as a set open to
  // every class.
  return new DeviceSet{class_guid ? *class_guid : GUID{}, {}};
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO h, LPCWSTR name, const GUID* class_guid, LPCWSTR, HWND_SETUP, DWORD flags,
                              SP_DEVINFO_DATA* data) {
  DeviceSet* set = as_set(h);
  if (!set || !name || !class_guid) {
    SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(set->class_guid == GUID{}) && !(set->class_guid == *class_guid)) {
    SetLastError(ERROR_INVALID_CLASS);
    return FALSE;
  }
  const std::string device_name = wide_text(name);
  if (fails("SetupDiCreateDeviceInfoW", device_name)) return FALSE;
  Entry e;
  e.node.class_guid = guid_text(*class_guid);
  if (flags & DICD_GENERATE_ID) {
    std::string upper = device_name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    e.node.instance_id = "ROOT\\" + upper + "\\";  // the number is given at registration
  } else {
    e.node.instance_id = device_name;
  }
  // Added before data is checked, so a wrong cbSize has to take the entry out again to leave the
  // set as it was.
  set->entries.push_back(std::move(e));
  if (data) {
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
      set->entries.pop_back();
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    fill(*set, static_cast<DWORD>(set->entries.size() - 1), data);
  }
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO h, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                       DWORD size) {
  Entry* e = entry_of(as_set(h), data);
  // An odd size cannot hold whole UTF-16 units.
  if (!e || property != SPDRP_HARDWAREID || !buffer || size % 2) {
    SetLastError(e ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fails("SetupDiSetDeviceRegistryPropertyW", e->node.instance_id)) return FALSE;
  std::u16string multi(size / 2, u'\0');
  // Copied into 16-bit storage first, since the caller's byte buffer may not be aligned for it.
  std::memcpy(multi.data(), buffer, size);
  std::vector<std::string> ids;
  // Splits at nulls and stops at the first empty string. For A B 0 C 0 0 it takes units 0-1 and
  // unit 3, then finds an empty string at 5 and ends.
  for (size_t start = 0; start < multi.size();) {
    size_t end = multi.find(u'\0', start);
    // A last string without its null runs to the end of the buffer.
    if (end == std::u16string::npos) end = multi.size();
    if (end == start) break;
    ids.push_back(utf16_to_utf8_lossy(std::u16string_view(multi).substr(start, end - start)));
    start = end + 1;
  }
  e->node.hardware_ids = std::move(ids);
  // A registered node also lives in the machine's state, so the new ids are copied to the node
  // with the same instance id. An unregistered one carries them along when it is registered.
  if (e->registered) {
    auto s = winsim::read_pnp_state();
    for (auto& d : s.devices)
      if (d.instance_id == e->node.instance_id) d.hardware_ids = e->node.hardware_ids;
    (void)winsim::write_pnp_state(s);
  }
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO h, SP_DEVINFO_DATA* data) {
  Entry* e = entry_of(as_set(h), data);
  if (!e || function != DIF_REGISTERDEVICE) {
    SetLastError(e ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fails("SetupDiCallClassInstaller", e->node.instance_id)) return FALSE;
  if (!winsim::process_is_elevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Registering again succeeds without a change; going on would add the node to the machine twice.
  if (e->registered) return TRUE;
  auto s = winsim::read_pnp_state();
  // Completes a generated id from the machine's counter, which is saved with the state: 7 gives
  // "0007". The remainder keeps it to four digits, so 10003 gives "0003".
  if (e->node.instance_id.ends_with("\\")) {
    char num[8];
    std::snprintf(num, sizeof num, "%04u", s.next_instance++ % 10000);
    e->node.instance_id += num;
  }
  s.devices.push_back(e->node);
  if (auto st = winsim::write_pnp_state(s); !st) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Set only once the state is written, so after a failed write the entry still counts as
  // unregistered.
  e->registered = true;
  return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND_SETUP, LPCWSTR hardware_id, LPCWSTR inf_path, DWORD,
                                        BOOL* reboot_required) {
  // Stored before any check, so the caller reads a defined value on failure too; no restart is
  // ever asked for.
  if (reboot_required) *reboot_required = FALSE;
  const std::string hwid = wide_text(hardware_id);
  const std::string inf = wide_text(inf_path);
  if (hwid.empty() || inf.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fails("UpdateDriverForPlugAndPlayDevicesW", hwid)) return FALSE;
  if (!winsim::process_is_elevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::error_code ec;
  // The error_code overload makes an unreadable path count as a missing file instead of throwing.
  if (!std::filesystem::is_regular_file(winsim::host_path(inf), ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Packages are matched by file name alone, with either separator: C:\drv\Foo.INF is looked up as
  // foo.inf.
  const size_t sep = inf.find_last_of("\\/");
  const std::string file = lower(sep == std::string::npos ? inf : inf.substr(sep + 1));
  auto s = winsim::read_pnp_state();
  std::string published;
  // The search runs to the end, so the last of several packages with the same original name is
  // used.
  for (const auto& p : s.store)
    if (lower(p.original) == file) published = p.published;
  if (published.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // not in the driver store
    return FALSE;
  }
  bool any = false;
  for (auto& d : s.devices) {
    // One matching id is enough for a device, and case is ignored.
    for (const auto& id : d.hardware_ids) {
      if (lower(id) != lower(hwid)) continue;
      d.driver = published;
      any = true;
      break;
    }
  }
  if (!any) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  (void)winsim::write_pnp_state(s);
  return TRUE;
}

BOOL DiUninstallDevice(HWND_SETUP, HDEVINFO h, SP_DEVINFO_DATA* data, DWORD, BOOL* reboot_required) {
  if (reboot_required) *reboot_required = FALSE;
  Entry* e = entry_of(as_set(h), data);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fails("DiUninstallDevice", e->node.instance_id)) return FALSE;
  if (!winsim::process_is_elevated()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto s = winsim::read_pnp_state();
  // Removes the node from the machine by instance id; the set keeps its entry, so other indexes do
  // not shift.
  std::erase_if(s.devices, [&](const winsim::DeviceNode& d) { return d.instance_id == e->node.instance_id; });
  (void)winsim::write_pnp_state(s);
  // Lets the same entry be registered again later.
  e->registered = false;
  return TRUE;
}

}  // namespace kv::win
