/*
 * Drives parts of the host with repeated input on a manual clock, so that a test can count the log
 * lines that come out. Most session floods go through ExecutedSession: a frame enters the session
 * driver, and the actions it returns go on to the runtime's executor. A flood needing a finished
 * handshake starts from drive_session; the others pair a viewer, then attach the run loop's state,
 * then send, and that order matters. The pairing pipe, the direct TCP server, the origin follower
 * and the pointer injector are driven without a session. Fatal assertions only return from the
 * current function, so callers must check for them.
 */
#include "tests/host-service/log_flood_sources.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

#include "core/storage/roster.hpp"
#include "host-runtime/action_executor.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/input_accounting.hpp"
#include "host-runtime/media_control.hpp"
#include "host-runtime/session_services.hpp"
#include "host-service/desktop_kind.hpp"
#include "host-service/frame_pipe/device_origin.hpp"
#include "host-service/input_desktop.hpp"
#include "host-core/transport/lan/lan_server.hpp"
#include "host-core/transport/relay.hpp"
#include "host-service/pairing_pipe.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-core/session/driver_fixture.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/support/tcp_probe.hpp"

namespace kv::test::floods {

namespace {

// Whole nanoseconds, rounded down: 6000 events over 10 s give 1,666,666 ns, so the flood ends 4
// microseconds short of the span and never past it. With zero or negative events the divisor is 1,
// which avoids a division by zero.
std::chrono::nanoseconds step_of(int events, std::chrono::nanoseconds span) { return span / (events > 0 ? events : 1); }

// Shared by every session of the process and never set back to zero, so a caller takes the
// difference between two readings of sas_calls().
int g_sas_calls = 0;

}  // namespace

// A paired viewer's established direct session on connection 1; the driver judges what it
// and the relay send, and the runtime's executor carries out the actions. Outside the
// file's unnamed namespace: PeerSession's state, which the header names, holds one.
class ExecutedSession {
 public:
  // The context keeps raw pointers to this object's own members, so a session must stay where it
  // was built; PeerSession keeps its one on the heap inside Impl.
  explicit ExecutedSession(ManualClock& clock, std::string viewer_id = "viewer-1")
      : clock_(clock), d_(make_driver()), viewer_id_(std::move(viewer_id)) {
    services_.clock = &clock;
    context_.driver = &d_;
    context_.injector = &injector_;
    context_.services = &services_;
    // Reports every outgoing direct message as queued and discards it: no socket stands behind
    // these sessions, and replies are read from the driver's actions instead.
    context_.lan_enqueue = [](uint64_t, std::vector<uint8_t>) { return true; };
    // The helper's hook: the secure attention request on the sign-in screen.
    context_.sas_request = [cell = service::make_kind_cell(service::DesktopKind::LoginScreen)] {
      // Counted before the send, so the figure is how often the executor let a request through to
      // the hook, whatever the send then does.
      ++g_sas_calls;
      service::send_secure_attention(cell);
    };
  }

  ~ExecutedSession() {
    // Only run_like_the_loop() sets the rate state, so this tells whether the session was wired to
    // the process-wide accounting and status; one that was not leaves both untouched.
    if (!context_.rate) return;
    // What a session left in the process-wide state is not the next test's.
    runtime::replace_input_accounting_for_tests({});
    runtime::lock_host_status()->session.reset();
  }

  // The viewer in the host's roster.
  void pair() {
    // The stored key is the one v_ holds, which ties the roster entry to the viewer that later
    // performs the handshake. The display name stays the same whatever viewer_id_ is.
    ASSERT_TRUE(
        storage::upsert_paired_client(viewer_id_, v_.key_b64(), "viewer viewer-1", storage::PairingOrigin::Qr).ok());
  }

  // What the run loop adds for sessions that start and end: the roster in memory that the
  // driver judges with (read once: the roster must not change afterwards), the input
  // accounting, media and rate state, so that a session's start and end write what they
  // write in the host.
  void run_like_the_loop() {
    // Call pair() first: this reads the roster as it stands now, and a viewer added later would be
    // missing from the copy the driver judges with.
    roster_ = storage::reload_active_roster_if_changed(std::nullopt);
    ASSERT_TRUE(roster_.has_value());
    // Points into roster_, which therefore has to stay filled and unchanged for as long as the
    // driver handles frames.
    d_.roster_in_memory = &*roster_;
    // Holds the caller's clock by reference, so the clock must outlive the session.
    services_.start_input_accounting = [&clock = clock_](std::string_view session_id) {
      runtime::start_input_accounting(session_id, clock);
    };
    services_.finish_input_accounting = runtime::finish_input_accounting;
    context_.media = media_;
    // Also arms the clean-up in the destructor.
    context_.rate = &rate_;
  }

  // Its authentication, its request, the handshake.
  void establish() {
    namespace st = session::test;
    using session::action::SendFrame;
    using st::arr;
    using st::b;
    using st::K;
    using st::str;
    // Pairing comes before the first frame, since the authentication below names an id that must
    // already be in the roster.
    ASSERT_NO_FATAL_FAILURE(pair());
    // Here and in the rest of establish() the actions are checked but not given to the executor,
    // unlike in new_session(), so set-up runs nothing of the runtime's.
    ASSERT_EQ(st::kinds(direct(st::ctl(1, arr({str(viewer_id_)})))), std::vector<K>{K::SendFrame});
    const auto requested = direct(st::ctl(4, arr({str("hello"), b(false)})));
    ASSERT_FALSE(requested.empty());
    ASSERT_TRUE(requested[0].is<SendFrame>());
    // The first element of the reply is the session id; both handshake messages the viewer sends
    // have to carry it.
    const std::string sid = st::text_at(st::payload_of(requested[0].as<SendFrame>().frame), 0);
    // The handshake takes three messages: the viewer writes, reads the host's answer, then writes
    // again. The host reports the session established only on the third.
    const auto r1 = direct(proto::encode_handshake_message(sid, v_.write()));
    ASSERT_EQ(st::kinds(r1), std::vector<K>{K::SendFrame});
    const st::Value reply = st::payload_of(r1[0].as<SendFrame>().frame);
    ASSERT_TRUE(reply.as_array() && reply.as_array()->size() == 2);
    // The answer is a pair of session id and handshake bytes, so the bytes are at index 1;
    // as_bin() gives null for another type, which the next check catches before using it.
    const auto* m = (*reply.as_array())[1].as_bin();
    ASSERT_TRUE(m != nullptr && v_.read(m->bytes));
    const auto r3 = direct(proto::encode_handshake_message(sid, v_.write()));
    ASSERT_TRUE(v_.noise.handshake && v_.noise.handshake->is_finished());
    v_.finish();
    ASSERT_EQ(st::kinds(r3), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
  }

  // The viewer's authentication on connection 1.
  void authenticate() {
    namespace st = session::test;
    carry_out(direct(st::ctl(1, st::arr({st::str(viewer_id_)}))));
  }

  // A new session of the viewer on its authenticated connection 1 (the request ends the
  // session before), its handshake, and every action carried out.
  void new_session() {
    namespace st = session::test;
    using session::action::SendFrame;
    const auto requested = direct(st::ctl(4, st::arr({st::str("hello"), st::b(false)})));
    ASSERT_FALSE(requested.empty());
    ASSERT_TRUE(requested[0].is<SendFrame>());
    const std::string sid = st::text_at(st::payload_of(requested[0].as<SendFrame>().frame), 0);
    // The actions for the request are carried out before the handshake begins, so the end of the
    // previous session reaches the runtime before the new one is established.
    carry_out(requested);
    // v_ is reused from round to round and may hold a finished handshake, so it starts over before
    // writing the first message.
    v_.start();
    const auto r1 = direct(proto::encode_handshake_message(sid, v_.write()));
    ASSERT_EQ(st::kinds(r1), std::vector<st::K>{st::K::SendFrame});
    const st::Value reply = st::payload_of(r1[0].as<SendFrame>().frame);
    ASSERT_TRUE(reply.as_array() && reply.as_array()->size() == 2);
    const auto* m = (*reply.as_array())[1].as_bin();
    ASSERT_TRUE(m != nullptr && v_.read(m->bytes));
    carry_out(r1);
    const auto r3 = direct(proto::encode_handshake_message(sid, v_.write()));
    ASSERT_TRUE(v_.noise.handshake && v_.noise.handshake->is_finished());
    v_.finish();
    ASSERT_EQ(st::kinds(r3), (std::vector<st::K>{st::K::SessionEstablished, st::K::SendFrame}));
    // This batch holds SessionEstablished, so the runtime's own start of a session happens here,
    // after the handshake has been checked on the viewer's side.
    carry_out(r3);
  }

  // A sealed message of the viewer, judged and carried out.
  void viewer(uint8_t opcode, const session::Bytes& plain) { carry_out(direct(v_.seal(opcode, plain))); }
  // A message of the relay, judged and carried out.
  void relay(const session::Bytes& frame) {
    carry_out(session::handle_inbound_frame(d_, session::FrameSource::relay(), frame, injector_, clock_.mono_now()));
  }
  // A frame of a direct connection that never authenticated, judged and carried out.
  void stranger(const session::Bytes& frame) {
    // Connection 2 is apart from the viewer's connection 1, so nothing proved there counts here.
    // It stays unauthenticated unless a caller sends an authentication through it, as
    // session_requests_on_a_claimed_id does.
    carry_out(session::handle_inbound_frame(d_, session::FrameSource::lan(2), frame, injector_, clock_.mono_now()));
  }
  bool established() const { return d_.live && d_.live->established(); }

 private:
  // Static because it runs in the constructor's initializer list, before the members declared
  // after d_ exist.
  static session::SessionDriver make_driver() {
    // Drops a state directory override an earlier test may have set, before anything touches the
    // roster.
    storage::clear_state_dir_override_for_tests();
    HostIdentity id;
    auto keys = crypto::generate_noise_keypair().value();
    id.device_id = "host-device-0001";
    id.host_name = "DESKTOP-TEST";
    id.private_key = keys.private_key;
    id.public_key = keys.public_key;
    session::SessionDriver d = session::new_session_driver(std::move(id));
    session::set_display_info(d, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
    return d;
  }
  session::SessionActions direct(const session::Bytes& frame) {
    return session::handle_inbound_frame(d_, session::FrameSource::lan(1), frame, injector_, clock_.mono_now());
  }
  void carry_out(session::SessionActions actions) { executor_.apply_actions(std::move(actions), context_); }

  ManualClock& clock_;
  session::SessionDriver d_;
  std::string viewer_id_;
  session::test::RecordingInjector injector_;
  session::test::Viewer v_;
  runtime::SessionServices services_;
  // Empty until run_like_the_loop(); the driver's roster_in_memory then points at its content.
  std::optional<storage::ActiveRoster> roster_;
  runtime::SharedMediaCtl media_ = runtime::new_media_ctl();
  runtime::SessionRateState rate_;
  runtime::ActionContext context_;
  runtime::SessionActionExecutor executor_;
};

namespace {

// Drives `events` events of `one` over `span`, on a fresh established session.
void drive_session(ManualClock& clock, int events, std::chrono::nanoseconds span,
                   const std::function<void(ExecutedSession&, int)>& one) {
  // The session is built and established before the clock first moves, so the whole span belongs
  // to the events.
  ExecutedSession s(clock);
  ASSERT_NO_FATAL_FAILURE(s.establish());
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    // The clock moves before the event, so event 0 comes one step in and the last one at the end
    // of the span.
    clock.advance(step);
    one(s, i);
  }
}

}  // namespace

void pairing_pipe_verb(const std::string& verb) {
  boost::asio::io_context io;
  service::PairingPipeOptions options;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await service::carry_out_pairing_verb(verb, service::PairingCaller{}, options);
      },
      boost::asio::detached);
  // Returns once the coroutine has finished and no work is left, which keeps the locals it
  // captured by reference valid throughout.
  io.run();
}

struct PeerSession::Impl {
  Impl(ManualClock& c, const std::string& viewer_id) : clock(c), s(c, viewer_id) {}
  ManualClock& clock;
  ExecutedSession s;
};

PeerSession::PeerSession(ManualClock& clock, const std::string& viewer_id)
    : impl_(std::make_unique<Impl>(clock, viewer_id)) {
  // A failed check inside establish() only returns from it, and the constructor still completes;
  // that is why a test asserts established() before sending.
  impl_->s.establish();
}
// Defined here because the unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
PeerSession::~PeerSession() = default;
bool PeerSession::established() const { return impl_->s.established(); }
void PeerSession::stranger(const std::vector<uint8_t>& frame) {
  impl_->clock.advance(std::chrono::seconds(1));
  impl_->s.stranger(frame);
}
void PeerSession::relay(const std::vector<uint8_t>& frame) {
  impl_->clock.advance(std::chrono::seconds(1));
  impl_->s.relay(frame);
}
void PeerSession::viewer(uint8_t opcode, const std::vector<uint8_t>& plain) {
  impl_->clock.advance(std::chrono::seconds(1));
  impl_->s.viewer(opcode, plain);
}

int sas_calls() { return g_sas_calls; }

size_t lan_message_max() { return transport::kLanMaxMessageBytes; }
size_t relay_message_max() { return transport::kRelayMaxMessage; }
size_t sealed_plaintext_max() { return crypto::kNoiseMaxPlaintextLen; }
size_t pairing_request_max() { return service::kPairingRequestBytes; }

void fs_requests_while_transfers_off(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  drive_session(clock, events, span, [](ExecutedSession& s, int i) {
    // The running number goes into the request, so no two requests of a flood are alike.
    s.viewer('J', *proto::encode_fs_list_request(proto::FsListRequest{"s", static_cast<uint32_t>(i), "home", "", ""}));
  });
}

void view_only_switches(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  drive_session(clock, events, span,
                [](ExecutedSession& s, int i) { s.viewer('3', session::test::pack(session::test::b(i % 2 == 0))); });
}

void secure_attention_requests(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  drive_session(clock, events, span, [](ExecutedSession& s, int) { s.viewer('4', {}); });
}

void virtual_monitor_requests(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  drive_session(clock, events, span,
                [](ExecutedSession& s, int) { s.viewer('Y', st::pack(st::arr({st::u(2560), st::u(1440)}))); });
}

void relay_evidence_requests(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  drive_session(clock, events, span, [](ExecutedSession& s, int i) {
    // A new report id for each request (rep-0, rep-1 and so on), with the session and token
    // unchanged.
    s.relay(st::ctl(92, st::arr({st::str("rep-" + std::to_string(i)), st::str("sess"), st::u(0), st::u(0),
                                 st::str("token")})));
  });
}

void relay_update_notices(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  drive_session(clock, events, span, [](ExecutedSession& s, int) {
    s.relay(st::ctl(91, st::arr({st::str("9.9.9"), st::str("9.0.0"), st::str("https://relay.klv.invalid/m"),
                                 st::u(30)})));
  });
}

void session_requests_on_a_claimed_id(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  ExecutedSession s(clock);
  ASSERT_NO_FATAL_FAILURE(s.pair());
  ASSERT_NO_FATAL_FAILURE(s.run_like_the_loop());
  // The claimed id must be the one ExecutedSession pairs by default. Nothing here proves the
  // viewer's key, and no handshake follows.
  s.stranger(st::ctl(1, st::arr({st::str("viewer-1")})));
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    s.stranger(st::ctl(4, st::arr({st::str("hello"), st::b(false)})));
  }
}

void sessions_one_after_another(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  ExecutedSession s(clock);
  ASSERT_NO_FATAL_FAILURE(s.pair());
  ASSERT_NO_FATAL_FAILURE(s.run_like_the_loop());
  // Once is enough: the connection stays authenticated while new_session() replaces one session
  // with the next.
  s.authenticate();
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    // The clock stands still inside a session, so request, handshake and establishment share one
    // instant: 50 sessions over 2 s come 40 ms apart.
    ASSERT_NO_FATAL_FAILURE(s.new_session());
  }
}

void relay_session_offers(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  ExecutedSession s(clock);
  ASSERT_NO_FATAL_FAILURE(s.pair());
  ASSERT_NO_FATAL_FAILURE(s.run_like_the_loop());
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    // Each session id as long as a line's field holds, and longer.
    std::string id = "relay-session-" + std::to_string(i) + "-";
    // The number stands at the front and the padding at the end, so ids remain distinct even when
    // a log field is cut to its limit.
    id.resize(log::kFieldMaxBytes + 100, 'x');
    s.relay(st::ctl(5, st::arr({st::str(id), st::str("viewer-1")})));
  }
}

void pairing_pipe_unknown_verbs(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    // Seven names in rotation, event 7 using the name of event 0 again, so the flood mixes
    // repeated and differing verbs.
    pairing_pipe_verb("no_such_verb_" + std::to_string(i % 7));
  }
}

void pairing_pipe_switches(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  const char* verbs[] = {"allow_file_transfer_on", "allow_file_transfer_off", "clipboard_sync_on",
                         "clipboard_sync_off"};
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    // The order pairs on with off for each setting, so a verb always reverses the last one sent
    // for its setting: event 4 turns transfers on again after event 1 turned them off.
    pairing_pipe_verb(verbs[i % 4]);
  }
}

void lan_connects_over_the_cap(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  // No permit to take: every connection is over the cap.
  LanHarness h({.permits = 0, .clock = &clock});
  ASSERT_NE(h.port(), 0);
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    const int fd = connect_loopback(h.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    // The server closes a refused connection at once: its end is the refusal done.
    char byte = 0;
    // Waits for the server's close (0) or a reset (-1) and discards any bytes before it. Without
    // the wait the clock could run ahead of refusals the server has not handled yet, and their
    // lines would fall at the wrong times.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
  }
}

// Works on a bare driver without the executor: the actions for the flood's messages are dropped,
// so what is logged comes from judging the frames.
void control_state_messages(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  namespace st = session::test;
  using session::action::SendFrame;
  using st::arr;
  using st::b;
  using st::K;
  using st::str;
  storage::clear_state_dir_override_for_tests();
  HostIdentity id;
  auto keys = crypto::generate_noise_keypair().value();
  id.device_id = "host-device-0001";
  id.host_name = "DESKTOP-TEST";
  id.private_key = keys.private_key;
  id.public_key = keys.public_key;
  session::SessionDriver d = session::new_session_driver(std::move(id));
  session::set_display_info(d, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
  st::RecordingInjector injector;
  const auto in = [&](const session::Bytes& frame) {
    return session::handle_inbound_frame(d, session::FrameSource::lan(1), frame, injector, clock.mono_now());
  };

  // A paired viewer's direct session: its authentication, its request, the handshake.
  st::Viewer v;
  // The record has to exist before the authentication below, and it carries the key this viewer
  // uses in the handshake.
  ASSERT_TRUE(storage::upsert_paired_client("viewer-1", v.key_b64(), "viewer viewer-1", storage::PairingOrigin::Qr).ok());
  ASSERT_EQ(st::kinds(in(st::ctl(1, arr({str("viewer-1")})))), std::vector<K>{K::SendFrame});
  const auto requested = in(st::ctl(4, arr({str("hello"), b(false)})));
  ASSERT_FALSE(requested.empty());
  ASSERT_TRUE(requested[0].is<SendFrame>());
  const std::string sid = st::text_at(st::payload_of(requested[0].as<SendFrame>().frame), 0);
  const auto r1 = in(proto::encode_handshake_message(sid, v.write()));
  ASSERT_EQ(st::kinds(r1), std::vector<K>{K::SendFrame});
  const st::Value reply = st::payload_of(r1[0].as<SendFrame>().frame);
  ASSERT_TRUE(reply.as_array() && reply.as_array()->size() == 2);
  const auto* m = (*reply.as_array())[1].as_bin();
  ASSERT_TRUE(m != nullptr && v.read(m->bytes));
  const auto r3 = in(proto::encode_handshake_message(sid, v.write()));
  ASSERT_TRUE(v.noise.handshake && v.noise.handshake->is_finished());
  v.finish();
  ASSERT_EQ(st::kinds(r3), (std::vector<K>{K::SessionEstablished, K::SendFrame}));

  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    (void)in(v.seal('3', st::pack(b(i % 2 == 1))));
  }
  // Shows that a session was still live at the end, so the flood did not go to a driver that had
  // already dropped it.
  ASSERT_TRUE(d.live.has_value());
}

void worker_unknown_device_names(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  // Forgets outputs listed by earlier tests, so that the first lookup of this flood has to probe
  // them itself.
  displays::reset_display_state_for_tests();
  service::DeviceOriginFollower follower(displays::desktop_output_world());
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    // Numbers from 1000 up give a name never seen before on each event, so remembering single
    // names would not spare a probe.
    follower.follow("\\\\.\\DISPLAY" + std::to_string(1000 + i));
  }
}

void pointer_moves_without_outputs(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) {
                w.outputs.clear();
                return Status{};
              }).ok());
  // Comes after the outputs are removed, so that no earlier list or measured extent hides the
  // empty machine from the injector.
  displays::reset_display_state_for_tests();
  // Windows lets a process set its DPI awareness only once, so an earlier setting is cleared first
  // or the call below would be refused.
  winsim::reset_dpi_awareness_for_tests();
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
  auto world = displays::desktop_output_world();
  auto injector = world->create_sendinput_injector();
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    proto::MouseEvent e;
    // The coordinates wrap separately, so consecutive events always differ in position: event 640
    // is at (0, 160).
    e.x = i % 640;
    e.y = i % 480;
    (void)injector->mouse_event(e);
  }
  // Leaves the awareness unset again for the next test in this process.
  winsim::reset_dpi_awareness_for_tests();
}

}  // namespace kv::test::floods
