// The two uploads to the relay's web API: the connection summary of an ended relay session
// (with the agent token) and the host section of a bug report (with the upload token the
// relay's evidence request carried). Each is one POST with a 20-second limit, no retry; the
// outcome is logged. Both tokens travel only over https, so only a wss:// relay URL gives an
// upload address, and an id that would change the request's path is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-runtime/evidence/link_summary.hpp"
#include "proto/notices.hpp"

namespace kv::async {
class BlockingPool;
}

namespace kv::evidence {

// "https://" + the relay URL's authority + the path; none for a relay URL that is not
// "wss://" with a non-empty authority, and for an empty or unsafe id.
std::optional<std::string> build_summary_upload_url(std::string_view relay_url, std::string_view session_id);
std::optional<std::string> build_evidence_upload_url(std::string_view relay_url, std::string_view report_id);

boost::asio::awaitable<void> post_connection_summary_task(std::string relay_url, std::string session_id,
                                                          std::shared_ptr<const ConnectionSummary> summary);

// `records` copies the recorder's records; it and the body are run on `pool`.
boost::asio::awaitable<void> post_host_section_task(proto::EvidenceRequestRecord request, bool service_host,
                                                    std::function<std::vector<SessionRecord>()> records,
                                                    async::BlockingPool& pool);

}  // namespace kv::evidence
