// Advertising the host on the local network by mDNS: one "_kelvara._tcp.local." service
// that points at the host's LAN IPv4 address and LAN port, with the device id in TXT d and
// v=1. A task checks every period (10 s) which address the host would advertise and
// advertises, re-advertises with a fresh responder, or withdraws accordingly. Best effort:
// direct connections work without it (the pairing QR carries the LAN URL).
//
// The run loop's start-up spawns it:
//   kv::async::Task mdns = kv::runtime::spawn_mdns_advertiser(executor, {
//       .device_id = identity.device_id, .host_name = identity.host_name, .port = lan_port});
//   ...
//   mdns.abort();  // at exit: the task's state goes, which withdraws the advertisement
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/task.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::net::mdns {
class Responder;
}

namespace kv::runtime {

inline constexpr std::string_view kMdnsServiceType = "_kelvara._tcp.local.";
inline constexpr std::chrono::seconds kMdnsPeriod{10};
inline constexpr std::string_view kMdnsLogTarget = "host_runtime::mdns_advertise";

// The instance label: the host name without one trailing '.' and without a trailing
// ".local" (exactly, in lower case), dots turned into '-', then '-' and the device id up
// to its first '-' cut to 8 characters. The host part loses whole characters from its end
// until the label fits 63 bytes. Without an id part the label is the host part alone.
std::string mdns_instance_label(std::string_view host_name, std::string_view device_id);

// One live registration: the service's full name and the responder that holds it.
// Dropping it withdraws the service (stop_mdns_advertisement).
class MdnsAdvertisement {
 public:
  MdnsAdvertisement(std::string full_name, std::shared_ptr<net::mdns::Responder> responder);
  MdnsAdvertisement(MdnsAdvertisement&& other) noexcept;
  MdnsAdvertisement& operator=(MdnsAdvertisement&& other) noexcept;
  ~MdnsAdvertisement();

  const std::string& full_name() const { return full_name_; }

 private:
  friend void stop_mdns_advertisement(MdnsAdvertisement advertisement);
  void stop();

  std::string full_name_;
  std::shared_ptr<net::mdns::Responder> responder_;
};

// Advertises the service for this address on a responder of its own (on the executor,
// with the clock for its announcements), and logs the instance label.
Result<MdnsAdvertisement> advertise_mdns(const boost::asio::any_io_executor& executor, Clock& clock,
                                         std::string_view device_id, std::string_view host_name,
                                         const boost::asio::ip::address_v4& ip, uint16_t port);
// Withdraws the service with a goodbye and shuts its responder down; never fails.
void stop_mdns_advertisement(MdnsAdvertisement advertisement);

namespace mdns_outcome {
struct Unchanged {};
struct Advertised {
  boost::asio::ip::address_v4 ip;
};
struct Readvertised {
  boost::asio::ip::address_v4 from;
  boost::asio::ip::address_v4 ip;
};
struct Withdrawn {
  boost::asio::ip::address_v4 ip;
};
struct Failed {
  boost::asio::ip::address_v4 ip;
  Error error;  // why the responder could not advertise
};
}  // namespace mdns_outcome
using MdnsOutcome = std::variant<mdns_outcome::Unchanged, mdns_outcome::Advertised, mdns_outcome::Readvertised,
                                 mdns_outcome::Withdrawn, mdns_outcome::Failed>;

// What the advertiser keeps between checks: the live advertisement, if any, and the
// address it advertises (meaningful only with one), plus where new responders run.
struct MdnsAdvertiserState {
  explicit MdnsAdvertiserState(boost::asio::any_io_executor executor, Clock& clock = process_clock())
      : executor(std::move(executor)), clock(&clock) {}

  boost::asio::any_io_executor executor;
  Clock* clock;
  std::optional<MdnsAdvertisement> advertisement;
  boost::asio::ip::address_v4 address;
};

// One check: keeps, withdraws, or (re-)advertises for the address the host has now. A
// failed advertisement leaves the state without one; the next check tries again.
MdnsOutcome reconcile_mdns_advertisement(MdnsAdvertiserState& state,
                                         const std::optional<boost::asio::ip::address_v4>& ip,
                                         std::string_view device_id, std::string_view host_name, uint16_t port);

// Logs one check's outcome (nothing for Unchanged). A failure names its cause, and how
// many failures before it were not logged (`unlogged_failures`, when any).
void log_mdns_outcome(const MdnsOutcome& outcome, uint16_t port, std::chrono::nanoseconds period,
                      uint64_t unlogged_failures = 0);

// Which failed checks are logged: each of the first kMdnsFailuresLoggedInARow in a row, then
// one every kMdnsRepeatedFailureLogEvery while they go on; a check that did not fail starts
// the count again.
inline constexpr uint64_t kMdnsFailuresLoggedInARow = 6;
inline constexpr std::chrono::minutes kMdnsRepeatedFailureLogEvery{10};
class MdnsFailureLogGate {
 public:
  // Whether this check's outcome is logged; for a failure that is, *unlogged is the number
  // of failures left out since the last one logged.
  bool admit(const MdnsOutcome& outcome, Clock::MonoTime now, uint64_t* unlogged);

 private:
  uint64_t in_a_row_ = 0;
  uint64_t unlogged_ = 0;
  Clock::MonoTime last_logged_{};
};

struct MdnsAdvertiserConfig {
  std::string device_id;
  std::string host_name;
  uint16_t port = 0;  // the bound LAN port
  std::chrono::nanoseconds period = kMdnsPeriod;
  Clock* clock = nullptr;  // the process clock when null
  // The address to advertise now; the host's LAN IPv4 for the port when empty.
  std::function<std::optional<boost::asio::ip::address_v4>()> lan_address;
};

// The task body: a check at once and then every period, each outcome logged; it never
// returns on its own. Cancelling it drops its state, which withdraws the advertisement.
boost::asio::awaitable<void> run_mdns_advertiser(MdnsAdvertiserConfig config);

// Spawns run_mdns_advertiser as the task "mdns-advertise".
async::Task spawn_mdns_advertiser(const boost::asio::any_io_executor& executor, MdnsAdvertiserConfig config);

}  // namespace kv::runtime
