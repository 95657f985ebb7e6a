// IP Helper: GetAdaptersAddresses and the Winsock address records it hands out, with
// Windows' layouts (x64) and address-family numbers.
//
// On the simulated machine the adapters are the interfaces of the calling thread's
// network namespace (getifaddrs), in interface-index order: the interface name is the
// adapter name, friendly name and description (a description and the 802.11 type set by
// `winsim adapter set` replace the name and the Ethernet type); the interface type is Ethernet (6) for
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

// ---- neighbour table -------------------------------------------------------------------
//
// On the simulated machine the neighbour table is the IPv4 ARP table of the calling
// thread's network namespace (/proc/thread-self/net/arp): a complete entry reads
// reachable (permanent when the kernel holds it so), an unresolved one incomplete with an
// all-zero address. Fault rules: "GetIpNetTable2", "SendARP".

using NET_IFINDEX = ULONG;
using IPAddr = ULONG;  // an IPv4 address in network order
inline constexpr size_t IF_MAX_PHYS_ADDRESS_LENGTH = 32;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD NO_ERROR = 0;

union SOCKADDR_INET {
  SOCKADDR_IN Ipv4;
  SOCKADDR_IN6 Ipv6;
  ADDRESS_FAMILY si_family;
};
static_assert(sizeof(SOCKADDR_INET) == 28);

enum NL_NEIGHBOR_STATE : int32_t {
  NlnsUnreachable = 0,
  NlnsIncomplete = 1,
  NlnsProbe = 2,
  NlnsDelay = 3,
  NlnsStale = 4,
  NlnsReachable = 5,
  NlnsPermanent = 6,
};

struct MIB_IPNET_ROW2 {
  SOCKADDR_INET Address;
  NET_IFINDEX InterfaceIndex;
  ULONG64 InterfaceLuid;
  BYTE PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  NL_NEIGHBOR_STATE State;
  BYTE Flags;  // bit 0 IsRouter, bit 1 IsUnreachable
  ULONG ReachabilityTime;
};
static_assert(sizeof(MIB_IPNET_ROW2) == 88);
static_assert(offsetof(MIB_IPNET_ROW2, InterfaceLuid) == 32);
static_assert(offsetof(MIB_IPNET_ROW2, PhysicalAddress) == 40);
static_assert(offsetof(MIB_IPNET_ROW2, PhysicalAddressLength) == 72);

struct MIB_IPNET_TABLE2 {
  ULONG NumEntries;
  MIB_IPNET_ROW2 Table[1];
};
static_assert(offsetof(MIB_IPNET_TABLE2, Table) == 8);

// The neighbour rows of a family (WS_AF_UNSPEC, WS_AF_INET; IPv6 rows are never listed
// here) in a table the caller releases with FreeMibTable. ERROR_NOT_FOUND when there is no
// row (and *table stays null); ERROR_INVALID_PARAMETER for another family or no out-pointer.
DWORD GetIpNetTable2(ADDRESS_FAMILY family, MIB_IPNET_TABLE2** table);
void FreeMibTable(PVOID memory);

// Resolves an IPv4 address on the link to its physical address: asks the kernel to
// resolve it (one datagram to the discard port of `dest`, which makes the kernel send its
// ARP request) and waits up to 3 s on the process clock for the neighbour entry. An ARP
// request is a broadcast, so where broadcasts are refused (the machine's own network,
// platform/sim/winsim_net.hpp) only the neighbour table answers.
// NO_ERROR with the address and its length; ERROR_BAD_NET_NAME when nobody answered;
// ERROR_INVALID_PARAMETER for a null buffer or length, or a length below 6.
DWORD SendARP(IPAddr dest, IPAddr src, PVOID mac, ULONG* length);

}  // namespace kv::win
