// Unpairing from either side. The roster record is never deleted: it stays as a
// tombstone whose status is no longer "active", so the client is refused everywhere and a
// later acknowledgement can find it. Every unpair forgets the client's LAN
// authentications and ends its live session.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "host-core/session/session_driver.hpp"

namespace kv::session {

// The operator's unpair of one viewer: tombstone "unpair_pending", ask the relay to revoke.
SessionActions initiate_unpair(SessionDriver& d, std::string_view device_id);
// The operator's unpair of every active viewer; also the number of active clients found.
std::pair<SessionActions, size_t> unpair_all(SessionDriver& d);
// The relay's notice that a viewer unpaired (opcode 20): tombstone "unpaired", acknowledge.
// `now` dates the frame (a refusal from a direct connection goes through the peer log).
SessionActions handle_unpair_notify(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
// The relay's acknowledgement that a revoke converged (opcode 22).
SessionActions handle_unpair_ack(SessionDriver& d, FrameSource source, ByteView payload, Instant now);
// Ends the live session when it belongs to the device, and drops a request of the device
// that waits beside the live session.
SessionActions teardown_unpaired_session(SessionDriver& d, std::string_view device_id);

}  // namespace kv::session
