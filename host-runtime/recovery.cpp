/*
 * Keeps the host enrolled with the recovery authority. A round is a GET for a challenge and a POST
 * of the sealed roster snapshot to the same URL; the receipt that comes back yields the token to
 * store. Each step returns its error at once, so the stored token is replaced only after the
 * receipt has opened. The spawned loop repeats rounds and turns each success into a relay
 * re-registration.
 */
#include "host-runtime/recovery.hpp"

#include "core/async/time.hpp"
#include "core/json/strict_reader.hpp"
#include "core/net/https_client.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kRecoveryTarget = "kelvara_host_runtime::recovery";

net::HttpsLimits request_limits() {
  net::HttpsLimits limits;
  limits.timeout = kRecoveryRequestTimeout;
  limits.max_body = recovery::kMaxRecoveryResponse;
  return limits;
}

// A success status is required; a redirect is never followed.
Status require_success(const net::HttpsResponse& r, std::string_view what) {
  // A 302, for example, ends the round with an error that names the step and the status.
  if (r.status >= 200 && r.status <= 299) return ok();
  return Error(std::string(what) + " answered with status " + std::to_string(r.status));
}

// Settings and relay are taken by value so that the coroutine frame owns them across every wait;
// the clock is only pointed to and must outlive the task.
boost::asio::awaitable<void> renewal_loop(RecoveryRenewalSettings settings, transport::RelayHandle relay,
                                          Clock* clock) {
  for (;;) {
    // Sleeping first delays the first round by one period, and a round that takes 4 s puts the
    // starts 14 s apart.
    co_await async::sleep_for(kRecoveryRenewalPeriod, *clock);
    const Status round = co_await run_recovery_renewal(settings, *clock);
    if (round) {
      transport::relay_request_reregister(relay);
    } else {
      KV_WARN(kRecoveryTarget, "recovery authority renewal failed; new sessions fail closed on lease expiry");
    }
  }
}

}  // namespace

Result<std::string> parse_recovery_challenge(std::string_view body) {
  KV_TRY_ASSIGN(const json::Value v, json::parse(body));
  // A body of "abc" in quotes gives abc; an object or a number is refused.
  if (v.kind != json::Kind::String) return Error("recovery challenge is not a JSON string");
  return v.text;
}

// Both references are used after suspension points, so the caller must keep them alive until the
// round ends.
boost::asio::awaitable<Status> run_recovery_renewal(const RecoveryRenewalSettings& settings, Clock& clock) {
  const auto url = recovery::recovery_request_url(settings.endpoint, settings.identity.device_id);
  if (!url) co_return url.error();

  net::HttpsRequest challenge_request;
  challenge_request.method = "GET";
  challenge_request.url = *url;
  auto answer = co_await net::https_request(std::move(challenge_request), request_limits(), clock);
  if (!answer) co_return std::move(answer).error();
  if (auto st = require_success(*answer, "recovery challenge"); !st) co_return std::move(st).error();
  auto challenge = parse_recovery_challenge(answer->body);
  if (!challenge) co_return std::move(challenge).error();

  recovery::RecoverySnapshot snapshot;
  for (const storage::PairedClient& c : storage::load_paired_clients()) {
    // Blocked or inactive clients stay in the snapshot, with their grant marked false, rather than
    // being left out.
    snapshot.grants.push_back({c.user_id, c.public_key, c.status == "active" && !c.blocked});
  }
  // The same epoch goes into the snapshot and into the check of the receipt.
  auto epoch = recovery::next_recovery_authority_epoch();
  if (!epoch) co_return std::move(epoch).error();
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) co_return Error("system clock is before the Unix epoch");
  snapshot.version = 1;
  snapshot.host_id = settings.identity.device_id;
  snapshot.epoch = *epoch;
  snapshot.observed_at = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  snapshot.challenge = std::move(*challenge);
  snapshot.retired = false;

  auto key = recovery::decode_recovery_public_key(settings.endpoint.public_key);
  if (!key) co_return std::move(key).error();
  auto sealed = recovery::seal_recovery_enrollment(settings.identity.private_key.view(), *key, snapshot);
  if (!sealed) co_return std::move(sealed).error();

  net::HttpsRequest enrol;
  enrol.method = "POST";
  enrol.url = *url;
  enrol.headers.emplace_back("content-type", "application/octet-stream");
  enrol.body.assign(sealed->message.begin(), sealed->message.end());
  auto reply = co_await net::https_request(std::move(enrol), request_limits(), clock);
  if (!reply) co_return std::move(reply).error();
  if (auto st = require_success(*reply, "recovery enrollment"); !st) co_return std::move(st).error();

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply->body.data());
  // Opening the receipt consumes the handshake made while sealing, so a receipt belongs to the
  // request of its own round.
  auto receipt = recovery::open_recovery_receipt(std::move(sealed->handshake), {bytes, reply->body.size()}, *epoch);
  if (!receipt) co_return std::move(receipt).error();
  // A failed write fails the round too, and the loop then requests no re-registration.
  co_return storage::write_state_key(storage::keys::kRecoveryAgentToken, receipt->token);
}

async::Task spawn_recovery_renewal(const boost::asio::any_io_executor& ex, RecoveryRenewalSettings settings,
                                   transport::RelayHandle relay, Clock& clock) {
  return async::spawn(ex, "recovery-renewal", renewal_loop(std::move(settings), std::move(relay), &clock));
}

}  // namespace kv::runtime
