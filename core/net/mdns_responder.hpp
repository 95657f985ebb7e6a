// A small multicast DNS responder on one IPv4 interface, over Asio on the caller's
// executor: it holds UDP port 5353 (shared with other responders on the machine), is a
// member of 224.0.0.251 on the interface, sends with IP TTL 255, announces each
// registered service twice one second apart, answers queries as mdns_zone.hpp describes,
// and sends a goodbye (TTL 0) for each service it withdraws.
//
// Joining the group goes through platform/net, which refuses it in the machine's own
// network namespace: create() then fails and nothing is ever multicast there.
//
// The receive loop survives every packet: anything over 9000 bytes, from off the link
// (checked before any parsing), unparsable or not a query for us is counted and dropped.
//
// A responder and its methods belong to the executor's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/mdns_zone.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::net::mdns {

struct ResponderStats {
  uint64_t received = 0;        // datagrams read
  uint64_t oversize = 0;        // dropped: more than kMaxPacketBytes
  uint64_t malformed = 0;       // dropped: not a DNS message
  uint64_t ignored = 0;         // parsed, but nothing to say (not a query for us, off-link, rate limit)
  uint64_t replies = 0;         // replies sent (multicast or unicast)
  uint64_t announcements = 0;   // announcement packets sent
  uint64_t goodbyes = 0;        // goodbye packets sent
  uint64_t send_failures = 0;   // sends refused or failed
  uint64_t receive_errors = 0;  // failed reads (the loop goes on)
  uint64_t name_steps = 0;      // parse work: name labels read and pointers followed
};

class Responder {
 public:
  // Opens 0.0.0.0:5353 (shared), joins 224.0.0.251 on the interface that holds
  // `interface_address` and starts the receive loop. Fails when no interface holds the
  // address, the port cannot be bound or the group cannot be joined.
  static Result<std::shared_ptr<Responder>> create(const boost::asio::any_io_executor& executor,
                                                   const boost::asio::ip::address_v4& interface_address,
                                                   Clock& clock = process_clock());
  ~Responder();  // shutdown()
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Serves the records and announces them now and once more a second later; answers the
  // full name. Fails on a name already registered here or after shutdown.
  Result<std::string> register_service(ServiceRecords records);
  // Withdraws a service with a goodbye; nothing for an unknown name.
  void unregister_service(std::string_view full_name);
  // Withdraws every service and closes the socket. Idempotent; never fails.
  void shutdown();

  ResponderStats stats() const;
  const boost::asio::ip::address_v4& interface_address() const;

  struct Impl;

 private:
  explicit Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::net::mdns
