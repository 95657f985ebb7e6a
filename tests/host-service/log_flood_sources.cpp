#include "tests/host-service/log_flood_sources.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/storage/roster.hpp"
#include "host-service/frame_pipe/device_origin.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "platform/sim_display.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/winuser.hpp"
#include "platform/winsim.hpp"
#include "tests/host-core/session/driver_fixture.hpp"
#include "tests/host-core/transport/lan_harness.hpp"
#include "tests/support/tcp_probe.hpp"

namespace kv::test::floods {

namespace {

std::chrono::nanoseconds step_of(int events, std::chrono::nanoseconds span) { return span / (events > 0 ? events : 1); }

}  // namespace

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
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
  }
}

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
  ASSERT_TRUE(d.live.has_value());
}

void worker_unknown_device_names(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  displays::reset_display_state_for_tests();
  service::DeviceOriginFollower follower(displays::desktop_output_world());
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    follower.follow("\\\\.\\DISPLAY" + std::to_string(1000 + i));
  }
}

void pointer_moves_without_outputs(ManualClock& clock, int events, std::chrono::nanoseconds span) {
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) {
                w.outputs.clear();
                return Status{};
              }).ok());
  displays::reset_display_state_for_tests();
  winsim::reset_dpi_awareness_for_tests();
  ASSERT_EQ(win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE), win::S_OK);
  auto world = displays::desktop_output_world();
  auto injector = world->create_sendinput_injector();
  const auto step = step_of(events, span);
  for (int i = 0; i < events; ++i) {
    clock.advance(step);
    proto::MouseEvent e;
    e.x = i % 640;
    e.y = i % 480;
    (void)injector->mouse_event(e);
  }
  winsim::reset_dpi_awareness_for_tests();
}

}  // namespace kv::test::floods
