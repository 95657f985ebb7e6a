/*
 * Turns finished evidence into one HTTP POST each and logs how it went. Both coroutines follow the
 * same path: settle whether there is anything to send, derive the https address from the relay's
 * WebSocket address, attach a bearer token, await the request and sort the result into transport
 * error, refusal or success. The address is checked before a token goes into any request. The host
 * section first goes through a job on the pool, since its body has to be built and compressed.
 * Callers get nothing back, so the log is the only trace of a failure.
 */
#include "host-runtime/evidence/relay_uploads.hpp"

#include "core/async/blocking_pool.hpp"
#include "core/net/https_client.hpp"
#include "core/identity/identity.hpp"
#include "core/storage/settings.hpp"
#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/helpers.hpp"
#include "host-runtime/evidence/upload_body.hpp"
#include "host-runtime/host_version.hpp"
#include "host-runtime/media_threads.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::evidence {

namespace {

constexpr const char* kRelayUploadsTarget = "kelvara_host::evidence";
constexpr auto kUploadTimeout = std::chrono::seconds(20);
constexpr size_t kMaxAnswerBytes = 64 * 1024;  // the answer is never read; a bound all the same

std::optional<std::string> upload_url(std::string_view relay_url, std::string_view id, std::string_view prefix,
                                      std::string_view suffix) {
  constexpr std::string_view kWss = "wss://";
  if (!relay_url.starts_with(kWss) || !is_safe_upload_path_id(id)) return std::nullopt;
  std::string_view rest = relay_url.substr(kWss.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  return "https://" + std::string(authority) + std::string(prefix) + std::string(id) + std::string(suffix);
}

// Only 200 to 299 count; a redirect status that arrives here is logged as a refusal.
bool is_success(unsigned status) { return status >= 200 && status < 300; }

}  // namespace

std::optional<std::string> build_summary_upload_url(std::string_view relay_url, std::string_view session_id) {
  return upload_url(relay_url, session_id, "/api/v1/sessions/", "/summary");
}

std::optional<std::string> build_evidence_upload_url(std::string_view relay_url, std::string_view report_id) {
  return upload_url(relay_url, report_id, "/api/v1/bug-reports/", "/evidence");
}

// The parameters are taken by value because the coroutine's frame must own them across the wait:
// `session_id` is still needed for the log line after the answer has come.
boost::asio::awaitable<void> post_connection_summary_task(std::string relay_url, std::string session_id,
                                                          std::shared_ptr<const ConnectionSummary> summary) {
  if (!summary) co_return;
  // Done before the token is loaded, so an unusable relay URL ends the task without reading the
  // token at all.
  auto url = build_summary_upload_url(relay_url, session_id);
  if (!url) {
    KV_DEBUG(kRelayUploadsTarget, "[KL-O6] unusable relay url — not posting connection summary", log::field("session_id", session_id));
    co_return;
  }
  auto token = storage::load_agent_token();
  // A token that could not be loaded and one made of white space alone both end as an empty view,
  // so the one check below covers both. The trimming also keeps a trailing line break out of the
  // header.
  const std::string_view trimmed = token.ok() ? trim_white_space(*token) : std::string_view();
  if (trimmed.empty()) {
    KV_DEBUG(kRelayUploadsTarget, "[KL-O6] no agent token — not posting connection summary", log::field("session_id", session_id));
    co_return;
  }
  net::HttpsRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Authorization", "Bearer " + std::string(trimmed)}, {"Content-Type", "application/json"}};
  request.body = dump_compact(summary->summary);
  auto answer = co_await net::https_request(std::move(request), net::HttpsLimits{kUploadTimeout, kMaxAnswerBytes});
  if (!answer.ok()) {
    KV_WARN(kRelayUploadsTarget, "[KL-O6] POST of connection summary failed", log::field("session_id", session_id),
            log::field("error", answer.error()));
  } else if (!is_success(answer->status)) {
    KV_WARN(kRelayUploadsTarget, "[KL-O6] relay refused the connection summary", log::field("session_id", session_id),
            log::field("http", answer->status));
  } else {
    KV_INFO(kRelayUploadsTarget, "[KL-O6] posted connection summary", log::field("session_id", session_id),
            log::field("http", answer->status));
  }
}

// `pool` is a reference used only for the spawn, before the coroutine first suspends. An asio
// awaitable does not start until it is awaited or spawned, so the pool must still exist at that
// moment.
boost::asio::awaitable<void> post_host_section_task(proto::EvidenceRequestRecord request, bool service_host,
                                                    std::function<std::vector<SessionRecord>()> records,
                                                    async::BlockingPool& pool) {
  // Checked before anything else, so a refused id costs no device id lookup and no job on the
  // pool.
  if (!is_safe_upload_path_id(request.report_id)) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] report id would change the upload path — not posting",
            log::field("report_id", request.report_id));
    co_return;
  }
  // Read once here and copied into the job, so the choice to copy records and the flag given to
  // the encoder cannot disagree.
  const bool sharing = storage::peer_share_stats_enabled();
  HostSectionRequest facts;
  // A failure to load or create the id does not stop the upload; the field then keeps its default.
  if (auto id = storage::load_or_create_device_id(); id.ok()) facts.device_id = *id;
  facts.producer = service_host ? "host-service" : "desktop";
  facts.flavour = service_host ? "host-service-windows" : "desktop-windows";
  facts.collected_at_unix_ms = read_unix_time_ms();
  facts.version = host_version_text();
  facts.full_scope = true;

  // The copy, the section and its size cap (which may compress the whole document many
  // times) run off the run loop's thread.
  auto job = pool.spawn([request, sharing, facts, records = std::move(records)] {
    // With sharing off, `records` is never called, yet a section is still encoded from the empty
    // list and posted.
    const std::vector<SessionRecord> copies = sharing ? records() : std::vector<SessionRecord>{};
    return encode_bundle_gzip(request, sharing, copies, facts);
  });
  auto built = co_await job.result();
  // Two layers can fail: this one means the job itself gave no result, the next that the job ran
  // and the encoder returned a message instead of a body. Both end the task with nothing sent.
  if (!built.ok()) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] failed to build the host section for 0x5C", log::field("report_id", request.report_id),
            log::field("error", built.error()));
    co_return;
  }
  if (auto* message = std::get_if<std::string>(&*built)) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] failed to build the host section for 0x5C", log::field("report_id", request.report_id),
            log::field("error", *message));
    co_return;
  }
  EvidenceUploadBody body = std::move(std::get<EvidenceUploadBody>(*built));

  const std::string relay_url = runtime::resolve_relay_url();
  // The id and the token are both taken from the built body. The address is checked again here,
  // before the token is put into a header.
  auto url = build_evidence_upload_url(relay_url, body.report_id);
  if (!url) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] unusable relay url — not posting (the upload token goes only over https)",
            log::field("report_id", body.report_id), log::field("relay_ws", relay_url));
    co_return;
  }
  net::HttpsRequest post;
  post.method = "POST";
  post.url = *url;
  post.headers = {{"Authorization", "Bearer " + body.upload_token}, {"Content-Type", "application/gzip"}};
  // Copied rather than moved, because the log lines below still report `body.body.size()` as the
  // length sent.
  post.body = body.body;
  auto answer = co_await net::https_request(std::move(post), net::HttpsLimits{kUploadTimeout, kMaxAnswerBytes});
  if (!answer.ok()) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] POST of host section failed", log::field("report_id", body.report_id),
            log::field("error", answer.error()));
  } else if (!is_success(answer->status)) {
    KV_WARN(kRelayUploadsTarget, "[KL-EVIDENCE] relay refused the host section for 0x5C", log::field("report_id", body.report_id),
            log::field("declined", body.declined), log::field("gzip_len", body.body.size()),
            log::field("http", answer->status));
  } else {
    KV_INFO(kRelayUploadsTarget, "[KL-EVIDENCE] posted host section for 0x5C", log::field("report_id", body.report_id),
            log::field("declined", body.declined), log::field("gzip_len", body.body.size()),
            log::field("http", answer->status));
  }
}

}  // namespace kv::evidence
