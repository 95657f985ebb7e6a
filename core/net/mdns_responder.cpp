/*
 * Runs the network side of the responder: a shared UDP socket, a receive loop and the delayed
 * second announcements. A datagram passes from receive_loop to Impl::handle, which filters and
 * parses it, asks the zone for a reply and sends that by multicast or back to the querier.
 * Registering and withdrawing a service change the zone and send the matching packet at once. The
 * coroutines share the Impl through shared_ptr, so it can outlive the Responder, and the closed
 * flag tells them to stop. Shutdown must send the goodbyes before it sets that flag, because
 * send() refuses afterwards.
 */
#include "core/net/mdns_responder.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <vector>

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "platform/net/datagram.hpp"
#include "platform/net/interfaces.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::net::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kAnnounceGap = std::chrono::seconds(1);
// Keeps a read error that repeats at once from turning the loop into a busy spin.
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(20);
constexpr int kMulticastTtl = 255;

// Map key that ignores ASCII case, as the zone does when it looks up full names.
std::string name_key(std::string_view full_name) {
  std::string out(full_name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// The clock is held by reference and must outlive the Impl, which a running coroutine may keep
// alive after the Responder is gone.
struct Responder::Impl {
  Impl(const asio::any_io_executor& ex, const asio::ip::address_v4& iface, uint8_t prefix, Clock& c)
      : executor(ex), socket(ex), interface_address(iface), clock(c), zone(iface, prefix, c) {}

  asio::any_io_executor executor;
  udp::socket socket;
  asio::ip::address_v4 interface_address;
  Clock& clock;
  Zone zone;
  bool closed = false;
  async::Task receiver;
  std::map<std::string, async::Task> announcers;  // by lower-case full name

  // Each counter is atomic by itself; stats() loads them one after another, so its numbers need
  // not belong to one instant.
  std::atomic<uint64_t> received{0}, oversize{0}, malformed{0}, ignored{0}, replies{0}, announcements{0},
      goodbyes{0}, send_failures{0}, receive_errors{0}, name_steps{0};

  // Closed or empty returns false without counting a failure; an empty packet is what
  // Zone::goodbye gives when it cannot encode. The socket is non-blocking, so a full send buffer
  // shows up as an error and the packet is dropped, not retried.
  bool send(const std::vector<uint8_t>& packet, const udp::endpoint& to) {
    if (closed || packet.empty()) return false;
    if (!check_datagram_destination(to.address()).ok()) {
      ++send_failures;
      return false;
    }
    boost::system::error_code ec;
    socket.send_to(asio::buffer(packet), to, 0, ec);
    if (ec) {
      ++send_failures;
      return false;
    }
    return true;
  }

  bool send_multicast(const std::vector<uint8_t>& packet) {
    return send(packet, udp::endpoint(asio::ip::make_address_v4(kMdnsGroup), kMdnsPort));
  }

  void handle(std::span<const uint8_t> packet, const udp::endpoint& from) {
    ++received;
    if (packet.size() > kMaxPacketBytes) {
      ++oversize;
      return;
    }
    // The sender first: a packet from off the link costs no parsing at all.
    if (!from.address().is_v4() || !zone.on_link(from.address().to_v4())) {
      ++ignored;
      return;
    }
    ParseWork work;
    auto message = parse_dns_message(packet, &work);
    // Added before the result is tested, so refused messages count their parsing work too.
    name_steps += work.name_steps;
    if (!message.ok()) {
      ++malformed;
      return;
    }
    // The source port goes along because the zone uses it to choose between a unicast and a
    // multicast reply.
    auto reply = zone.answer(*message, Querier{from.address().to_v4(), from.port()});
    if (!reply) {
      ++ignored;
      return;
    }
    const bool sent = reply->unicast ? send(reply->packet, from) : send_multicast(reply->packet);
    if (sent) ++replies;
  }
};

namespace {

// impl is taken by value, so the coroutine frame keeps the Impl alive for as long as the loop
// runs.
asio::awaitable<void> receive_loop(std::shared_ptr<Responder::Impl> impl) {
  std::vector<uint8_t> buffer(kMaxPacketBytes + 1);  // one byte more shows an oversize datagram
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
    // Three signs of an end: the flag set by shutdown(), a cancelled read, or a socket already
    // closed. Without this test the loop would keep retrying a closed socket.
    if (impl->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      ++impl->receive_errors;
      asio::steady_timer pause(impl->executor, kReceiveErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    try {
      impl->handle(std::span<const uint8_t>(buffer.data(), n), from);
    } catch (const std::exception&) {
      ++impl->malformed;  // a packet never ends the loop
    }
  }
}

// full_name is a copy because the coroutine outlives the caller's string.
asio::awaitable<void> announce_again(std::shared_ptr<Responder::Impl> impl, std::string full_name) {
  co_await async::sleep_for(kAnnounceGap, impl->clock);
  if (impl->closed) co_return;
  // The service may have been withdrawn during the sleep; the zone then has no announcement and
  // nothing is sent.
  if (auto packet = impl->zone.announcement(full_name)) {
    if (impl->send_multicast(*packet)) ++impl->announcements;
  }
}

}  // namespace

Result<std::shared_ptr<Responder>> Responder::create(const asio::any_io_executor& executor,
                                                     const asio::ip::address_v4& interface_address, Clock& clock) {
  const auto any = asio::ip::address_v4::any();
  const auto group = asio::ip::make_address_v4(kMdnsGroup);
  // Where multicast is not permitted (the machine's own network), nothing is even bound.
  if (auto st = check_datagram_destination(group); !st) return std::move(st).error();
  // The prefix length lets the zone tell on-link senders from others; if it stays empty, no
  // interface holds the address.
  std::optional<uint8_t> prefix;
  KV_TRY_ASSIGN(auto interfaces, list_interface_addresses());
  for (const auto& entry : interfaces)
    if (entry.address.is_v4() && entry.address.to_v4() == interface_address) prefix = entry.prefix_length;
  if (!prefix)
    return Error(Error::os(WSAEADDRNOTAVAIL)).context("no interface holds " + interface_address.to_string());

  // fd is a bare descriptor until the Asio socket adopts it, so each failure up to and including
  // assign() has to close it by hand.
  auto fd = open_udp_socket(any, kMdnsPort, PortSharing::shared);
  if (!fd.ok()) return std::move(fd).error().context("binding UDP port 5353");
  if (auto st = join_multicast_group(*fd, group, interface_address); !st) {
    close_socket(*fd);
    return std::move(st).error().context("joining 224.0.0.251 on " + interface_address.to_string());
  }
  if (auto st = set_multicast_interface_index(*fd, interface_address); !st) {
    close_socket(*fd);
    return std::move(st).error().context("choosing the multicast interface " + interface_address.to_string());
  }

  auto impl = std::make_shared<Impl>(executor, interface_address, *prefix, clock);
  boost::system::error_code ec;
  impl->socket.assign(udp::v4(), *fd, ec);
  if (ec) {
    close_socket(*fd);
    return Error("adopting the mDNS socket: " + ec.message());
  }
  // mDNS packets carry IP TTL 255 so receivers can tell they came from the link itself.
  impl->socket.set_option(asio::ip::multicast::hops(kMulticastTtl), ec);
  // Each call overwrites ec, so the chain stops at the first failure to keep its reason.
  if (!ec) impl->socket.set_option(asio::ip::unicast::hops(kMulticastTtl), ec);
  // Lets other programs on this machine hear the packets. Our own may come back too; they are
  // responses, so the zone gives no answer to them.
  if (!ec) impl->socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return Error("setting up the mDNS socket: " + ec.message());  // the socket closes with impl

  // Impl owns the receive task, so a strong pointer in the task's callback could make the two keep
  // each other alive.
  std::weak_ptr<Impl> weak = impl;
  impl->receiver = async::spawn(executor, "mdns-receive", receive_loop(impl), [weak] {
    if (auto i = weak.lock()) {
      boost::system::error_code ignored;
      i->socket.close(ignored);
    }
  });
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Responder>(new Responder(std::move(impl)));
}

// Dropping impl_ alone would not do: the receive loop holds its own reference and would keep the
// socket open.
Responder::~Responder() { shutdown(); }

Result<std::string> Responder::register_service(ServiceRecords records) {
  if (impl_->closed) return Error("the mDNS responder is shut down");
  // Copied first, since records is moved into the zone.
  std::string full_name = records.full_name;
  KV_TRY(impl_->zone.add(std::move(records)));
  // A failed send does not fail the registration; it shows only in the counters.
  if (auto packet = impl_->zone.announcement(full_name)) {
    if (impl_->send_multicast(*packet)) ++impl_->announcements;
  }
  auto& slot = impl_->announcers[name_key(full_name)];
  slot.abort();
  slot = async::spawn(impl_->executor, "mdns-announce", announce_again(impl_, full_name));
  return full_name;
}

void Responder::unregister_service(std::string_view full_name) {
  // Stops a pending second announcement first, so it cannot follow the goodbye and put the records
  // back into caches.
  if (auto it = impl_->announcers.find(name_key(full_name)); it != impl_->announcers.end()) {
    it->second.abort();
    impl_->announcers.erase(it);
  }
  // Removal comes before the goodbye because goodbye() looks at the services still left.
  auto removed = impl_->zone.remove(full_name);
  if (!removed) return;
  if (impl_->send_multicast(impl_->zone.goodbye(*removed))) ++impl_->goodbyes;
}

void Responder::shutdown() {
  if (!impl_ || impl_->closed) return;
  // full_names() returns copies, so the zone can shrink during the loop.
  for (const auto& name : impl_->zone.full_names()) unregister_service(name);
  impl_->closed = true;
  impl_->receiver.abort();
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

ResponderStats Responder::stats() const {
  // The initialiser is positional and must follow the field order of ResponderStats.
  const Impl& i = *impl_;
  return ResponderStats{i.received.load(),      i.oversize.load(), i.malformed.load(),
                        i.ignored.load(),       i.replies.load(),  i.announcements.load(),
                        i.goodbyes.load(),      i.send_failures.load(), i.receive_errors.load(),
                        i.name_steps.load()};
}

const asio::ip::address_v4& Responder::interface_address() const { return impl_->interface_address; }

}  // namespace kv::net::mdns
