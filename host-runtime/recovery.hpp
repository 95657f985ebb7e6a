// Recovery renewal: one round fetches a challenge from the recovery authority, seals a
// roster snapshot to it and stores the agent token of its receipt; the renewal task repeats
// the round every 10 s and asks the relay to register again after each success.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/async/task.hpp"
#include "core/recovery/enrollment.hpp"
#include "host-core/session/host_identity.hpp"
#include "host-core/transport/relay.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::runtime {

inline constexpr std::chrono::seconds kRecoveryRenewalPeriod{10};
inline constexpr std::chrono::seconds kRecoveryRequestTimeout{5};

struct RecoveryRenewalSettings {
  recovery::Endpoint endpoint;
  HostIdentity identity;
};

// The challenge of the authority's answer: its body is one JSON string.
Result<std::string> parse_recovery_challenge(std::string_view body);

// One round; success once the new token is stored under recovery-agent-token.
boost::asio::awaitable<Status> run_recovery_renewal(const RecoveryRenewalSettings& settings,
                                                     Clock& clock = process_clock());

// The renewal task: a round 10 s after the previous one ended, for as long as the runtime
// keeps it (abort the task to end it).
async::Task spawn_recovery_renewal(const boost::asio::any_io_executor& ex, RecoveryRenewalSettings settings,
                                   transport::RelayHandle relay, Clock& clock = process_clock());

}  // namespace kv::runtime
