// IP Helper: GetAdaptersAddresses and the Winsock address records it hands out, with
// Windows' layouts (x64) and address-family numbers.
//
// On the simulated machine the adapters are the interfaces of the calling thread's
// network namespace (getifaddrs), in interface-index order: the interface name is the
// adapter name, friendly name and description; the interface type is Ethernet (6) for
// Ethernet-framed links (veth included), IEEE 802.11 (71) for wireless ones, software
// loopback (24), tunnel (131) for links without framing, other (1) for the rest; the
// operational status is up (1) while the link is up and running, lower layer down (7)
// while it is up without carrier, dormant (5), else down (2). With
// GAA_FLAG_INCLUDE_GATEWAYS the IPv4 default routes through the adapter
// (/proc/net/route) are its gateways. Anycast, multicast, DNS-server and prefix lists
// stay empty; the DNS suffix is empty. Fault rule: "GetAdaptersAddresses".
#pragma once

#include <cstddef>

#include "platform/win/guiddef.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/types.hpp"

namespace kv::win {

using USHORT = uint16_t;
using UINT8 = uint8_t;
using ULONG64 = uint64_t;
using CHAR = char;
using ADDRESS_FAMILY = USHORT;

// Winsock's address-family numbers (AF_INET6 is 23 on Windows, 10 on Linux, whose AF_*
// macros keep their names).
inline constexpr ULONG WS_AF_UNSPEC = 0;
inline constexpr ULONG WS_AF_INET = 2;
inline constexpr ULONG WS_AF_INET6 = 23;

inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};
static_assert(sizeof(SOCKADDR) == 16);

struct IN_ADDR {
  BYTE s_b[4];  // network order
};
struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network order
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct IN6_ADDR {
  BYTE Byte[16];
};
struct SOCKADDR_IN6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN6) == 28);

struct SOCKET_ADDRESS {
  SOCKADDR* lpSockaddr;
  INT iSockaddrLength;
};
static_assert(sizeof(SOCKET_ADDRESS) == 16);

inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
inline constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;
inline constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;

inline constexpr ULONG IF_TYPE_OTHER = 1;
inline constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr ULONG IF_TYPE_IEEE80211 = 71;
inline constexpr ULONG IF_TYPE_TUNNEL = 131;

enum IF_OPER_STATUS : int32_t {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

inline constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;
inline constexpr size_t MAX_DHCPV6_DUID_LENGTH = 130;

struct IP_ADAPTER_UNICAST_ADDRESS_LH {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    } s;
  } u;
  IP_ADAPTER_UNICAST_ADDRESS_LH* Next;
  SOCKET_ADDRESS Address;
  int32_t PrefixOrigin;
  int32_t SuffixOrigin;
  int32_t DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UINT8 OnLinkPrefixLength;
};
static_assert(sizeof(IP_ADAPTER_UNICAST_ADDRESS_LH) == 64);
static_assert(offsetof(IP_ADAPTER_UNICAST_ADDRESS_LH, OnLinkPrefixLength) == 56);

struct IP_ADAPTER_GATEWAY_ADDRESS_LH {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Reserved;
    } s;
  } u;
  IP_ADAPTER_GATEWAY_ADDRESS_LH* Next;
  SOCKET_ADDRESS Address;
};
static_assert(sizeof(IP_ADAPTER_GATEWAY_ADDRESS_LH) == 32);

// Lists the simulated machine never fills.
struct IP_ADAPTER_ANYCAST_ADDRESS_XP;
struct IP_ADAPTER_MULTICAST_ADDRESS_XP;
struct IP_ADAPTER_DNS_SERVER_ADDRESS_XP;
struct IP_ADAPTER_PREFIX_XP;
struct IP_ADAPTER_WINS_SERVER_ADDRESS_LH;
struct IP_ADAPTER_DNS_SUFFIX;

struct IP_ADAPTER_ADDRESSES_LH {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    } s;
  } u;
  IP_ADAPTER_ADDRESSES_LH* Next;
  CHAR* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS_LH* FirstUnicastAddress;
  IP_ADAPTER_ANYCAST_ADDRESS_XP* FirstAnycastAddress;
  IP_ADAPTER_MULTICAST_ADDRESS_XP* FirstMulticastAddress;
  IP_ADAPTER_DNS_SERVER_ADDRESS_XP* FirstDnsServerAddress;
  WCHAR* DnsSuffix;
  WCHAR* Description;
  WCHAR* FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  IF_OPER_STATUS OperStatus;
  ULONG Ipv6IfIndex;
  ULONG ZoneIndices[16];
  IP_ADAPTER_PREFIX_XP* FirstPrefix;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  IP_ADAPTER_WINS_SERVER_ADDRESS_LH* FirstWinsServerAddress;
  IP_ADAPTER_GATEWAY_ADDRESS_LH* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  ULONG64 Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  uint32_t CompartmentId;
  GUID NetworkGuid;
  int32_t ConnectionType;
  int32_t TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  IP_ADAPTER_DNS_SUFFIX* FirstDnsSuffix;
};
static_assert(sizeof(IP_ADAPTER_ADDRESSES_LH) == 448);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, PhysicalAddress) == 80);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, IfType) == 100);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, FirstGatewayAddress) == 208);
using IP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES_LH;
using IP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS_LH;
using IP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_GATEWAY_ADDRESS_LH;

// GetAdaptersAddresses: fills the caller's buffer with the linked adapter records. A
// buffer smaller than needed (or none) answers ERROR_BUFFER_OVERFLOW with the needed size
// in *size; no adapter answers ERROR_NO_DATA; a family other than WS_AF_UNSPEC,
// WS_AF_INET or WS_AF_INET6 answers ERROR_INVALID_PARAMETER.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, IP_ADAPTER_ADDRESSES* addresses, ULONG* size);

}  // namespace kv::win
