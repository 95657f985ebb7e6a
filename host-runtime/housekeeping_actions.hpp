// The actions that concern the host as a whole: the tailnet direct paths for a viewer, the
// secure attention sequence, the Wake-on-LAN proxy, the host reports, the relay's update
// push and evidence request; and clearing the surfaced host error. The update push's
// version check is the run loop's (check_push_min_version, host-runtime/media_threads.hpp). Nothing here holds the run loop: magic
// packets go out from the blocking pool, reports and uploads run as tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host-core/inventory/host_facts.hpp"
#include "host-core/inventory/wol_packet.hpp"
#include "host-runtime/action_executor.hpp"
#include "platform/base/clock.hpp"
#include "proto/notices.hpp"

namespace kv::runtime {

// At most this many Wake-on-LAN jobs run at once; a forward beyond it is dropped, with one
// WARN a second that counts the drops.
inline constexpr int kMaxWolJobsInFlight = 4;
// A viewer may ask for the secure attention sequence as often as it likes; it goes out at
// most once in this long, and the requests in between are ignored.
inline constexpr std::chrono::seconds kSecureAttentionEvery{3};
inline constexpr std::chrono::milliseconds kWolRoundGap{100};

// The version this host reports to an update push: the registered version without its
// build id, else "0.1.0".
std::string running_version_for_push();

// The Wake-on-LAN job: three rounds 100 ms apart (on `clock`), each to the primary
// adapter's directed broadcast (errors ignored) and to 255.255.255.255, port 9; logs its
// outcome. Blocking: runs on the blocking pool.
void run_wol_proxy_job(const inventory::WolMagicPacket& packet, const std::string& target,
                       const std::string& mac_suffix, inventory::HostFactsSource& facts, Clock& clock);
// Jobs started and not yet finished.
int wol_jobs_in_flight();

// Sets the host status `last_error` to none.
void clear_host_error_status();

// ---- arms ----
void apply_send_direct_paths(session::SessionAction& action, ActionContext& context);
void apply_request_sas(session::SessionAction& action, ActionContext& context);
void apply_wol_forward(session::SessionAction& action, ActionContext& context);
void apply_spawn_host_reporter(session::SessionAction& action, ActionContext& context);
void apply_update_push(session::SessionAction& action, ActionContext& context);
void apply_evidence_request(session::SessionAction& action, ActionContext& context);

}  // namespace kv::runtime
