// The device-installation subset of setupapi and newdev: listing the device nodes of a
// setup class, reading and setting their hardware ids, creating and registering a
// root-enumerated node, binding a driver to the nodes of a hardware id, and uninstalling
// a node.
//
// On the simulated machine the nodes are those of platform/sim/winsim_devices.hpp. Listing
// needs no rights; registering, binding and uninstalling need an elevated token
// (ERROR_ACCESS_DENIED). Each call consults the fault switchboard under its own name
// (with the hardware id or the instance id as object where there is one).
#pragma once

#include "platform/win/guiddef.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

using HDEVINFO = void*;
using HWND_SETUP = void*;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};

inline constexpr GUID GUID_DEVCLASS_DISPLAY = {0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DICD_GENERATE_ID = 0x00000001;
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD DIF_REGISTERDEVICE = 0x00000019;
inline constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;

inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;

// Only a class given with DIGCF_PRESENT (and no enumerator); INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND_SETUP parent, DWORD flags);
// The node at `index`; ERROR_NO_MORE_ITEMS after the last.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
// Only SPDRP_HARDWAREID (REG_MULTI_SZ). A buffer too small gives ERROR_INSUFFICIENT_BUFFER
// with the size needed; a node without hardware ids gives ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* reg_type,
                                       BYTE* buffer, DWORD size, DWORD* required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// An empty set for the class.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND_SETUP parent);
// A new node in the set only, not yet registered: with DICD_GENERATE_ID the instance id is
// ROOT\<NAME>\<4 digits>.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR name, const GUID* class_guid, LPCWSTR description,
                              HWND_SETUP parent, DWORD flags, SP_DEVINFO_DATA* data);
// Only SPDRP_HARDWAREID, a UTF-16 multi-string.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const BYTE* buffer,
                                       DWORD size);
// Only DIF_REGISTERDEVICE: the set's new node becomes a device node of the machine.
BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, SP_DEVINFO_DATA* data);
// Binds the package whose original inf has the file's name (it must be in the driver store
// and the file must exist) to every node with the hardware id; ERROR_NO_SUCH_DEVINST when
// there is none.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND_SETUP parent, LPCWSTR hardware_id, LPCWSTR inf_path, DWORD flags,
                                        BOOL* reboot_required);
// Removes the node from the machine.
BOOL DiUninstallDevice(HWND_SETUP parent, HDEVINFO set, SP_DEVINFO_DATA* data, DWORD flags, BOOL* reboot_required);

}  // namespace kv::win
