/*
 * Revokes paired viewers, whether the operator or the relay starts it, by changing the client's
 * roster status, forgetting its direct authentications and ending its sessions. An operator's
 * unpair marks the client "unpair_pending" and asks the relay to revoke; the relay's
 * acknowledgement later moves it to "unpaired". A notice from the relay goes straight to
 * "unpaired" and is acknowledged. Nothing is sent from here: the functions change the roster and
 * the driver, then return ordered actions for the caller to carry out.
 */
#include "host-core/session/unpair.hpp"

#include <iterator>

#include "core/storage/roster.hpp"
#include "proto/control.hpp"
#include "proto/control_decode.hpp"

namespace kv::session {
namespace {

constexpr std::string_view kUnpairPending = "unpair_pending";
constexpr std::string_view kUnpaired = "unpaired";

void forget_lan_auth_of(SessionDriver& d, std::string_view device_id) {
  // The map is keyed by connection, and one client may have authenticated on several, so the
  // search is by value and removes every match.
  std::erase_if(d.lan_auth, [&](const auto& entry) { return entry.second == device_id; });
}

}  // namespace

SessionActions teardown_unpaired_session(SessionDriver& d, std::string_view device_id) {
  SessionActions out;
  std::vector<FrameSource> waiting;
  for (const LiveSession& p : d.pending)
    if (p.client_id == device_id) waiting.push_back(p.route);
  // The device's waiting requests go before its live session, or one of them could be promoted
  // into the slot just freed. Another device's request may still take it.
  for (FrameSource route : waiting)
    append_actions(out, drop_pending_session(d, route, SessionEndReason::UnpairTeardown, true, false));
  if (d.live && d.live->client_id == device_id) {
    append_actions(out, end_live_session(d, SessionEndReason::UnpairTeardown, true, false));
  }
  return out;
}

SessionActions initiate_unpair(SessionDriver& d, std::string_view device_id) {
  bool tombstoned = false;
  // A failed write is logged but does not stop the unpair: the relay is still asked and the
  // sessions still end.
  if (auto r = storage::set_paired_client_status(device_id, kUnpairPending); !r.ok()) {
    KV_ERROR(kDriverTarget, "unpair: local tombstone persist failed", log::field("error", r.error()),
             log::field("device_id", device_id));
  } else {
    tombstoned = *r;
  }
  KV_INFO(kDriverTarget, "unpair initiated", log::field("device_id", device_id),
          log::field("local_tombstoned", tombstoned));
  forget_lan_auth_of(d, device_id);
  SessionActions out;
  out.push_back(action::SendFrame{FrameSource::relay(), proto::encode_unpair_request(device_id)});
  out.push_back(action::RefreshRosterStatus{});
  append_actions(out, teardown_unpaired_session(d, device_id));
  return out;
}

std::pair<SessionActions, size_t> unpair_all(SessionDriver& d) {
  // The ids are copied out before any status changes. The returned count is the number found
  // active, even if some writes fail below.
  std::vector<std::string> active;
  for (const auto& c : storage::load_paired_clients()) {
    if (storage::has_active_status(c)) active.push_back(c.user_id);
  }
  for (const auto& id : active) {
    if (auto r = storage::set_paired_client_status(id, kUnpairPending); !r.ok()) {
      KV_ERROR(kDriverTarget, "unpair-all: local tombstone persist failed", log::field("error", r.error()),
               log::field("device_id", id));
    }
  }
  d.lan_auth.clear();
  KV_INFO(kDriverTarget, "unpair-all initiated", log::field("count", active.size()));
  SessionActions out;
  out.push_back(action::SendFrame{FrameSource::relay(), proto::encode_revoke_all_pairings()});
  out.push_back(action::RefreshRosterStatus{});
  // Ends the live session and every waiting one, whichever client they belong to, so no per-device
  // teardown is needed.
  append_actions(out, end_session_for_operator_pause(d));
  return {std::move(out), active.size()};
}

SessionActions handle_unpair_notify(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  if (source.is_lan()) {
    peer_log(d, log::Level::Warn, now, "ignoring UNPAIR_NOTIFY from non-relay source — LAN peers cannot revoke");
    return {};
  }
  auto notice = proto::decode_unpair_notify(payload);
  // A payload that does not decode changes nothing and gets no acknowledgement.
  if (!notice) return {};
  const std::string& client = notice->client_id;
  if (auto r = storage::set_paired_client_status(client, kUnpaired); !r.ok()) {
    KV_ERROR(kDriverTarget, "unpair notify: tombstone persist failed", log::field("error", r.error()));
  } else {
    KV_INFO(kDriverTarget, "unpair notify — local tombstone set", log::field("initiator", client),
            log::field("found", *r));
  }
  forget_lan_auth_of(d, client);
  SessionActions out;
  out.push_back(action::SendFrame{FrameSource::relay(), proto::encode_unpair_ack(client)});
  out.push_back(action::RefreshRosterStatus{});
  append_actions(out, teardown_unpaired_session(d, client));
  return out;
}

SessionActions handle_unpair_ack(SessionDriver& d, FrameSource source, ByteView payload, Instant now) {
  if (source.is_lan()) {
    peer_log(d, log::Level::Warn, now, "ignoring UNPAIR_ACK from non-relay source");
    return {};
  }
  auto client = proto::decode_leading_string(payload);
  if (!client) return {};
  auto r = storage::set_paired_client_status(*client, kUnpaired);
  if (!r.ok()) {
    KV_ERROR(kDriverTarget, "unpair ack: persist failed", log::field("error", r.error()));
    return {};
  }
  // False means no record was updated, so there is nothing to refresh. No teardown follows on
  // success either, as the sessions were ended when the unpair began.
  if (!*r) return {};
  KV_INFO(kDriverTarget, "unpair converged (unpair_pending → unpaired)", log::field("peer", *client));
  SessionActions out;
  out.push_back(action::RefreshRosterStatus{});
  return out;
}

}  // namespace kv::session
