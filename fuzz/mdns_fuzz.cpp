// Fuzz target: the DNS messages the mDNS responder reads from the network.
//
// Every input is parsed; a parsed message must encode again and read back the same, and
// is handed to a responder zone (with one registered service) as a query from the link,
// from port 5353 or, when the first byte is odd, from a legacy resolver's port. A reply
// the zone makes must itself parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/net/mdns_message.hpp"
#include "core/net/mdns_zone.hpp"
#include "platform/base/clock.hpp"

namespace {

using namespace kv::net::mdns;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_questions(const DnsQuestion& a, const DnsQuestion& b) {
  return same_name(a.name, b.name) && a.type == b.type && a.klass == b.klass && a.unicast_response == b.unicast_response;
}

bool same_records(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_record_data(a[i], b[i]) || a[i].ttl != b[i].ttl || a[i].cache_flush != b[i].cache_flush) return false;
  return true;
}

struct World {
  kv::ManualClock clock;
  Zone zone{boost::asio::ip::make_address_v4("192.0.2.20"), 24, clock};
  World() {
    ServiceDescription d;
    d.service_type = "_kelvara._tcp.local.";
    d.instance = "DESKTOP-AB12-3f2a9c1e";
    d.host_label = "DESKTOP-AB12-3f2a9c1e";
    d.address = boost::asio::ip::make_address_v4("192.0.2.20");
    d.port = 50123;
    d.txt = {{"d", "3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa"}, {"v", "1"}};
    check(zone.add(*describe_service(d)).ok());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  auto message = parse_dns_message(std::span<const uint8_t>(data, size));
  if (!message.ok()) return 0;

  if (auto wire = encode_dns_message(*message); wire.ok()) {
    auto again = parse_dns_message(*wire);
    check(again.ok());
    check(again->id == message->id && again->flags == message->flags);
    check(again->questions.size() == message->questions.size());
    for (size_t i = 0; i < message->questions.size(); ++i)
      check(same_questions(again->questions[i], message->questions[i]));
    check(same_records(again->answers, message->answers));
    check(same_records(again->authorities, message->authorities));
    check(same_records(again->additionals, message->additionals));
  }

  world.clock.advance(std::chrono::milliseconds(size > 0 ? data[size - 1] * 8 : 0));
  const uint16_t port = (size > 0 && (data[0] & 1)) ? 40000 : kMdnsPort;
  if (auto reply = world.zone.answer(*message, Querier{boost::asio::ip::make_address_v4("192.0.2.30"), port})) {
    auto parsed = parse_dns_message(reply->packet);
    check(parsed.ok());
    check(parsed->is_response());
    check(reply->unicast == (port != kMdnsPort));
  }
  return 0;
}
