/*
 * Keeps one mDNS service registration in step with the host's LAN IPv4 address. The loop in
 * run_mdns_advertiser waits for a timer tick, looks up the current address and hands it with its
 * state to reconcile_mdns_advertisement, whose outcome passes a log gate before it is written.
 * Reconciling keeps the live advertisement, drops it, or builds another on a fresh responder, and
 * the old one is stopped before its successor is created. A move-only object owns the
 * registration, so destroying the task's state withdraws the service.
 */
#include "host-runtime/mdns_advertise.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/interval_timer.hpp"
#include "core/async/time.hpp"
#include "core/net/mdns_responder.hpp"
#include "core/net/mdns_zone.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kIdPartChars = 8;

// The length in bytes of the UTF-8 character that starts at s[i] (1 for a stray byte).
size_t char_length(std::string_view s, size_t i) {
  // The high bits of the lead byte give the length, and the bytes after it must be continuation
  // bytes (10xxxxxx). For C3 A9, C3 & E0 is C0, so n is 2, and A9 & C0 is 80, so 2 is returned.
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if ((lead & 0xE0) == 0xC0) n = 2;
  else if ((lead & 0xF0) == 0xE0) n = 3;
  else if ((lead & 0xF8) == 0xF0) n = 4;
  // A sequence cut off by the end of s counts as a single byte, which also keeps the loop below
  // from reading past the end.
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The byte offsets where the characters of s begin.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  // Terminates on malformed text too, since char_length returns at least 1.
  for (size_t i = 0; i < s.size(); i += char_length(s, i)) starts.push_back(i);
  return starts;
}

// Whole seconds, rounded toward zero: 1500 ms gives "1s".
std::string period_text(std::chrono::nanoseconds period) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(period).count()) + "s";
}

}  // namespace

std::string mdns_instance_label(std::string_view host_name, std::string_view device_id) {
  std::string host(host_name);
  // Must come before the ".local" test: "pc.local." becomes "pc.local" and then "pc".
  if (!host.empty() && host.back() == '.') host.pop_back();
  constexpr std::string_view kLocal = ".local";
  if (host.size() > 5 && host.ends_with(kLocal)) host.resize(host.size() - kLocal.size());
  for (char& c : host)
    if (c == '.') c = '-';

  // Without a '-' find gives npos and the whole id is taken. "a1b2c3d4e5-77" gives "a1b2c3d4e5"
  // here and "a1b2c3d4" after the cut below.
  std::string_view id = device_id.substr(0, device_id.find('-'));
  const auto id_starts = char_starts(id);
  // The offset at index 8 is where the ninth character starts, so cutting there leaves eight whole
  // characters.
  if (id_starts.size() > kIdPartChars) id = id.substr(0, id_starts[kIdPartChars]);
  if (id.empty()) return host;

  // With at most 32 id bytes the subtraction cannot wrap and leaves at least 30; an id of 8 bytes
  // leaves 54.
  const size_t room = kMaxLabelBytes - 1 - id.size();  // the id part is at most 8 * 4 bytes
  if (host.size() > room) {
    const auto starts = char_starts(host);
    size_t length = host.size();
    // Steps back one character start at a time, so no character is split. With room for 54, a
    // 55-byte host ending in a two-byte character is cut to 53.
    for (size_t k = starts.size(); length > room && k > 0;) length = starts[--k];
    host.resize(length);
  }
  return host + "-" + std::string(id);
}

MdnsAdvertisement::MdnsAdvertisement(std::string full_name, std::shared_ptr<net::mdns::Responder> responder)
    : full_name_(std::move(full_name)), responder_(std::move(responder)) {}

// Leaves the source without a responder, so its destructor withdraws nothing.
MdnsAdvertisement::MdnsAdvertisement(MdnsAdvertisement&& other) noexcept
    : full_name_(std::move(other.full_name_)), responder_(std::move(other.responder_)) {}

MdnsAdvertisement& MdnsAdvertisement::operator=(MdnsAdvertisement&& other) noexcept {
  if (this != &other) {
    // The held service must be withdrawn before the members are overwritten, because its name and
    // responder are lost after that. The self-check keeps an object from withdrawing itself.
    stop();
    full_name_ = std::move(other.full_name_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

MdnsAdvertisement::~MdnsAdvertisement() { stop(); }

void MdnsAdvertisement::stop() {
  if (!responder_) return;
  // Emptying the member first makes a second call return at once, as happens when the destructor
  // follows an explicit stop. The service is unregistered while the responder still runs, then the
  // responder is shut down.
  const auto responder = std::move(responder_);
  responder_ = nullptr;
  responder->unregister_service(full_name_);
  responder->shutdown();
}

void stop_mdns_advertisement(MdnsAdvertisement advertisement) { advertisement.stop(); }

Result<MdnsAdvertisement> advertise_mdns(const asio::any_io_executor& executor, Clock& clock,
                                         std::string_view device_id, std::string_view host_name,
                                         const address_v4& ip, uint16_t port) {
  const std::string label = mdns_instance_label(host_name, device_id);
  net::mdns::ServiceDescription description;
  description.service_type = std::string(kMdnsServiceType);
  description.instance = label;
  description.host_label = label;
  description.address = ip;
  description.port = port;
  description.txt = {{"d", std::string(device_id)}, {"v", "1"}};

  // Each advertisement has a responder of its own.
  KV_TRY_ASSIGN(auto responder, net::mdns::Responder::create(executor, ip, clock));
  auto records = net::mdns::describe_service(description);
  if (!records.ok()) return std::move(records).error().context("describing the mDNS service");
  // The name handed back here is the key that stop() later passes to unregister_service.
  auto full_name = responder->register_service(std::move(records).value());
  if (!full_name.ok()) return std::move(full_name).error().context("registering the mDNS service");
  KV_INFO(kMdnsLogTarget, "[KL-HOST] mDNS instance label", log::field("instance", label));
  return MdnsAdvertisement(std::move(full_name).value(), std::move(responder));
}

MdnsOutcome reconcile_mdns_advertisement(MdnsAdvertiserState& state, const std::optional<address_v4>& ip,
                                         std::string_view device_id, std::string_view host_name, uint16_t port) {
  std::optional<address_v4> previous;
  if (state.advertisement) {
    // Only the address is compared, so a different host name or port does not by itself cause a
    // new advertisement.
    if (ip && *ip == state.address) return mdns_outcome::Unchanged{};
    previous = state.address;
    stop_mdns_advertisement(std::move(*state.advertisement));
    // A moved-from optional still holds a value; without the reset the next check would take the
    // stopped advertisement for a live one.
    state.advertisement.reset();
    if (!ip) return mdns_outcome::Withdrawn{*previous};
  } else if (!ip) {
    return mdns_outcome::Unchanged{};
  }

  // The branches above return for an empty ip, so it can be dereferenced from here on.
  auto advertisement = advertise_mdns(state.executor, *state.clock, device_id, host_name, *ip, port);
  if (!advertisement.ok()) return mdns_outcome::Failed{*ip, std::move(advertisement).error()};  // tried again next check
  state.advertisement.emplace(std::move(advertisement).value());
  // Stored only after success, so it describes the advertisement just put in place.
  state.address = *ip;
  if (previous) return mdns_outcome::Readvertised{*previous, *ip};
  return mdns_outcome::Advertised{*ip};
}

bool MdnsFailureLogGate::admit(const MdnsOutcome& outcome, Clock::MonoTime now, uint64_t* unlogged) {
  *unlogged = 0;
  // A check that did not fail clears both counts, so the next failure is logged at once.
  if (!std::holds_alternative<mdns_outcome::Failed>(outcome)) {
    in_a_row_ = 0;
    unlogged_ = 0;
    return true;
  }
  ++in_a_row_;
  // With a check every 10 s, failures at 0 to 50 s are logged, those from 60 to 640 s are held
  // back, and the one at 650 s is logged with 59 left out.
  if (in_a_row_ > kMdnsFailuresLoggedInARow && now - last_logged_ < kMdnsRepeatedFailureLogEvery) {
    ++unlogged_;
    return false;
  }
  *unlogged = unlogged_;
  unlogged_ = 0;
  last_logged_ = now;
  return true;
}

void log_mdns_outcome(const MdnsOutcome& outcome, uint16_t port, std::chrono::nanoseconds period,
                      uint64_t unlogged_failures) {
  using namespace mdns_outcome;
  if (const auto* o = std::get_if<Advertised>(&outcome)) {
    KV_INFO(kMdnsLogTarget, "[KL-HOST] mDNS _kelvara._tcp advertised", log::display("ip", o->ip.to_string()),
            log::field("port", port));
  } else if (const auto* o = std::get_if<Readvertised>(&outcome)) {
    KV_INFO(kMdnsLogTarget, "[KL-HOST] mDNS re-advertised ipv4=" + o->ip.to_string(),
            log::display("from", o->from.to_string()), log::display("ipv4", o->ip.to_string()),
            log::field("port", port));
  } else if (const auto* o = std::get_if<Withdrawn>(&outcome)) {
    KV_INFO(kMdnsLogTarget,
            "[KL-HOST] mDNS withdrawn — no LAN IPv4 (offline / tunnel-only); retrying every " + period_text(period),
            log::display("ip", o->ip.to_string()));
  } else if (const auto* o = std::get_if<Failed>(&outcome)) {
    if (unlogged_failures > 0) {
      KV_WARN(kMdnsLogTarget,
              "[KL-HOST] mDNS advertise failed — LAN still works via QR `l`; retrying every " + period_text(period),
              log::display("ip", o->ip.to_string()), log::field("error", o->error),
              log::field("failures_not_logged", unlogged_failures));
    } else {
      KV_WARN(kMdnsLogTarget,
              "[KL-HOST] mDNS advertise failed — LAN still works via QR `l`; retrying every " + period_text(period),
              log::display("ip", o->ip.to_string()), log::field("error", o->error));
    }
  }
}

asio::awaitable<void> run_mdns_advertiser(MdnsAdvertiserConfig config) {
  Clock& clock = config.clock ? *config.clock : process_clock();
  // Lives in the coroutine's frame, so cancelling the task destroys it and the advertisement with
  // it.
  MdnsAdvertiserState state(co_await asio::this_coro::executor, clock);
  MdnsFailureLogGate gate;
  async::IntervalTimer ticker(config.period, clock);
  for (;;) {
    if (!ticker.poll()) {
      // After the sleep the timer is polled again, so waking early does not run a check before its
      // time.
      co_await async::sleep_until(ticker.next_deadline(), clock);
      continue;
    }
    const std::optional<address_v4> ip =
        config.lan_address ? config.lan_address() : transport::lan_ipv4_for_mdns(config.port);
    const MdnsOutcome outcome =
        reconcile_mdns_advertisement(state, ip, config.device_id, config.host_name, config.port);
    uint64_t unlogged = 0;
    if (gate.admit(outcome, clock.mono_now(), &unlogged)) log_mdns_outcome(outcome, config.port, config.period, unlogged);
  }
}

async::Task spawn_mdns_advertiser(const asio::any_io_executor& executor, MdnsAdvertiserConfig config) {
  return async::spawn(executor, "mdns-advertise", run_mdns_advertiser(std::move(config)));
}

}  // namespace kv::runtime
