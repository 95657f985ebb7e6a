// What a small mDNS responder knows and says, without sockets: the records of each
// registered DNS-SD service, the announcement and goodbye packets, and the reply (if any)
// to one received message:
// - PTR, SRV, TXT, A and ANY questions are answered from the registered records, with the
//   SRV, TXT and A records as additional records of a PTR answer and the A record of an
//   SRV answer; records the querier lists as known answers (with at least half their TTL
//   left) are left out;
// - a query from port 5353 gets a multicast reply, each record at most once a second
//   (every 250 ms for a probe);
// - a query from any other port (a legacy resolver) gets a unicast reply to that port
//   with its id and questions, TTLs of at most 10 s and no cache-flush bit, each record at
//   most once a second per querier;
// - responses, non-query opcodes and messages from off-link sources get nothing.
// Times come from the injected clock.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/mdns_message.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::net::mdns {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";
inline constexpr uint32_t kHostRecordTtl = 120;      // A
inline constexpr uint32_t kServiceRecordTtl = 4500;  // PTR, SRV, TXT
inline constexpr uint32_t kLegacyUnicastMaxTtl = 10;

// One DNS-SD service as the caller describes it.
struct ServiceDescription {
  std::string service_type;  // "_name._tcp.local." or "_name._udp.local."
  std::string instance;      // the instance label: one label of at most 63 bytes
  std::string host_label;    // the target host's label: the host name is "<label>.local."
  boost::asio::ip::address_v4 address;  // the host's IPv4 address (A record only)
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key=value, in this order
};

// The records of a described service.
struct ServiceRecords {
  std::string full_name;       // "<instance>.<service type>"
  DnsRecord ptr;               // service type -> instance (shared)
  DnsRecord srv;               // instance -> host and port (unique)
  DnsRecord txt;               // instance -> key=value strings (unique)
  DnsRecord a;                 // host -> address (unique)
  DnsRecord type_enumeration;  // _services._dns-sd._udp.local. -> service type (shared)
};

// Checks a description and builds its records; fails with the reason.
Result<ServiceRecords> describe_service(const ServiceDescription& description);

struct Querier {
  boost::asio::ip::address_v4 address;
  uint16_t port = 0;
};

struct Reply {
  std::vector<uint8_t> packet;
  bool unicast = false;  // to the querier's address and port; else to 224.0.0.251:5353
};

class Zone {
 public:
  // The interface the responder serves: its address and on-link prefix length.
  Zone(boost::asio::ip::address_v4 interface_address, uint8_t prefix_length, Clock& clock = process_clock());

  // Refuses a second service with the same full name.
  Status add(ServiceRecords records);
  // Removes a service; answers its records, or nothing when it is not registered.
  std::optional<ServiceRecords> remove(std::string_view full_name);
  bool contains(std::string_view full_name) const;
  std::vector<std::string> full_names() const;

  // An unsolicited response with every record of a registered service (counted as
  // multicast now); nothing when it is not registered.
  std::optional<std::vector<uint8_t>> announcement(std::string_view full_name);
  // The same records with TTL 0, for records that were just removed. The type
  // enumeration record goes only when no other service of that type is left.
  std::vector<uint8_t> goodbye(const ServiceRecords& removed) const;

  // The reply to one received message, or nothing.
  std::optional<Reply> answer(const DnsMessage& message, const Querier& from);

  // Whether a querier's address is on the served link (or this host's loopback).
  bool on_link(const boost::asio::ip::address_v4& address) const;

 private:
  enum Kind : uint8_t { kPtr, kSrv, kTxt, kA, kTypes, kKinds };
  struct Service {
    ServiceRecords records;
    std::optional<Clock::MonoTime> last_multicast[kKinds];
    const DnsRecord& record(Kind k) const;
  };
  struct Pick {
    size_t service;
    Kind kind;
  };

  std::vector<Pick> select(const DnsMessage& message) const;
  std::vector<Pick> additionals_for(const std::vector<Pick>& answers) const;
  bool known_to_querier(const DnsMessage& message, const DnsRecord& record) const;
  bool legacy_allowed(const Querier& from, const Pick& pick, Clock::MonoTime now);

  boost::asio::ip::address_v4 interface_address_;
  uint32_t mask_ = 0;
  Clock& clock_;
  std::vector<Service> services_;
  std::map<std::string, Clock::MonoTime> legacy_sent_;  // querier and record -> last unicast answer
};

}  // namespace kv::net::mdns
