/*
 * Carries out session actions that concern the host rather than one stream. Each apply function
 * takes an action and its context, checks that the services it needs are there, and either returns
 * quietly or logs why it did nothing. Slow work leaves the calling thread: magic packets go to the
 * blocking pool and evidence uploads to the executor. Two pieces of state are shared by the whole
 * process, the count of Wake-on-LAN jobs and the time of the last secure attention sequence, and
 * both limit how often a remote request takes effect.
 */
#include "host-runtime/housekeeping_actions.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/async/task.hpp"
#include "core/storage/settings.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/session_services.hpp"
#include "platform/base/log.hpp"
#include "platform/net/socket_options.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kHousekeepingActionsTarget = kSessionActionsTarget;
using session::SessionAction;
namespace act = session::action;

// Raised in apply_wol_forward before a job is spawned and lowered as the job's last step, so a job
// still queued in the pool counts as in flight.
std::atomic<int> g_wol_jobs{0};

log::Field optional_address_field(std::string_view name, const std::optional<boost::asio::ip::address_v4>& a) {
  return optional_field(name, a ? std::optional<std::string>(a->to_string()) : std::nullopt);
}

}  // namespace

std::string running_version_for_push() { return registered_host_version().value_or("0.1.0"); }

int wol_jobs_in_flight() { return g_wol_jobs.load(); }

void run_wol_proxy_job(const inventory::WolMagicPacket& packet, const std::string& target,
                       const std::string& mac_suffix, inventory::HostFactsSource& facts, Clock& clock) {
  const std::optional<boost::asio::ip::address_v4> subnet = facts.compute_primary_lan_broadcast();
  std::optional<net::NativeSocket> socket;
  // Each failure leaves through here, so the socket is closed once if it was opened, and not at
  // all when the bind itself failed.
  auto fail = [&](std::string error) {
    if (socket) net::close_socket(*socket);
    KV_WARN(kHousekeepingActionsTarget, "[KL-HOST-WOL] magic-packet broadcast failed", log::field("target", target),
            log::field("error", error));
  };
  auto bound = net::open_udp_socket_v4(boost::asio::ip::address_v4::any(), 0);
  if (!bound) return fail("bind: " + bound.error().one_line());
  // Stored before the next step so that a failing set_broadcast still closes it.
  socket = *bound;
  // Must come before the sends: the system refuses datagrams to a broadcast address on a socket
  // without this option.
  if (auto st = net::set_broadcast(*socket, true); !st) return fail("set_broadcast: " + st.error().one_line());
  for (int round = 0; round < 3; ++round) {
    // Skipped when no primary adapter broadcast is known; the limited broadcast below alone
    // decides whether the job succeeds.
    if (subnet) (void)net::send_datagram_v4(*socket, *subnet, inventory::kWolPort, packet);
    auto sent = net::send_datagram_v4(*socket, boost::asio::ip::address_v4::broadcast(), inventory::kWolPort, packet);
    // A failure in a later round also ends the job as failed, even though earlier rounds went out.
    if (!sent) return fail("send: " + sent.error().one_line());
    // Sleeps only between rounds, after rounds 0 and 1, so the job waits 2 x 100 ms = 200 ms in
    // all.
    if (round < 2) clock.sleep_for(kWolRoundGap);
  }
  net::close_socket(*socket);
  KV_INFO(kHousekeepingActionsTarget, "[KL-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)",
          log::field("target", target), log::field("mac_suffix", mac_suffix),
          optional_address_field("subnet_broadcast", subnet));
}

void clear_host_error_status() {
  auto status = lock_host_status();
  status->last_error.reset();
}

void apply_send_direct_paths(SessionAction&, ActionContext& context) {
  if (!context.driver) return;
  session::DirectPaths pair;
  // With the setting off the pair stays empty and is still sent, which tells the viewer that there
  // are no direct paths. With the setting on but no port or no URL, nothing is sent.
  if (storage::tailscale_direct_enabled()) {
    const std::optional<uint16_t> port = context.services ? context.services->lan_port : std::nullopt;
    if (!port) return;
    // The services are known to exist here, since the port came from them. Their own URL source,
    // when set, takes the place of the default lookup.
    transport::TailnetUrls urls = context.services->tailnet_urls ? context.services->tailnet_urls(*port)
                                                                 : transport::advertised_tailnet_urls(*port);
    if (!urls.ipv4 && !urls.ipv6) return;
    pair = {std::move(urls.ipv4), std::move(urls.ipv6)};
  }
  const auto& live = context.driver->live;
  // An established session whose last pair equals this one is not told again; a changed pair, or
  // one that became empty, goes on.
  if (live && live->established() && live->last_direct_paths && *live->last_direct_paths == pair) return;
  auto routed = session::seal_direct_paths(*context.driver, pair);
  if (!routed) {
    KV_DEBUG(kHousekeepingActionsTarget, "[KL-HOST] direct-paths not sealed (no streaming capable viewer)");
    return;
  }
  send_routed(context, std::move(routed));
  KV_INFO(kHousekeepingActionsTarget, "[KL-HOST] direct-paths sent (0x5F)", log::field("v4", pair.tailnet_v4_url.has_value()),
          log::field("v6", pair.tailnet_v6_url.has_value()),
          log::field("empty", !pair.tailnet_v4_url && !pair.tailnet_v6_url));
}

namespace {
// When the secure attention sequence last went out, on the services' monotonic clock.
std::mutex g_sas_mu;
// Empty until the first request, which therefore passes. The limit covers the whole process, not
// each session.
std::optional<Clock::MonoTime> g_sas_sent_at;
}  // namespace

void apply_request_sas(SessionAction&, ActionContext& context) {
  if (context.sas_request) {
    const Clock::MonoTime now = services_clock(context.services).mono_now();
    {
      std::lock_guard lock(g_sas_mu);
      // Sent at 10.0 s, a request at 12.9 s is ignored and one at 13.0 s passes. An ignored
      // request leaves the time alone, so a steady stream of requests still gets one through every
      // 3 s.
      if (g_sas_sent_at && now - *g_sas_sent_at < kSecureAttentionEvery) {
        KV_INFO(kHousekeepingActionsTarget,
                "MSG_REQUEST_SAS ignored — the secure attention sequence went out less than 3 s ago");
        return;
      }
      // Recorded under the lock before the handler runs, so a second request arriving meanwhile is
      // already held off, while the handler itself runs without the lock.
      g_sas_sent_at = now;
    }
    KV_INFO(kHousekeepingActionsTarget, "MSG_REQUEST_SAS — invoking the host's SAS handler");
    context.sas_request();
  } else {
    KV_INFO(kHousekeepingActionsTarget, "MSG_REQUEST_SAS ignored — this host is not the secure-desktop SYSTEM helper");
  }
}

void apply_wol_forward(SessionAction& action, ActionContext& context) {
  const proto::WolForward& forward = action.as<act::WolForward>().forward;
  auto packet = inventory::build_wol_magic_packet(forward.mac);
  if (!packet) {
    KV_WARN(kHousekeepingActionsTarget, "[KL-HOST-WOL] dropping forward with malformed MAC", log::field("target", forward.target),
            log::field("error", packet.error().one_line()));
    return;
  }
  const std::string digits = inventory::strip_dashes_and_colons(forward.mac);
  // Needs at least four digits, or the subtraction would wrap; hence it follows the MAC check
  // above. For AA-BB-CC-DD-EE-FF the suffix is EEFF, and only that part goes to the job's log.
  std::string suffix = digits.substr(digits.size() - 4);
  SessionServices* services = context.services;
  if (!services || !services->blocking) {
    KV_WARN(kHousekeepingActionsTarget, "[KL-HOST-WOL] magic-packet broadcast failed", log::field("target", forward.target),
            log::field("error", "no blocking pool to send from"));
    return;
  }
  // Work fed by the network is bounded: a forward beyond the jobs in flight is dropped.
  int running = g_wol_jobs.load();
  // Claims a slot without a lock. A failed exchange reloads `running`, so the bound is checked
  // again: of two forwards that both read 3, one raises it to 4 and the other then sees 4 and is
  // dropped.
  do {
    if (running >= kMaxWolJobsInFlight) {
      static std::mutex mu;
      static log::EveryInterval every{std::chrono::seconds(1)};
      static uint64_t dropped = 0;
      std::optional<uint64_t> suppressed;
      {
        std::lock_guard lock(mu);
        ++dropped;
        suppressed = every.admit(services_clock(services));
      }
      // A count comes back only when a line is due. It leaves out the present drop, so with 6 held
      // back the line reports 7.
      if (suppressed) {
        KV_WARN(kHousekeepingActionsTarget, "[KL-HOST-WOL] too many Wake-on-LAN jobs in flight — forward dropped",
                log::field("target", forward.target), log::field("in_flight", running),
                log::field("dropped_since_last", *suppressed + 1));
      }
      return;
    }
  } while (!g_wol_jobs.compare_exchange_weak(running, running + 1));
  std::shared_ptr<inventory::HostFactsSource> facts = services->host_facts ? services->host_facts
                                                                           : inventory::absent_host_facts();
  // The job keeps a plain pointer, so the clock must outlive it. The facts are shared and the
  // packet and target copied, because the action may be gone when the job runs.
  Clock* clock = &services_clock(services);
  (void)services->blocking->spawn([packet = *packet, target = forward.target, suffix = std::move(suffix),
                                   facts = std::move(facts), clock] {
    run_wol_proxy_job(packet, target, suffix, *facts, *clock);
    // Also reached when the broadcast failed, since run_wol_proxy_job logs its errors and returns.
    g_wol_jobs.fetch_sub(1);
    return 0;
  });
}

void apply_spawn_host_reporter(SessionAction&, ActionContext& context) {
  if (context.services && context.services->spawn_host_reporter) context.services->spawn_host_reporter(true);
}

void apply_update_push(SessionAction& action, ActionContext& context) {
  const proto::UpdateNotice& push = action.as<act::UpdatePush>().notice;
  const std::string running = running_version_for_push();
  // This process has no updater: a push that passes is handed to the desktop app.
  const PushVerdict verdict = check_push_min_version(push.min_version_for_push, 0, running, false);
  if (const auto* refusal = std::get_if<PushRefuse>(&verdict)) {
    KV_WARN(kHousekeepingActionsTarget, "[KL-UPDATE] ignoring the relay's update push — a human has to take this one",
            log::field("version", push.version), log::field("running", running),
            log::field("min_version_for_push", push.min_version_for_push), log::field("reason", refusal->why));
    return;
  }
  // The relay may say the same again and again: a push of the version already parked only
  // refreshes what is parked; the mirror and the reporter saw it the first time.
  bool repeated = false;
  {
    auto status = lock_host_status();
    // Has to be read before set_pending_update_push below stores this version, or a first push
    // would look like a repeat.
    repeated = status->pending_update_push && status->pending_update_push->version == push.version;
  }
  if (!repeated) host_facts(context.services).mirror_update_state_for_service_host("available", push.version);
  KV_INFO(kHousekeepingActionsTarget,
          "[KL-UPDATE] push handed to desktop — this process has no updater (service host); reported as available "
          "and parked on the status snapshot",
          log::field("version", push.version), log::field("countdown_s", push.countdown_s),
          log::field("manifest_url", push.manifest_url));
  // Wall time, as the parked push carries a Unix timestamp; the countdown is stored beside it.
  const uint64_t now = unix_seconds(services_clock(context.services).wall_now());
  set_pending_update_push(push.version, push.countdown_s, now);
  if (!repeated && context.services && context.services->spawn_host_reporter)
    context.services->spawn_host_reporter(false);

}

void apply_evidence_request(SessionAction& action, ActionContext& context) {
  // Taken by mutable reference because the request is moved into the upload below; the action's
  // copy must not be used afterwards.
  auto& request = action.as<act::EvidenceRequest>().request;
  std::shared_ptr<evidence::EvidenceSink> sink = session_evidence(context);
  if (!sink || !context.services || !context.services->executor) return;
  // A secure attention handler marks the service host, the same sign apply_request_sas goes by.
  const bool service_host = static_cast<bool>(context.sas_request);
  // Dropping the handle lets the upload run on to its own end.
  (void)async::spawn(context.services->executor, "evidence-host-section",
                     sink->post_host_section(std::move(request), service_host), [] {});
}

}  // namespace kv::runtime
