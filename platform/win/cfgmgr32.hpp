// The configuration manager calls the host makes: the device interface list of a class and
// the device instance id list of an enumerator. Lists are UTF-16 strings, each ended by a
// NUL, the whole list by one more NUL. On the simulated machine the virtual display
// driver publishes its control interface here, and the "DISPLAY" enumerator lists the
// present monitors (platform/sim/winsim_vdd.hpp). Each call consults the fault switchboard
// under its name; a "fail" rule's code is the CONFIGRET returned.
#pragma once

#include <cstdint>

#include "platform/win/guiddef.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

using CONFIGRET = DWORD;
inline constexpr CONFIGRET CR_SUCCESS = 0;
inline constexpr CONFIGRET CR_INVALID_POINTER = 3;
inline constexpr CONFIGRET CR_INVALID_FLAG = 4;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 26;

inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0;
inline constexpr ULONG CM_GETIDLIST_FILTER_ENUMERATOR = 0x1;
inline constexpr ULONG CM_GETIDLIST_FILTER_PRESENT = 0x100;

// The virtual display driver's control interface class.
inline constexpr GUID GUID_DEVINTERFACE_KELVARA_VDD = {
    0x90eb046a, 0x583d, 0x4a0a, {0xaf, 0xa9, 0x80, 0x35, 0x41, 0x5b, 0x1a, 0xac}};

// The length in UTF-16 units of the interface list (its final NUL included; 1 when empty).
CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* interface_class, const WCHAR* device_id,
                                             ULONG flags);
// CR_BUFFER_SMALL when `length` units cannot hold the list.
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* interface_class, const WCHAR* device_id, WCHAR* buffer,
                                        ULONG length, ULONG flags);
// The same for the device instance ids that `filter` selects (an enumerator name with
// CM_GETIDLIST_FILTER_ENUMERATOR, present devices only with CM_GETIDLIST_FILTER_PRESENT).
CONFIGRET CM_Get_Device_ID_List_SizeW(ULONG* length, const WCHAR* filter, ULONG flags);
CONFIGRET CM_Get_Device_ID_ListW(const WCHAR* filter, WCHAR* buffer, ULONG length, ULONG flags);

}  // namespace kv::win
