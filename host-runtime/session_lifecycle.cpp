/*
 * Carries out the host's side of a viewer session's start and end. pre_apply_actions looks through
 * a batch of actions to refresh the pairing status and empty the video channel of old packets.
 * apply_session_established then sets up clipboard, displays, media, rate state, file transfers
 * and the host status, and apply_session_ended takes them down in a fixed order. The end depends
 * on what the start left behind: the rate state feeds the device profile, and the status's session
 * record becomes the history line. Parts of the context may be null, and a step whose part is
 * missing is skipped.
 */
#include "host-runtime/session_lifecycle.hpp"

#include <atomic>

#include "core/async/channel.hpp"
#include "core/async/task.hpp"
#include "core/net/tailnet.hpp"
#include "core/storage/history.hpp"
#include "core/storage/profiles.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/settings.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/transport/lan/lan_registry.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/display_actions.hpp"
#include "host-runtime/host_runtime.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/pairing_actions.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-runtime/transfer_actions.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "host-runtime/session_services.hpp"
#include "media-policy/controller.hpp"
#include "platform/base/log.hpp"
#include "proto/notices.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kSessionLifecycleTarget = kSessionActionsTarget;
using session::SessionAction;
namespace act = session::action;

// produced_packets of MediaCtl at the last session end.
std::atomic<uint64_t> g_packets_at_last_end{0};

std::string rate_class_label(RateClass c) { return std::string(media::rate_class_name(c)); }

std::string extent_text(const capture::Extent& e) {
  return std::to_string(e.width) + "x" + std::to_string(e.height);
}

// The live, established session's route, or none.
std::optional<session::FrameSource> live_route(const ActionContext& context) {
  if (!context.driver || !context.driver->live || !context.driver->live->established()) return std::nullopt;
  return context.driver->live->route;
}

// The viewer's display name: as the roster the session's authorization was judged with held
// it (no read of the roster's file on the loop's thread), else from the roster's file.
std::string client_name_for(const ActionContext& context, const std::string& session_id, const std::string& client_id) {
  if (const session::SessionDriver* d = context.driver) {
    const session::LiveSession* s = d->live ? &*d->live : nullptr;
    // Both ids must match the live session before its cached name is used; otherwise the name
    // could belong to another viewer.
    if (s && s->session_id == session_id && s->client_id == client_id && s->roster_name) return *s->roster_name;
  }
  for (const auto& c : storage::load_paired_clients()) {
    // A roster entry with an empty name yields the client id, the same result as for a client the
    // roster does not hold.
    if (c.user_id == client_id) return c.name.empty() ? client_id : c.name;
  }
  return client_id;
}

void keep_awake(const ActionContext& context, bool on) {
  if (context.keep_awake) keep_awake::keep_awake_hold(*context.keep_awake, on);
}

}  // namespace

std::shared_ptr<evidence::EvidenceSink> session_evidence(const ActionContext& context) {
  if (context.rate && context.rate->evidence) return context.rate->evidence;
  if (context.evidence) return context.evidence;
  return evidence::absent_evidence_sink();
}

uint8_t session_rate_class_byte(const ActionContext& context) {
  if (!context.rate || !context.rate->rate_session) return 0;
  return static_cast<uint8_t>(context.rate->rate_session->controller.rate_class);
}

bool is_private_peer_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const uint32_t a = address.to_v4().to_uint();
    // Each shift keeps only the network prefix. The 20-bit shift keeps the top 12 bits, so 0xAC1
    // covers 172 followed by a second octet of 16 to 31: 172.31 gives 0xAC1 and matches, while
    // 172.32 gives 0xAC2 and does not. 0xA9FE is the link-local range and 0xC0A8 is 192.168.
    return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  // For link-local, the 0xC0 mask keeps the top two bits of the second byte, so FE80 through FEBF
  // match. The 0xFE mask ignores the lowest bit of the first byte, so unique local addresses
  // starting with FC or FD both match.
  return v6.is_loopback() || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

// The first rule that applies wins: the peer's address for "lan", then the forced class, then the
// viewer's link hint, then its platform hint. A "lan" session never looks at the forced class or
// the hints, and one whose peer address is unknown counts as Lan. The returned reason records
// which rule decided.
ClassChoice choose_session_class(std::string_view transport, const std::optional<boost::asio::ip::address>& peer,
                                 uint8_t link_hint, uint8_t platform_hint, std::optional<RateClass> forced) {
  if (transport == "lan") {
    if (peer && !is_private_peer_address(*peer)) return {RateClass::DirectWan, ClassReason::DirectPeerAddress};
    return {RateClass::Lan, ClassReason::DirectPeerAddress};
  }
  if (forced) return {*forced, ClassReason::RigPin};
  switch (link_hint) {
    case 0:
    case 2:
      return {RateClass::WifiRelay, ClassReason::ViewerReported};
    case 1:
      return {RateClass::CellularRelay, ClassReason::ViewerReported};
    default:
      break;
  }
  // Reached only with a link hint above 2. For example, link hint 3 with platform hint 4 gives
  // CellularRelay, and link hint 3 with platform hint 1 gives WifiRelay.
  if (platform_hint >= 4) return {RateClass::CellularRelay, ClassReason::FallbackUnknownLinkPlatform};
  return {RateClass::WifiRelay, ClassReason::FallbackUnknownLinkPlatform};
}

bool relay_url_allows_token(std::string_view relay_url) { return relay_url.starts_with("wss://"); }

void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) {
  for (const SessionAction& a : actions) {
    if (!a.is<act::Paired>()) continue;
    if (context.pairing_round) context.pairing_round->reset();
    // The rows are built before the status lock is taken, which keeps that work out of the locked
    // section. They replace the whole list, so one Paired action is enough and the loop stops
    // after it.
    auto rows = build_roster_status_rows();
    auto status = lock_host_status();
    status->pairing.reset();
    status->last_error.reset();
    status->paired_clients = std::move(rows);
    break;
  }
  bool starts = false;
  for (const SessionAction& a : actions) starts = starts || a.is<act::SessionEstablished>();
  if (!starts || !context.video) return;
  uint64_t drained = 0;
  while (true) {
    // Empties the channel up to the first receive without an item. This has to come before the new
    // session's media start; run later, it could throw away that session's own opening packets.
    auto r = context.video->try_recv();
    if (!r.has_item()) break;
    (void)r.take();
    ++drained;
  }
  if (drained > 0) KV_INFO(kSessionLifecycleTarget, "dropped stale pre-establish media packets", log::field("drained", drained));
}

void log_session_established(std::string_view session_id, std::string_view client_id) {
  KV_INFO(kSessionLifecycleTarget, "session established — starting media", log::field("session_id", session_id),
          log::field("client_device_id", client_id));
}

void log_session_ended(std::string_view session_id, bool superseded) {
  KV_INFO(kSessionLifecycleTarget, "session ended", log::field("session_id", session_id),
          log::field("superseded", superseded));
}

void apply_session_established(SessionAction& action, ActionContext& context) {
  const auto& a = action.as<act::SessionEstablished>();
  SessionServices* services = context.services;
  Clock& clock = services_clock(services);
  log_session_established(a.session_id, a.client_id);

  // Clipboard images of this session.
  const bool images = context.clipboard && context.clipboard->supports_images() && clipboard_auto_sync();
  // With the service present, the session gets its transfer object from it. Without it the
  // existing object is reused, so transfers in both directions are cancelled first and cannot run
  // on into this session.
  if (services && services->open_clipboard_images) {
    context.clipboard_images = services->open_clipboard_images(a.session_id, images);
  } else if (context.clipboard_images) {
    context.clipboard_images->cancel_inbound();
    context.clipboard_images->cancel_outbound();
    context.clipboard_images->set_images_accepted(images);
  }

  // A virtual monitor when the host has no display.
  std::optional<displays::VddPlugReason> plugged;
  bool owner = false;
  {
    // The owner's lock ends with this block, so the status is published below without holding it.
    // The flag and the optional separate three cases: no owner leaves the published status alone,
    // an owner that plugged a monitor publishes the notice, and an owner that plugged none clears
    // it.
    auto vdd = displays::lock_vdd_owner();
    if (vdd) {
      owner = true;
      plugged = vdd->on_session_start();
    }
  }
  if (owner) {
    if (plugged) {
      KV_INFO(kSessionLifecycleTarget, "[KL-HOST-VDD] session starts on a virtual monitor",
              log::display("reason", *plugged == displays::VddPlugReason::Headless ? "Headless" : "Toggle"));
      publish_virtual_display_status(kHeadlessNotice);
    } else {
      publish_virtual_display_status(std::nullopt);
    }
  }
  if (context.driver) send_routed(context, session::seal_virtual_display_notice(*context.driver, std::nullopt));

  // Stable desktop.
  {
    auto hold = displays::lock_topology_hold();
    if (hold) {
      // A declined or failed detach is only logged. The session still starts, on the desktop as it
      // stands.
      displays::SwapOutcome outcome = hold->detach_physical_displays();
      using K = displays::SwapOutcome::Kind;
      if (outcome.kind == K::Detached) {
        KV_INFO(kSessionLifecycleTarget, "[KL-HOST-TOPOLOGY] stable desktop acquired", log::display("extent", extent_text(outcome.extent)),
                log::field("was_extended", outcome.was_extended));
      } else if (outcome.kind == K::Declined) {
        KV_DEBUG(kSessionLifecycleTarget, "[KL-HOST-TOPOLOGY] declined — desktop left alone",
                 log::display("refusal", displays::swap_refusal_name(outcome.refusal)));
      } else {
        KV_WARN(kSessionLifecycleTarget, "[KL-HOST-TOPOLOGY] acquire failed — desktop left alone", log::field("error", outcome.error));
      }
    }
  }

  keep_awake(context, true);

  if (services && services->display_wake_connected) services->display_wake_connected(true);
  if (services && services->wake_display_on_connect) services->wake_display_on_connect(context);

  // Media.
  if (context.media) {
    // Zeroed before the media run, so that a capture failure early in the new run is not wiped
    // from the count.
    context.media->capture_failures.store(0);
    set_media_running(*context.media, true, MediaRunReason::SessionEstablished);
    context.media->force_keyframe().exchange(true);
    context.media->resync_keyframe().exchange(true);
  }
  // The session's video opens with that keyframe: what the media thread encoded before the
  // request took effect is the session before's, or nobody's (route_encoded_video).
  if (context.rate) {
    context.rate->video_awaits_opening = true;
    context.rate->opening_keyframe_asked_at = clock.mono_now();
    context.rate->held_before_opening = 0;
  }
  if (context.audio_config_resend) context.audio_config_resend->store(true);
  if (context.audio_retry) *context.audio_retry = AudioConfigRetryState{};

  const std::string client_name = client_name_for(context, a.session_id, a.client_id);

  // Transport label.
  std::string transport = "relay";
  // Stays empty for a relayed session, and also when the remote address cannot be looked up. The
  // label goes from "relay" to "lan" on a live direct route, and from there to "tailscale" if the
  // address belongs to a tailnet.
  std::optional<boost::asio::ip::address> peer;
  if (auto route = live_route(context); route && route->is_lan()) {
    transport = "lan";
    // The viewer proved its key on this connection: no deadline or newcomer takes it now (the
    // driver has marked it so already when it was given the way to).
    if (context.lan) (void)::kv::transport::lan_mark_proven(*context.lan, route->conn);
    if (services && services->lan_remote_addr) peer = services->lan_remote_addr(route->conn);
    if (peer && net::is_tailnet_ip(*peer)) transport = "tailscale";
  }

  std::shared_ptr<evidence::EvidenceSink> evidence = session_evidence(context);
  evidence->begin_session_record(a.session_id, a.client_id, transport);

  if (services && services->start_input_accounting) services->start_input_accounting(a.session_id);
  // record_session_evidence reads these counts at the session's end, so they must start at zero
  // here to cover this session alone.
  if (context.driver) context.driver->view_only_drops = {};

  // Rate state and profile.
  RateClass rate_class = RateClass::Lan;
  if (context.rate) {
    SessionRateState& rate = *context.rate;
    // The session's end files the device profile under this id and skips the profile when it is
    // empty. The samples, ceiling and stall count below restart with it, so that the profile
    // learns from this session only.
    rate.client_device_id = a.client_id;
    rate.r_hat_samples.clear();
    rate.ceiling_run_active = false;
    rate.ceiling_run_pixels = 0;
    rate.ceiling_run_fps = 0;
    rate.ceiling_run_length = 0;
    rate.ceiling_known = false;
    rate.ceiling_max_pixels = 0;
    rate.ceiling_max_fps = 0;
    rate.stall_windows = 0;
    // A tailnet peer carries the label "tailscale" by now, not "lan", so it is classified like a
    // relayed one: by the forced class if there is one, else by the hints.
    const ClassChoice choice =
        choose_session_class(transport, peer, static_cast<uint8_t>(rate.link_hint), static_cast<uint8_t>(rate.platform_hint),
                             transport == "lan" ? std::nullopt : forced_transport_class());
    rate_class = choice.rate_class;
    if (context.media) seed_rate_profile(rate, choice.rate_class, choice.reason, *context.media);
  }

  if (context.file_service) {
    uint8_t caps = 0;
    // Without a live route the peer's capabilities are unknown and stay 0. live_route has checked
    // the driver and its session, which makes the dereference valid. The reset comes after the
    // profile is seeded because session_rate_class_byte reads the rate state.
    if (live_route(context)) caps = context.driver->live->peer.file_caps;
    context.file_service->reset_for_session(a.session_id, session_rate_class_byte(context), caps);
  }

  if (context.rate) send_pending_message(context.rate->pending_link_class_message, context);

  if (peer) {
    KV_INFO(kSessionLifecycleTarget, "direct session classified by peer address", log::display("peer", peer->to_string()),
            log::display("class", rate_class_label(is_private_peer_address(*peer) ? RateClass::Lan : RateClass::DirectWan)));
  }
  (void)rate_class;

  {
    const uint64_t now = unix_seconds(clock.wall_now());
    auto status = lock_host_status();
    // append_session_history reads this record back at the end for the viewer's name, id,
    // transport and start time. Without it the session gets no history line.
    status->session = ActiveSessionStatus{client_name, a.client_id, transport, now};
    status->last_error.reset();
  }

  if (auto route = live_route(context)) {
    uint8_t state = 0;
    // A desktop_kind hook decides the state when one is set. Otherwise the state is 1 for a locked
    // console and 0 for an unlocked one.
    if (context.desktop_kind) {
      state = context.desktop_kind();
    } else {
      state = console_session_locked(display_world(services)) ? 1 : 0;
    }
    if (context.last_desktop_state) *context.last_desktop_state = state;
    const bool sent = send_on_route(context, *route, proto::encode_secure_desktop_state(state, ""));
    KV_INFO(kSessionLifecycleTarget, "[KL-HOST] emitted desktop-state to viewer", log::field("state", state), log::field("sent", sent));
  }
}

namespace {

// Input: the keys and buttons still held are released, and the session's record learns
// how.
void release_remote_input(const act::SessionEnded& a, ActionContext& context, evidence::EvidenceSink& evidence) {
  bool release_ok = true;
  std::optional<session::ReleaseEdgeCounts> counts;
  if (context.injector) {
    // The counts are read after the release, so they can include the key and button releases it
    // posts. Without an injector release_ok stays true and the counts stay empty, which leads to
    // the shorter log line.
    release_ok = static_cast<bool>(context.injector->release_held_keys());
    counts = context.injector->release_edge_counts();
  }
  if (counts) {
    evidence.record_input_release_facts(*counts);
    KV_INFO(kSessionLifecycleTarget, "[KL-HOST-INPUT] remote input teardown", log::field("session_id", a.session_id),
            log::field("superseded", a.superseded), log::field("release_ok", release_ok),
            log::field("keys_down", counts->keys_down), log::field("buttons_down", counts->buttons_down),
            log::field("key_releases_posted", counts->key_releases_posted),
            log::field("button_releases_posted", counts->button_releases_posted));
  } else {
    KV_INFO(kSessionLifecycleTarget, "[KL-HOST-INPUT] remote input teardown (edge counts unavailable)",
            log::field("session_id", a.session_id), log::field("superseded", a.superseded),
            log::field("release_ok", release_ok));
  }
}

// Displays given back, or kept for the replacing session; a removal still waiting; the
// session's virtual monitors.
void give_back_displays(const act::SessionEnded& a, ActionContext& context, SessionServices* services, Clock& clock) {
  // True means the desktop is no longer held, and the takeover entry in the status is then
  // cleared. It turns false when the replacing session keeps the hold or when a restore reports
  // failure, so the entry stays. With a superseded session and no hold at all it remains true.
  bool desktop_back = true;
  if (!a.superseded) {
    bool virtual_only_hold = false;
    {
      // The block copies the answer out and drops the hold's lock before the restore below runs.
      auto hold = displays::lock_topology_hold();
      virtual_only_hold = hold && hold->held() && hold->virtual_only();
    }
    // Only a virtual-only hold lets keep-awake go before the restore. In the other cases
    // release_session_holds switches it off later.
    if (virtual_only_hold) keep_awake(context, false);
    desktop_back = restore_held_display_topology();
  } else {
    auto hold = displays::lock_topology_hold();
    if (hold) {
      displays::HandoverOutcome outcome = hold->hand_over_topology(clock.mono_now());
      using K = displays::HandoverOutcome::Kind;
      if (outcome.kind == K::Kept) {
        desktop_back = false;
      } else if (outcome.kind == K::Restored) {
        desktop_back = log_topology_restore_outcome(outcome.restore);
      }
    }
  }
  if (desktop_back) lock_host_status()->desktop_takeover.reset();

  // A removal still waiting.
  std::optional<PendingMonitorRemoval> pending;
  {
    auto slot = lock_pending_removal();
    // The exchange empties the slot under its lock, so the waiting removal is taken once, and the
    // work on it happens after the lock is released.
    pending = std::exchange(slot.record, std::nullopt);
  }
  if (pending && pending->automatic) {
    display_world(services).clear_auto_except_if(pending->pick_generation, pending->monitor);
  }

  // The session's virtual monitors.
  std::optional<bool> removed;
  {
    auto vdd = displays::lock_vdd_owner();
    if (vdd) removed = vdd->on_session_end(a.superseded);
  }
  // No value leaves the published status alone, true publishes the removal notice, and false
  // clears the notice.
  if (removed) publish_virtual_display_status(*removed ? std::optional<std::string_view>(kSessionEndRemovedNotice)
                                                       : std::nullopt);
}

// The display wake, keep-awake, the desktop state and the clipboard's image transfers.
void release_session_holds(ActionContext& context, SessionServices* services) {
  if (services && services->display_wake_connected) services->display_wake_connected(false);
  keep_awake(context, false);
  if (context.last_desktop_state) context.last_desktop_state->reset();
  if (context.clipboard_images) {
    context.clipboard_images->cancel_inbound();
    context.clipboard_images->cancel_outbound();
  }
  if (services && services->close_clipboard_images) {
    services->close_clipboard_images();
    // The pointer is dropped once the service has closed the transfers, which is why the cancels
    // come before the close. Without that service the object stays in the context, and the next
    // session start reuses it.
    context.clipboard_images = nullptr;
  }
  lock_host_status()->clipboard_image.reset();
}

// What the session streamed, for its history line.
struct StreamTotals {
  uint64_t frames = 0;
  uint64_t sent_bytes = 0;
  uint32_t height = 0;
};

// Media stops; the session's totals are read before the cells are cleared.
StreamTotals stop_session_media(ActionContext& context) {
  StreamTotals totals;
  if (context.media) {
    MediaCtl& media = *context.media;
    set_media_running(media, false, MediaRunReason::SessionEnded);
    media.local_cursor.exchange(false);
    media.audio_muted.store(false);
    const uint64_t produced = media.produced_packets.load();
    // The packet counter is not reset between sessions, so a session's frames are the growth since
    // the last end. With 1000 stored then and 1600 now, the session had 600. If the counter reads
    // lower than the stored value, the total is 0 instead of a wrapped unsigned number.
    const uint64_t before = g_packets_at_last_end.exchange(produced);
    totals.frames = produced > before ? produced - before : 0;
    totals.sent_bytes = media.routed_video_bytes.load();
    totals.height = media.scale_target ? media.scale_target->load() : 0;
  }
  if (context.audio_retry) *context.audio_retry = AudioConfigRetryState{};
  return totals;
}

// Evidence: the input counters, the record's end and flush, and the relayed session's
// connection summary when the operator shares it.
void record_session_evidence(const act::SessionEnded& a, ActionContext& context, SessionServices* services,
                             evidence::EvidenceSink& evidence) {
  std::shared_ptr<const evidence::SessionRecord> snapshot;
  if (storage::share_connection_stats_enabled()) {
    // Taken here because it copies the record while it is still open; the end and flush come
    // further down. A record that belongs to another session is discarded, and then no summary is
    // built.
    snapshot = evidence.snapshot_open_session_record();
    if (snapshot && !evidence.record_belongs_to(*snapshot, a.session_id)) snapshot.reset();
  }
  session::ViewOnlyDrops drops = context.driver ? context.driver->view_only_drops : session::ViewOnlyDrops{};
  evidence::InputCounters counters;
  if (services && services->finish_input_accounting) {
    counters = services->finish_input_accounting(drops);
  } else {
    // Without input accounting only the view-only drops are known, and the other counters keep
    // their defaults.
    counters.view_only_dropped_key = drops.key;
    counters.view_only_dropped_pointer = drops.pointer;
    counters.view_only_dropped_scroll = drops.scroll;
    counters.view_only_dropped_other = drops.other;
  }
  evidence::InputSessionFacts facts;
  facts.view_only_at_end = a.view_only;
  evidence.record_input_counters(counters, facts);
  evidence.record_session_end_and_flush(a.session_id, a.superseded);
  if (snapshot) {
    if (auto summary = evidence.build_relay_connection_summary(true, *snapshot)) {
      const std::string url = resolve_relay_url();
      // Checked before the post is created, so the agent token is not sent over a plain
      // connection. The post itself is spawned on the executor and the teardown does not wait for
      // it; with no executor there is no post.
      if (!relay_url_allows_token(url)) {
        KV_WARN(kSessionLifecycleTarget, "connection summary not posted: the relay URL is not wss://, and the agent token goes only "
                         "over https");
      } else if (services && services->executor) {
        (void)async::spawn(services->executor, "connection-summary",
                           evidence.post_connection_summary(url, a.session_id, std::move(summary)), [] {});
      }
    }
  }
}

// The viewer device's profile learns the session's rate samples and decoder ceiling.
void record_device_profile(const SessionRateState& rate, int64_t now_unix) {
  // The rate session is dereferenced unchecked; apply_session_ended calls this only when it exists
  // and the client id is not empty.
  const RateClass rate_class = rate.rate_session->controller.rate_class;
  // Seven stalled windows still count as a normal session, eight mark it as stalled.
  const bool stalled = rate.stall_windows >= 8;
  std::optional<storage::ProfileDecoderCeiling> ceiling;
  if (rate.ceiling_known) ceiling = storage::ProfileDecoderCeiling{rate.ceiling_max_pixels, rate.ceiling_max_fps};
  auto recorded = storage::record_profile_session(rate.client_device_id, rate_class, rate.r_hat_samples, stalled,
                                                  ceiling, now_unix);
  // Three outcomes are told apart: an error, true for a recorded session, and false for one the
  // profile did not take. None of them stops the teardown.
  if (!recorded) {
    KV_WARN(kSessionLifecycleTarget, "[KL-HOST-PROFILE] could not record the session", log::field("error", recorded.error()));
  } else if (*recorded) {
    KV_INFO(kSessionLifecycleTarget, "[KL-HOST-PROFILE] session-recorded", log::display("class", rate_class_label(rate_class)),
            log::field("windows", rate.r_hat_samples.size()), log::field("stall_windows", rate.stall_windows),
            log::field("stalled", stalled), log::field("ceiling_pixels", ceiling ? ceiling->max_pixels : 0u),
            log::field("ceiling_fps", ceiling ? ceiling->max_fps : 0u));
  } else {
    KV_INFO(kSessionLifecycleTarget, "[KL-HOST-PROFILE] session-not-recorded (no window survived the latch guard)",
            log::display("class", rate_class_label(rate_class)), log::field("windows", rate.r_hat_samples.size()));
  }
}

// The rate state and the media cells start the next session from nothing.
void reset_session_media(ActionContext& context) {
  if (context.rate) reset_session_rate_state(*context.rate);
  if (context.media) {
    MediaCtl& media = *context.media;
    media.bitrate.store(0);
    media.fps.store(0);
    if (media.scale_target) media.scale_target->store(0);
    media.routed_video_bytes.store(0);
    media.capture_latency_max.store(0);
  }
}

// The session's history line, from the status the session start set.
void append_session_history(const act::SessionEnded& a, int64_t now_unix, const StreamTotals& totals) {
  std::optional<storage::SessionHistoryRecord> record;
  {
    auto status = lock_host_status();
    // The record is filled in under the status lock and written after its release, so storage work
    // does not hold up other users of the status.
    if (status->session) {
      const ActiveSessionStatus& s = *status->session;
      storage::SessionHistoryRecord r;
      r.id = a.session_id;
      r.client_device_id = s.client_device_id;
      r.client_name = s.client_name;
      r.start_unix = static_cast<int64_t>(s.since_unix);
      r.end_unix = now_unix;
      r.transport = s.transport;
      r.e2e_enabled = true;
      r.role = "host";
      r.frames = totals.frames;
      // Both times come from the wall clock, which can be set back during a session, so a negative
      // duration becomes 0. The average is then 0 instead of a division by zero. For example, 1800
      // frames from second 100 to second 160 give 30 fps.
      const int64_t duration = std::max<int64_t>(0, now_unix - r.start_unix);
      r.avg_fps = duration > 0 ? static_cast<float>(static_cast<double>(totals.frames) / static_cast<double>(duration)) : 0.0f;
      r.avg_kbps = storage::session_avg_kbps(totals.sent_bytes, duration);
      r.max_height_lines = totals.height;
      r.end_reason = a.superseded ? "replaced by a new session" : "session ended";
      r.outcome = "streamed";
      record = std::move(r);
    }
  }
  if (record) {
    if (auto st = storage::append_session_history(std::move(*record)); !st) {
      KV_WARN(kSessionLifecycleTarget, "failed to record session history", log::field("error", st.error()));
    }
  }
}

}  // namespace

// The session's end in its order: the relay's queue, input, file transfers, displays, the
// session's holds, media, evidence, the device profile, the history line.
void apply_session_ended(SessionAction& action, ActionContext& context) {
  const auto& a = action.as<act::SessionEnded>();
  SessionServices* services = context.services;
  Clock& clock = services_clock(services);
  log_session_ended(a.session_id, a.superseded);
  // What the session still has queued for the relay and not yet begun to write goes nowhere:
  // a viewer that takes the relay's route next must not get it. (Only the established
  // relayed session has sealed frames on the relay, and one session is live at a time; its
  // end message, queued just before, is not sealed and goes out.)
  if (context.relay && *context.relay) transport::relay_end_session(*context.relay);
  std::shared_ptr<evidence::EvidenceSink> evidence = session_evidence(context);

  // Comes before record_session_evidence, which ends and flushes the record, so that the release
  // facts still go into this session's record.
  release_remote_input(a, context, *evidence);

  if (context.file_service) context.file_service->end_transfers();
  // Each of these statements locks the status through a temporary and unlocks it at the semicolon,
  // so the lock is not held across the calls that follow.
  lock_host_status()->fs_browsing = false;
  lock_host_status()->fs_transfers = 0;

  give_back_displays(a, context, services, clock);
  release_session_holds(context, services);
  const StreamTotals totals = stop_session_media(context);
  record_session_evidence(a, context, services, *evidence);

  // One timestamp serves both the device profile and the history line, so the two agree on when
  // the session ended.
  const int64_t now_unix = static_cast<int64_t>(unix_seconds(clock.wall_now()));
  if (context.rate && !context.rate->client_device_id.empty() && context.rate->rate_session) {
    record_device_profile(*context.rate, now_unix);
  }
  // Must follow the profile and the totals. Resetting earlier would wipe the rate samples, the
  // decoder ceiling and the byte count before they are used.
  reset_session_media(context);

  append_session_history(a, now_unix, totals);
  // Cleared last, because append_session_history takes the viewer and the start time from this
  // entry.
  lock_host_status()->session.reset();
}

}  // namespace kv::runtime
