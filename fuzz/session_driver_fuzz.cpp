// Fuzz target: the session driver's inbound entry with an established session, fed a run
// of frames from the live connection, another connection and the relay: plaintext frames
// as given (malformed headers included) and frames sealed by the viewer's side of the
// session, so the decrypted path and every session-message decoder behind it are reached.
// The roster lives in a temporary simulated machine and holds the live viewer at the start
// of every input, so the plaintext messages that read or write it (LAN authentication,
// session requests, relay offers, pairing confirms, unpair notices and acknowledgements)
// are taken as well.
//
// Input: records of [mode, length (2 bytes, big-endian), bytes]. Mode bit 0: seal (the
// first byte is the opcode, the rest the plaintext); bits 1-2: source (0 the live LAN
// connection, 1 another LAN connection, 2 the relay).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every frame the driver asks to send has a header whose length field is its size;
//   - each session's end is announced once (no more ends than sessions there were);
//   - an established live session is ended from elsewhere than its own connection only
//     when its viewer is no longer an active paired client (the relay's unpair notice),
//     and a frame from elsewhere never changes its view-only switch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/session_driver.hpp"
#include "proto/frame.hpp"

namespace {

using namespace kv;
using namespace kv::session;

void check(bool condition) {
  if (!condition) std::abort();
}

class NullInjector final : public InputInjector {
 public:
  InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
  InjectStatus mouse_event(const proto::MouseEvent&) override { return {}; }
  InjectStatus release_held_keys() override { return {}; }
};

struct Established {
  SessionDriver driver;
  crypto::NoiseSession viewer;
};

constexpr std::string_view kViewerId = "fuzz-viewer";

// A driver whose live session on LAN connection 1 has finished its handshake with our
// own initiator.
Established establish() {
  static const crypto::NoiseKeypair host = crypto::generate_noise_keypair().value();
  static const crypto::NoiseKeypair viewer_key = crypto::generate_noise_keypair().value();
  // The live viewer is paired (an active roster entry with its key); nothing else is stored.
  static const std::string roster = [] {
    storage::PairedClient c;
    c.user_id = std::string(kViewerId);
    c.public_key = base64_encode(viewer_key.public_key);
    c.paired_at = 1;
    c.name = "Fuzz viewer";
    return storage::encode_paired_clients({c});
  }();
  kv::fuzzing::FuzzMachine::get().clear_state();
  kv::fuzzing::FuzzMachine::get().put_state_file(storage::keys::kPairedClients, roster);
  Established e;
  HostIdentity id;
  id.device_id = "fuzz-host";
  id.private_key = host.private_key;
  id.public_key = host.public_key;
  e.driver = new_session_driver(std::move(id));
  LiveSession s;
  s.route = FrameSource::lan(1);
  s.session_id = "fuzz-session";
  s.client_id = std::string(kViewerId);
  s.noise = crypto::build_noise_responder(host.private_key.view()).value();
  crypto::HandshakeConfig c;
  c.initiator = true;
  c.local_static_private = viewer_key.private_key.view();
  e.viewer.handshake.emplace(crypto::HandshakeState::create(c).value());
  auto& hs = *s.noise.handshake;
  auto& vs = *e.viewer.handshake;
  check(hs.read_message(vs.write_message({}).value()).ok());
  check(vs.read_message(hs.write_message({}).value()).ok());
  check(hs.read_message(vs.write_message({}).value()).ok());
  check(crypto::finish_noise_handshake(s.noise).ok());
  check(crypto::finish_noise_handshake(e.viewer).ok());
  e.driver.live = std::move(s);
  e.driver.file_gate = {true, true, true, 0};
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Established e = establish();
  NullInjector injector;
  const auto t0 = Instant(std::chrono::hours(1));
  size_t at = 0;
  for (int step = 0; at + 3 <= size && step < 64; ++step) {
    const uint8_t mode = data[at];
    const size_t len = size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    const std::span<const uint8_t> body(data + at, std::min(len, size - at));
    at += body.size();
    const uint8_t which = (mode >> 1) & 3;
    const FrameSource source = which == 0 ? FrameSource::lan(1) : which == 1 ? FrameSource::lan(2) : FrameSource::relay();

    std::vector<uint8_t> frame;
    if (mode & 1) {
      if (body.empty() || !e.driver.live) continue;
      auto sealed = crypto::noise_encrypt_v2(e.viewer, body.subspan(1));
      if (!sealed.ok()) continue;
      frame = proto::write_frame(body[0], proto::FrameFlags::kEncryptedV2, 0, *sealed);
    } else {
      frame.assign(body.begin(), body.end());
    }

    const bool live_before = e.driver.live.has_value();
    const bool view_only_before = live_before && e.driver.live->view_only;
    const bool established_before = live_before && e.driver.live->established();
    const std::string live_id_before = live_before ? e.driver.live->session_id : std::string();
    const std::optional<FrameSource> route_before =
        live_before ? std::optional<FrameSource>(e.driver.live->route) : std::nullopt;
    const size_t sessions_before = size_t{live_before} + e.driver.pending.size();
    size_t ends = 0;
    auto actions = handle_inbound_frame(e.driver, source, frame, injector, t0 + std::chrono::milliseconds(step));
    for (const auto& a : actions) {
      if (const auto* send = std::get_if<action::SendFrame>(&a.payload)) {
        check(send->frame.size() >= 8);
        const size_t declared = size_t{send->frame[4]} << 24 | size_t{send->frame[5]} << 16 |
                                size_t{send->frame[6]} << 8 | send->frame[7];
        check(declared == send->frame.size() - 8);
      }
      if (a.kind() == SessionActionKind::SessionEnded) ++ends;
    }
    check(ends <= sessions_before);
    if (established_before && !(source == *route_before)) {
      const bool same_live = e.driver.live && e.driver.live->session_id == live_id_before;
      if (same_live) {
        check(e.driver.live->view_only == view_only_before);
      } else {
        check(!storage::is_active_paired_client(kViewerId));
      }
    }
  }
  return 0;
}
