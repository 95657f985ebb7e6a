// What the run loop does with its first three sources: plaintext control frames the helper
// wants sent to the live viewer, inbound frames the operator approved after they were held,
// and the transport events of the relay and the direct connections. Transport frames pass
// the helper's filter and the accepting gate (while the host is paused only relay agent
// status, Wake-on-LAN forwards and unpair notices go on), then the file gate check for
// session requests, then the session driver; relay registration and loss are mirrored
// into the host status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host-core/session/frame_source.hpp"
#include "host-core/session/session_action.hpp"
#include "host-core/transport/events.hpp"
#include "host-runtime/loop_handles.hpp"

namespace kv::runtime {

// The opcodes that still reach the driver while the host does not accept connections.
inline constexpr uint8_t kPausedPassList[] = {10, 13, 20};

// Direct authentications of one remote address, refused in one second or still waiting for
// the roster, that the loop judges; past that, the address's next attempt from a connection
// not yet authenticated is refused without reading it, unless the roster in memory holds its
// client as active.
inline constexpr unsigned kLanAuthRefusalsPerSecond = 4;

// Relay session offers for clients the roster in memory does not hold as active that the
// loop judges in one second on one relay connection (refused in it, or waiting for a look);
// past that, the next such offer is dropped unread (no answer: what a flood of them costs
// the relay's queue is this many session ends a second), and a look is asked for so that a
// viewer paired since the last one is known when it offers again. Every offer that waits is
// judged by the first look that begins after it came, together with all the others.
inline constexpr unsigned kRelayOfferRefusalsPerSecond = 4;

// Frames held for the roster are handed on in slices: the loop takes its other events (other
// viewers' frames, their pictures, pongs and authentications) between two slices. A slice
// hands on at most kReleaseSliceFrames frames and begins no frame once it has taken
// kReleaseSliceTime of the loop's clock, so a release of any length holds the loop at most
// that long plus the handling of one frame (one input injection, for instance).
inline constexpr size_t kReleaseSliceFrames = 64;
inline constexpr std::chrono::milliseconds kReleaseSliceTime{5};

// What a direct connection may hold behind its frame that waits for the roster. Its reading
// is held meanwhile (lan_hold_reading), so what it sent behind that frame is only what was
// already on its way, which the ingress bounds: its capacity in frames, its byte budget and
// one message past it. Past that (a transport that went on reading) the connection is
// refused and what it held dropped.
inline constexpr size_t kHeldFramesPerConn = transport::kIngressCapacity + 1;
inline constexpr size_t kHeldBytesPerConn = transport::kIngressByteBudget + (size_t{256} << 10);
// What the direct connections together may hold: two connections at their bound in bytes,
// eight in frames (a held frame costs little beside its bytes). A direct connection whose
// frame would pass either total is refused as one past its own bound is. The relay's frames
// count toward totals of their own, so direct peers can never thin what relayed viewers
// sent, nor relayed viewers what direct peers sent.
inline constexpr size_t kHeldFramesInTotal = 8 * kHeldFramesPerConn;
inline constexpr size_t kHeldBytesInTotal = 2 * kHeldBytesPerConn;

// The relay's one connection carries every relayed viewer and the relay's own messages, so
// its reading is never held: what a relayed viewer sends behind its frame that waits for the
// roster is held for it instead, in order, up to a bound far above what a viewer sends in
// the few seconds a look may take (pointer events at a thousand a second are some 3,000
// frames of under 100 bytes; files and clipboard images wait for the host's answer before
// their data). What it sends while its held frames are handed on waits behind them and
// counts too, so a viewer that sends faster than the host applies its input meets the bound
// rather than lag without end. A viewer past its bound, or whose frame would pass the total
// over every relayed viewer, has its session ended (the viewer hears the end and may connect
// again) and what it had held dropped, rather than lose frames and go on.
inline constexpr size_t kHeldFramesPerRelayedViewer = 16384;
inline constexpr size_t kHeldBytesPerRelayedViewer = size_t{16} << 20;
inline constexpr size_t kRelayHeldFramesInTotal = 4 * kHeldFramesPerRelayedViewer;
inline constexpr size_t kRelayHeldBytesInTotal = 2 * kHeldBytesPerRelayedViewer;

// Whether a transport frame passes the accepting gate.
bool passes_accepting_gate(bool accepting, std::span<const uint8_t> frame);

// Sends the helper's frame unchanged on the live session's route once its handshake is
// done; dropped otherwise.
void route_external_control_frame(LoopHandles& loop, std::vector<uint8_t> frame);

// Re-enters a frame the operator approved (always relay-forwarded) and carries out what it
// produced.
void reenter_approved_frame(LoopHandles& loop, std::vector<uint8_t> frame);

// The file gate check for a session request (first byte 4 or 5), then the driver.
session::SessionActions dispatch_inbound_frame(LoopHandles& loop, session::FrameSource source,
                                               std::span<const uint8_t> frame);

// One transport event to its end: a direct connection's frames reach the driver only while
// the connection is not refused; the outcome of its authentication (opcode 1) marks the
// connection authenticated, or refuses it (the transport then closes it behind the reply);
// the accepting flag is read once; a list that holds a
// code-less pairing confirm for the Tailscale check waits for the daemon (the loop takes no
// other event meanwhile).
boost::asio::awaitable<void> handle_transport_event(LoopHandles& loop, transport::TransportEvent event);

}  // namespace kv::runtime
