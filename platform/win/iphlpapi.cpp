/*
 * Answers GetAdaptersAddresses from the Linux network interfaces. One pass gathers addresses, link
 * data, MTU and default gateways into plain Adapter values; a layout routine then runs over them
 * without a buffer to measure and, if the caller's buffer is large enough, once more to write the
 * linked records. The size check relies on both runs taking the same blocks in the same order.
 * Records, strings and socket addresses all lie in the caller's buffer, so none is freed on its
 * own.
 */
#include "platform/win/iphlpapi.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/interfaces.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_adapters.hpp"

namespace kv::win {

namespace {

constexpr unsigned kIffDormant = 0x20000;  // Linux's IFF_DORMANT (not in glibc's net/if.h)

struct Unicast {
  bool v6 = false;
  uint8_t bytes[16] = {};
  uint32_t scope = 0;
  uint8_t prefix = 0;
};

struct Adapter {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  unsigned short hatype = 0;
  std::vector<uint8_t> mac;
  std::vector<Unicast> unicast;
  std::vector<uint32_t> gateways;  // IPv4, host order
  ULONG mtu = 0;
};

uint8_t prefix_of(const sockaddr* mask, size_t n, size_t offset) {
  if (!mask) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(mask) + offset;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(p[i]));
  return static_cast<uint8_t>(bits);
}

ULONG if_type(const Adapter& a) {
  if (a.flags & IFF_LOOPBACK) return IF_TYPE_SOFTWARE_LOOPBACK;
  switch (a.hatype) {
    case ARPHRD_ETHER: {
      // Wireless links can report the Ethernet hardware type too, so sysfs tells them apart; with
      // the error code overload a failed lookup reads as not wireless.
      std::error_code ec;
      const std::filesystem::path sys = "/sys/class/net/" + a.name;
      if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec))
        return IF_TYPE_IEEE80211;
      return IF_TYPE_ETHERNET_CSMACD;
    }
    case ARPHRD_IEEE80211: return IF_TYPE_IEEE80211;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return IF_TYPE_TUNNEL;
    default: return IF_TYPE_OTHER;
  }
}

IF_OPER_STATUS oper_status(const Adapter& a) {
  if (!(a.flags & IFF_UP)) return IfOperStatusDown;
  // Tested before IFF_RUNNING, since a dormant link lacks that flag too and would otherwise read
  // as lower layer down.
  if (a.flags & kIffDormant) return IfOperStatusDormant;
  if (!(a.flags & IFF_RUNNING)) return IfOperStatusLowerLayerDown;
  return IfOperStatusUp;
}

std::vector<Adapter> collect_adapters(ULONG family) {
  std::vector<Adapter> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  // getifaddrs gives an interface one entry per address, so entries are merged by name. The
  // returned reference holds only until the next call, whose push_back may move the elements.
  auto find = [&](const char* name) -> Adapter& {
    for (auto& a : adapters)
      if (a.name == name) return a;
    Adapter a;
    a.name = name;
    a.index = ::if_nametoindex(name);
    adapters.push_back(std::move(a));
    return adapters.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    Adapter& a = find(i->ifa_name);
    a.flags = i->ifa_flags;
    if (!i->ifa_addr) continue;
    // This is Linux's family number while the requested family is Windows', so each is compared
    // with its own constants below. An adapter without an address of the requested family still
    // stays in the list.
    const int fam = i->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      a.hatype = ll->sll_hatype;
      // The cap matches the 8-byte PhysicalAddress field, into which lay_out copies the whole
      // vector.
      a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH));
    } else if (fam == AF_INET && family != WS_AF_INET6) {
      Unicast u;
      std::memcpy(u.bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      u.prefix = prefix_of(i->ifa_netmask, 4, offsetof(sockaddr_in, sin_addr));
      a.unicast.push_back(u);
    } else if (fam == AF_INET6 && family != WS_AF_INET) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      Unicast u;
      u.v6 = true;
      std::memcpy(u.bytes, &sin6->sin6_addr, 16);
      u.scope = sin6->sin6_scope_id;
      u.prefix = prefix_of(i->ifa_netmask, 16, offsetof(sockaddr_in6, sin6_addr));
      a.unicast.push_back(u);
    }
  }
  ::freeifaddrs(list);
  // An interface whose index could not be resolved has index 0 and sorts first; equal indexes keep
  // their getifaddrs order.
  std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });

  // The socket only gives the MTU ioctl something to act on. If it cannot be opened or the query
  // fails, the MTU stays 0.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& a : adapters) {
    ifreq req{};
    std::strncpy(req.ifr_name, a.name.c_str(), IFNAMSIZ - 1);
    if (probe >= 0 && ::ioctl(probe, SIOCGIFMTU, &req) == 0) a.mtu = static_cast<ULONG>(req.ifr_mtu);
  }
  if (probe >= 0) ::close(probe);

  if (auto routes = net::default_routes(); routes.ok()) {
    for (const auto& r : *routes) {
      // A default route without a next hop has no gateway address to report.
      if (r.gateway.is_unspecified()) continue;
      for (auto& a : adapters)
        if (a.name == r.interface_name) a.gateways.push_back(r.gateway.to_uint());
    }
  }
  return adapters;
}

// Lays the records out in a buffer; with no buffer it only measures.
class Arena {
 public:
  explicit Arena(uint8_t* base) : base_(base) {}
  template <class T>
  T* take(size_t count = 1, size_t align = alignof(T)) {
    // Rounds the offset up: 13 with alignment 8 becomes (13 + 7) / 8 * 8 = 16. Only the offset is
    // aligned, so the base must be aligned itself.
    used_ = (used_ + align - 1) / align * align;
    T* p = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
    used_ += sizeof(T) * count;
    // Callers rely on the zeroing: it terminates strings, ends the Next chains and leaves unset
    // fields and lists empty.
    if (p) std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
    return p;
  }
  size_t used() const { return used_; }
  bool writing() const { return base_ != nullptr; }

 private:
  uint8_t* base_;
  size_t used_ = 0;
};

WCHAR* wide(Arena& arena, const std::string& text) {
  // Text that does not convert becomes an empty string, which still takes one WCHAR for its
  // terminator.
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  WCHAR* p = arena.take<WCHAR>(w.size() + 1);
  if (p) std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
  return p;
}

SOCKET_ADDRESS socket_address(Arena& arena, const Unicast& u) {
  SOCKET_ADDRESS sa{};
  if (u.v6) {
    auto* s = arena.take<SOCKADDR_IN6>(1, 8);
    sa.iSockaddrLength = sizeof(SOCKADDR_IN6);
    if (s) {
      s->sin6_family = static_cast<ADDRESS_FAMILY>(WS_AF_INET6);
      std::memcpy(s->sin6_addr.Byte, u.bytes, 16);
      s->sin6_scope_id = u.scope;
      sa.lpSockaddr = reinterpret_cast<SOCKADDR*>(s);
    }
  } else {
    auto* s = arena.take<SOCKADDR_IN>(1, 8);
    sa.iSockaddrLength = sizeof(SOCKADDR_IN);
    if (s) {
      s->sin_family = static_cast<ADDRESS_FAMILY>(WS_AF_INET);
      std::memcpy(s->sin_addr.s_b, u.bytes, 4);
      sa.lpSockaddr = reinterpret_cast<SOCKADDR*>(s);
    }
  }
  return sa;
}

size_t lay_out(uint8_t* base, const std::vector<Adapter>& adapters, ULONG flags) {
  Arena arena(base);
  const auto settings = winsim::read_adapter_settings();
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  for (const auto& a : adapters) {
    auto* rec = arena.take<IP_ADAPTER_ADDRESSES>();
    // While measuring, rec is null, so prev stays null and nothing is linked.
    if (prev) prev->Next = rec;
    prev = rec;
    char* name = arena.take<char>(a.name.size() + 1);
    if (name) std::memcpy(name, a.name.c_str(), a.name.size() + 1);
    WCHAR* suffix = wide(arena, "");
    const auto set = settings.find(a.name);
    const bool has_set = set != settings.end();
    WCHAR* description = wide(arena, has_set && set->second.description ? *set->second.description : a.name);
    WCHAR* friendly = (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? wide(arena, "") : wide(arena, a.name);
    IP_ADAPTER_UNICAST_ADDRESS* prev_u = nullptr;
    IP_ADAPTER_UNICAST_ADDRESS* first_u = nullptr;
    if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
      for (const auto& u : a.unicast) {
        auto* ur = arena.take<IP_ADAPTER_UNICAST_ADDRESS>();
        const SOCKET_ADDRESS sa = socket_address(arena, u);
        // Skipped only after both blocks are taken, so the measuring run counts the record and its
        // socket address.
        if (!ur) continue;
        ur->u.s.Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        ur->Address = sa;
        ur->PrefixOrigin = 1;  // manual
        ur->SuffixOrigin = 1;
        ur->DadState = 4;      // preferred
        ur->ValidLifetime = ur->PreferredLifetime = ur->LeaseLifetime = 0xFFFFFFFFu;
        ur->OnLinkPrefixLength = u.prefix;
        if (prev_u) prev_u->Next = ur;
        else first_u = ur;
        prev_u = ur;
      }
    }
    IP_ADAPTER_GATEWAY_ADDRESS* prev_g = nullptr;
    IP_ADAPTER_GATEWAY_ADDRESS* first_g = nullptr;
    if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
      for (uint32_t g : a.gateways) {
        auto* gr = arena.take<IP_ADAPTER_GATEWAY_ADDRESS>();
        Unicast u;
        const uint32_t n = htonl(g);
        std::memcpy(u.bytes, &n, 4);
        const SOCKET_ADDRESS sa = socket_address(arena, u);
        if (!gr) continue;
        gr->u.s.Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
        gr->Address = sa;
        if (prev_g) prev_g->Next = gr;
        else first_g = gr;
        prev_g = gr;
      }
    }
    if (!rec) continue;
    rec->u.s.Length = sizeof(IP_ADAPTER_ADDRESSES);
    rec->u.s.IfIndex = a.index;
    rec->AdapterName = name;
    rec->FirstUnicastAddress = first_u;
    rec->DnsSuffix = suffix;
    rec->Description = description;
    rec->FriendlyName = friendly;
    std::memcpy(rec->PhysicalAddress, a.mac.data(), a.mac.size());
    rec->PhysicalAddressLength = static_cast<ULONG>(a.mac.size());
    rec->Mtu = a.mtu;
    rec->IfType = if_type(a);
    // The wireless setting only switches between Ethernet and 802.11; loopback, tunnel and other
    // types keep what if_type found.
    if (has_set && set->second.wireless && rec->IfType == IF_TYPE_ETHERNET_CSMACD && *set->second.wireless)
      rec->IfType = IF_TYPE_IEEE80211;
    else if (has_set && set->second.wireless && rec->IfType == IF_TYPE_IEEE80211 && !*set->second.wireless)
      rec->IfType = IF_TYPE_ETHERNET_CSMACD;
    rec->OperStatus = oper_status(a);
    rec->Ipv6IfIndex = a.index;
    rec->FirstGatewayAddress = first_g;
    rec->Luid = a.index;
  }
  return arena.used();
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  if (auto code = winsim::fault("GetAdaptersAddresses")) return *code;
  if (!size || reserved || (family != AF_UNSPEC && family != AF_INET && family != WS_AF_INET6))
    return ERROR_INVALID_PARAMETER;
  const auto adapters = collect_adapters(family);
  // A failing getifaddrs also gives an empty list, so it is reported as no data too.
  if (adapters.empty()) return ERROR_NO_DATA;
  const size_t needed = lay_out(nullptr, adapters, flags);
  if (!addresses || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Offsets are aligned relative to the buffer's start, so a misaligned buffer would misalign the
  // records. Checked after the size, so a call that only asks for the size is answered first.
  if (reinterpret_cast<uintptr_t>(addresses) % alignof(IP_ADAPTER_ADDRESSES) != 0) return ERROR_INVALID_PARAMETER;
  lay_out(reinterpret_cast<uint8_t*>(addresses), adapters, flags);
  return ERROR_SUCCESS;
}

}  // namespace kv::win
