// The neighbour table of IP Helper over the namespace's ARP table.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/win/iphlpapi.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_net.hpp"

namespace kv::win {

namespace {

// A table row can carry both bits, so they are tested one by one: 0x6 is an entry that is
// permanent and also has its hardware address.
constexpr unsigned kAtfComplete = 0x2, kAtfPermanent = 0x4;

struct ArpRow {
  uint32_t address = 0;  // network order
  unsigned flags = 0;
  uint8_t mac[6] = {};
  std::string device;
};

// Reads six hex pairs through a local array, so `out` stays untouched unless the whole address
// parses. "02:42:ac:11:00:02" gives 0x02, 0x42, 0xac, 0x11, 0x00, 0x02.
bool parse_mac(const std::string& text, uint8_t out[6]) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The calling thread's namespace: a test moves its main thread, not the whole process.
std::vector<ArpRow> read_arp_table() {
  std::vector<ArpRow> rows;
  std::ifstream in("/proc/thread-self/net/arp");
  // Falls back to the process-wide path where the per-thread one cannot be opened. If neither
  // opens, the loop reads nothing and the caller gets an empty list.
  if (!in) in.open("/proc/self/net/arp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, hw_type, flags, mac, mask, device;
    // A row short of six columns, or one whose address or MAC does not parse below, is skipped
    // without ending the read.
    if (!(fields >> ip >> hw_type >> flags >> mac >> mask >> device)) continue;
    ArpRow r;
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || !parse_mac(mac, r.mac)) continue;
    r.address = a.s_addr;
    r.flags = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
    r.device = device;
    rows.push_back(r);
  }
  return rows;
}

// A usable answer needs the complete bit and a nonzero MAC. An unanswered entry can be listed with
// an all-zero address, which must not reach a caller as a real one.
bool resolved(const ArpRow& r) {
  return (r.flags & kAtfComplete) && (r.mac[0] | r.mac[1] | r.mac[2] | r.mac[3] | r.mac[4] | r.mac[5]);
}

}  // namespace

DWORD GetIpNetTable2(ADDRESS_FAMILY family, MIB_IPNET_TABLE2** table) {
  if (!table) return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  if (family != WS_AF_UNSPEC && family != WS_AF_INET) return ERROR_INVALID_PARAMETER;
  if (auto code = winsim::fault("GetIpNetTable2")) return *code;
  // WS_AF_UNSPEC passes the family check, but the rows come from the ARP table, so IPv4 neighbours
  // are what it yields.
  const auto rows = read_arp_table();
  if (rows.empty()) return ERROR_NOT_FOUND;
  // One block holds the header and the rows. Counting from the offset of Table avoids counting its
  // declared element twice, and a single block lets FreeMibTable release everything with one free.
  const size_t bytes = offsetof(MIB_IPNET_TABLE2, Table) + rows.size() * sizeof(MIB_IPNET_ROW2);
  // The zero fill gives fields that the loop below leaves alone a defined value.
  auto* t = static_cast<MIB_IPNET_TABLE2*>(std::calloc(1, bytes));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    MIB_IPNET_ROW2& row = t->Table[i];
    row.Address.Ipv4.sin_family = static_cast<ADDRESS_FAMILY>(WS_AF_INET);
    // Both sides are in network order, so the four bytes are copied without a swap.
    std::memcpy(row.Address.Ipv4.sin_addr.s_b, &rows[i].address, 4);
    row.InterfaceIndex = ::if_nametoindex(rows[i].device.c_str());
    row.InterfaceLuid = row.InterfaceIndex;
    std::memcpy(row.PhysicalAddress, rows[i].mac, 6);
    row.PhysicalAddressLength = 6;
    // Permanent is tested first because such a row may also be complete: 0x6 gives NlnsPermanent,
    // 0x2 NlnsReachable and 0x0 NlnsIncomplete.
    row.State = (rows[i].flags & kAtfPermanent) ? NlnsPermanent
                : (rows[i].flags & kAtfComplete) ? NlnsReachable
                                                 : NlnsIncomplete;
  }
  *table = t;
  return NO_ERROR;
}

// Must stay paired with the calloc in GetIpNetTable2.
void FreeMibTable(PVOID memory) { std::free(memory); }

DWORD SendARP(IPAddr dest, IPAddr, PVOID mac, ULONG* length) {
  if (!mac || !length || *length < 6) return ERROR_INVALID_PARAMETER;
  if (auto code = winsim::fault("SendARP")) return *code;
  // Reads the table afresh on each call, so the polling below sees the kernel's progress. `mac`
  // and `length` are written only on a match.
  auto lookup = [&]() -> bool {
    for (const auto& r : read_arp_table())
      if (r.address == dest && resolved(r)) {
        std::memcpy(mac, r.mac, 6);
        *length = 6;
        return true;
      }
    return false;
  };
  if (lookup()) return NO_ERROR;
  // An ARP request is a link-layer broadcast: never on the machine's own network.
  if (!winsim::multicast_permitted_here()) return ERROR_BAD_NET_NAME;
  // A datagram to the discard port makes the kernel resolve the address first.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_GEN_FAILURE;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = dest;
  (void)::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  Clock& clock = process_clock();
  // Polls every 20 ms for up to three seconds. The send result is ignored because success is
  // judged by the table alone.
  const auto until = clock.mono_now() + std::chrono::seconds(3);
  while (clock.mono_now() < until) {
    if (lookup()) return NO_ERROR;
    clock.sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches an answer that came during the final sleep.
  return lookup() ? NO_ERROR : ERROR_BAD_NET_NAME;
}

}  // namespace kv::win
