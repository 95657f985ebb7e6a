// Sources of log lines that a peer, a capture worker or a viewer drives as hard as it
// likes, each driven with `events` events spread evenly over `span` of the manual clock,
// which the caller has installed as the process clock and which each source advances
// between events:
// - TCP connections to the direct-connection server while all its permits are held;
// - a paired viewer's control-state messages on its established direct session;
// - frame records from the worker naming an output the machine does not have, a new name
//   each (the helper's origin follower);
// - pointer moves of a viewer on a machine with no output (the injector measuring the
//   capture extent).
// The caller reads the lines from its own logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"

namespace kv::test::floods {

void lan_connects_over_the_cap(ManualClock& clock, int events, std::chrono::nanoseconds span);
void control_state_messages(ManualClock& clock, int events, std::chrono::nanoseconds span);
void worker_unknown_device_names(ManualClock& clock, int events, std::chrono::nanoseconds span);
void pointer_moves_without_outputs(ManualClock& clock, int events, std::chrono::nanoseconds span);

// A paired viewer's established direct session whose frames the driver judges and whose
// actions the runtime's executor carries out: file-system requests while transfers are
// off, switches to view-only, secure attention requests (`sas_calls` counts the hook's
// calls), virtual monitor requests; the relay beside it: evidence requests and update
// notices. A program of the console user on the pairing pipe: unknown verbs and the
// transfer and clipboard switches.
void fs_requests_while_transfers_off(ManualClock& clock, int events, std::chrono::nanoseconds span);
void view_only_switches(ManualClock& clock, int events, std::chrono::nanoseconds span);
void secure_attention_requests(ManualClock& clock, int events, std::chrono::nanoseconds span);
int sas_calls();
void virtual_monitor_requests(ManualClock& clock, int events, std::chrono::nanoseconds span);
void relay_evidence_requests(ManualClock& clock, int events, std::chrono::nanoseconds span);
void relay_update_notices(ManualClock& clock, int events, std::chrono::nanoseconds span);
// A direct connection that authenticated with a paired viewer's id (which crosses the
// network in clear) and asks for a session again and again, each request ending the
// session of the one before; the relay offering sessions for that viewer again and again,
// each with a session id longer than a line's field, each dropping the offer that waited
// beside the first (which no handshake proved).
void session_requests_on_a_claimed_id(ManualClock& clock, int events, std::chrono::nanoseconds span);
void relay_session_offers(ManualClock& clock, int events, std::chrono::nanoseconds span);
// A paired viewer's sessions one after another on its direct connection, each request
// ending the session before, each handshake completed.
void sessions_one_after_another(ManualClock& clock, int events, std::chrono::nanoseconds span);
void pairing_pipe_unknown_verbs(ManualClock& clock, int events, std::chrono::nanoseconds span);
void pairing_pipe_switches(ManualClock& clock, int events, std::chrono::nanoseconds span);

// The longest message each road delivers to the driver: a direct connection's WebSocket
// message, the relay's, and the plaintext of one sealed message of a viewer.
size_t lan_message_max();
size_t relay_message_max();
size_t sealed_plaintext_max();
// The longest request a program sends on the pairing pipe.
size_t pairing_request_max();

// A paired viewer named `viewer_id`, with an established direct session on connection 1,
// beside a direct connection that never authenticated (connection 2) and the relay: the
// driver judges what each sends and the runtime's executor carries out the actions. Each
// message comes a second of the manual clock after the one before.
class PeerSession {
 public:
  PeerSession(ManualClock& clock, const std::string& viewer_id);
  ~PeerSession();
  // Whether the viewer's session was established (a test asserts it).
  bool established() const;
  void stranger(const std::vector<uint8_t>& frame);
  void relay(const std::vector<uint8_t>& frame);
  // A sealed message of the viewer: its opcode and plaintext.
  void viewer(uint8_t opcode, const std::vector<uint8_t>& plain);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One verb of a program of the console user on the pairing pipe, carried out to its reply.
void pairing_pipe_verb(const std::string& verb);

}  // namespace kv::test::floods
