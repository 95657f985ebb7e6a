// The two waits of the run loop on the local Tailscale daemon, during which the loop takes
// no other event (every source keeps its events queued):
//   - the approval settle: the operator's decision on the pairing confirm the session
//     driver holds; an approval of a Tailscale hold first asks the daemon about the peer
//     once more, then the hold is settled and the decision answered;
//   - the tailnet verification: the actions of one inbound frame in which code-less direct
//     pairing confirms wait for the Tailscale check; each claim is replaced, in place, by
//     the driver's verdict actions (an automatic approval, or a hold for the operator).
// A code-less confirm costs at most three daemon requests (peer, this machine, the peer
// again before anything is stored); each is bounded by the local API's own 3 s limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "host-core/session/frame_source.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/tailscale/facts.hpp"
#include "host-runtime/loop_handles.hpp"
#include "host-runtime/ui_cmd.hpp"

namespace kv::transport {
class LanConnRegistry;
}

namespace kv::runtime {

// The text a refused wait carries when the direct connection is gone.
inline constexpr std::string_view kClosedBeforeApproval = "the connection closed before the approval";
// The operator's answer when nothing waits for a decision.
inline constexpr std::string_view kNothingToDecide =
    "there is no pairing request waiting for a decision on this machine";

// The approval re-check: none when the route is the relay (refused without a text);
// otherwise the daemon's answer about the direct connection's peer, or a transport
// failure carrying kClosedBeforeApproval when the connection is gone.
using ApprovalRecheck = std::optional<tailscale::LocalApiResult<tailscale::PeerEligibility>>;
boost::asio::awaitable<ApprovalRecheck> run_approval_wait(session::FrameSource route,
                                                          const transport::LanConnRegistry* registry,
                                                          tailscale::TailscaleLocalApi* api);

// The operator's DecideTailnetPairing: settles the driver's held confirm, clears the
// pending pairing in the host status, carries out the actions and answers the reply
// (success, or kNothingToDecide when nothing was held or the hold was too old).
boost::asio::awaitable<void> settle_operator_decision(LoopHandles& loop, ui_cmd::DecideTailnetPairing decision);

// The actions of one inbound frame with at least one TailnetVerifyUnresolved, carried out
// once every claim was checked.
boost::asio::awaitable<void> run_tailnet_verification(LoopHandles& loop, session::SessionActions actions);

}  // namespace kv::runtime
