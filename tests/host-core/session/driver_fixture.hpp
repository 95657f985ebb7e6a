// A session driver on a fresh simulated machine with its own state directory, a captured
// log, an injector that records what reaches it, and a viewer on our own XX initiator
// that drives sessions through the driver's real entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/noise_session.hpp"
#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/session/encrypted_frames.hpp"
#include "host-core/session/session_driver.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/frame.hpp"
#include "proto/msgpack.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::session::test {

namespace mp = proto::msgpack;
using mp::Value;

inline Value arr(mp::Array items) { return Value::array(std::move(items)); }
inline Value str(std::string_view s) { return Value::str(s); }
inline Value u(uint64_t v) { return Value::uint(v); }
inline Value b(bool v) { return Value::boolean(v); }

// A plaintext control frame, and a frame with any flags and payload.
inline Bytes ctl(uint8_t op, const Value& array) { return proto::encode_control_message(op, array); }
// The fourth field of the header is written as 0 here, and the flags and payload go in unchecked,
// so a test can build frames that do not match their opcode.
inline Bytes raw_frame(uint8_t op, uint8_t flags, const Bytes& payload) {
  return proto::write_frame(op, flags, 0, payload);
}
inline Bytes pack(const Value& v) { return *mp::encode(v); }

// The MessagePack value of a frame's payload (the frame must be well formed).
inline Value payload_of(const Bytes& frame) {
  // The payload starts after the 8 header bytes. A frame shorter than that breaks the precondition
  // of subspan, so check that a frame was sent before calling this.
  auto v = mp::read_msgpack_value(std::span<const uint8_t>(frame).subspan(8));
  EXPECT_TRUE(v.ok());
  return v.ok() ? std::move(v).value() : Value();
}
// Gives a marker in place of a failure, so a string comparison shows what went wrong: index 2 of a
// two-element array, or a value that is no array, gives "<missing>", and a number gives "<not
// text>".
inline std::string text_at(const Value& array, size_t i) {
  const auto* a = array.as_array();
  if (!a || a->size() <= i) return "<missing>";
  auto t = (*a)[i].as_text();
  return t ? std::string(*t) : "<not text>";
}

// A viewer capability record (opcode 84) by its fields.
struct Caps {
  bool view_only = false;
  std::vector<std::string> codecs;
  // Three states: true, false and unset. Unset goes out as a default Value(), which keeps the slot
  // in place.
  std::optional<bool> fragments;
  bool timestamps = false;
  bool clipboard = false;
  std::optional<std::string> platform;
  bool cursor = false;
  std::string link = "wifi";
  uint64_t file_caps = 0;
  bool direct_paths = false;
  bool notices = false;
};
inline Bytes caps_frame(const Caps& c) {
  mp::Array codecs;
  for (const auto& n : c.codecs) codecs.push_back(str(n));
  // Fields are told apart by position alone, so the order matters and an unset optional must still
  // fill its slot. Counting from 0, the 14 slots hold view_only at 1, codecs at 2, link at 9 and
  // notices at 13; slots 3 and 10 are fixed and have no field in Caps.
  return ctl(84, arr({str("caps-v1"), b(c.view_only), arr(std::move(codecs)), b(false),
                      c.fragments ? b(*c.fragments) : Value(), b(c.timestamps), b(c.clipboard),
                      c.platform ? str(*c.platform) : Value(), b(c.cursor), str(c.link), Value(), u(c.file_caps),
                      b(c.direct_paths), b(c.notices)}));
}

class RecordingInjector final : public InputInjector {
 public:
  std::vector<proto::KeyEvent> keys;
  std::vector<proto::MouseEvent> pointers;
  int releases = 0;
  // While set, key and mouse events return this error and are not recorded. Releases ignore it and
  // are still counted.
  std::optional<InjectError> fail_with;

  InjectStatus key_event(const proto::KeyEvent& e) override {
    if (fail_with) return *fail_with;
    keys.push_back(e);
    return {};
  }
  InjectStatus mouse_event(const proto::MouseEvent& e) override {
    if (fail_with) return *fail_with;
    pointers.push_back(e);
    return {};
  }
  InjectStatus release_held_keys() override {
    ++releases;
    return {};
  }
};

// The viewer's side of a session: our XX initiator with its own static key.
struct Viewer {
  crypto::NoiseKeypair key = crypto::generate_noise_keypair().value();
  crypto::NoiseSession noise;

  Viewer() { start(); }
  // The same viewer (its static key) on a new connection.
  explicit Viewer(const crypto::NoiseKeypair& same) : key(same) { start(); }
  // Sets no remote key, because in XX the initiator learns the responder's static key from the
  // second message. It runs in the constructor body, when key and noise both exist.
  void start() {
    crypto::HandshakeConfig c;
    c.initiator = true;
    c.local_static_private = key.private_key.view();
    noise.handshake.emplace(crypto::HandshakeState::create(c).value());
  }
  std::string key_b64() const { return base64_encode(key.public_key); }
  // Call order for a handshake is write, read, write, finish; the handshake state moves on with
  // each step, so none can be repeated or skipped.
  Bytes write() { return noise.handshake->write_message({}).value(); }
  bool read(const Bytes& message) { return noise.handshake->read_message(message).ok(); }
  // A failed ASSERT leaves only this function, so the caller carries on with a failure recorded.
  void finish() { ASSERT_TRUE(crypto::finish_noise_handshake(noise).ok()); }
  // A sealed frame (flags 0x0C) with this opcode and plaintext.
  Bytes seal(uint8_t op, const Bytes& plain, uint8_t flags = proto::FrameFlags::kEncryptedV2) {
    // Opcode and flags only go into the header and are not passed to the encryption, so other
    // flags can be put on the same kind of sealed payload.
    return raw_frame(op, flags, crypto::noise_encrypt_v2(noise, plain).value());
  }
  std::optional<Bytes> open(const Bytes& frame) {
    auto r = crypto::noise_decrypt_v2(noise, std::span<const uint8_t>(frame).subspan(8));
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
};

// Keeps the order of the actions, so comparing with an expected list checks their count and
// sequence too.
inline std::vector<SessionActionKind> kinds(const SessionActions& actions) {
  std::vector<SessionActionKind> out;
  for (const auto& a : actions) out.push_back(a.kind());
  return out;
}

using K = SessionActionKind;

class DriverTest : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    // Installed before the driver is built, so that lines logged during its creation are captured
    // as well.
    log::install(sink_);
    HostIdentity id;
    auto keys = crypto::generate_noise_keypair().value();
    id.device_id = "host-device-0001";
    id.host_name = "DESKTOP-TEST";
    id.private_key = keys.private_key;
    id.public_key = keys.public_key;
    // Kept apart because id is moved into the driver below.
    host_public_ = keys.public_key;
    d_ = new_session_driver(std::move(id));
    set_display_info(d_, proto::encode_single_display_topology(1920, 1080, "\\\\.\\DISPLAY1", 960, 540));
  }
  void TearDown() override {
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  static void pair(const std::string& client, const std::string& key_b64, const std::string& status = "active") {
    ASSERT_TRUE(storage::upsert_paired_client(client, key_b64, "viewer " + client, storage::PairingOrigin::Qr).ok());
    // The upsert takes no status, so any other than "active" needs this second call.
    if (status != "active") {
      ASSERT_TRUE(storage::set_paired_client_status(client, status).ok());
    }
  }
  static std::string roster_status(const std::string& client) {
    // Loads the roster from storage on each call, so it shows changes the driver has saved since
    // pairing.
    for (const auto& c : storage::load_paired_clients())
      if (c.user_id == client) return c.status;
    return "<absent>";
  }

  // The time is an offset from t0_, not from the previous call: frames sent at 5s and then 8s are
  // 3 seconds apart, and calls without it share one instant.
  SessionActions in(FrameSource src, const Bytes& frame, std::chrono::nanoseconds at = {}) {
    return handle_inbound_frame(d_, src, frame, injector_, t0_ + at);
  }

  // LAN auth and a session request on `conn`; the session id from the opcode 5 reply.
  std::string request_lan_session(uint64_t conn, const std::string& client, bool view_only = false,
                                  SessionActions* all = nullptr) {
    auto auth = in(FrameSource::lan(conn), ctl(1, arr({str(client)})));
    EXPECT_EQ(kinds(auth), std::vector<K>{K::SendFrame});
    auto acts = in(FrameSource::lan(conn), ctl(4, arr({str("hello"), b(view_only)})));
    // Copied out before the check below, so a test can inspect the actions even when no session id
    // comes back and the result is empty.
    if (all) *all = acts;
    if (acts.empty() || !acts[0].is<action::SendFrame>()) return {};
    return text_at(payload_of(acts[0].as<action::SendFrame>().frame), 0);
  }

  // The three XX messages through the driver; the actions of the last one.
  SessionActions run_handshake(Viewer& v, FrameSource src, const std::string& sid) {
    auto r1 = in(src, proto::encode_handshake_message(sid, v.write()));
    EXPECT_EQ(kinds(r1), std::vector<K>{K::SendFrame});
    if (r1.empty()) return {};
    const Value reply = payload_of(r1[0].as<action::SendFrame>().frame);
    // The reply must be a two-element array with the handshake bytes at index 1. The pointer leads
    // into reply, which therefore has to outlive it.
    const auto* m = reply.as_array() && reply.as_array()->size() == 2 ? (*reply.as_array())[1].as_bin() : nullptr;
    EXPECT_TRUE(m != nullptr && v.read(m->bytes));
    auto r3 = in(src, proto::encode_handshake_message(sid, v.write()));
    // The initiator is finished only once it has written the third message. The viewer then
    // switches to its transport keys whether or not the driver accepted that message; r3 tells the
    // caller which.
    if (v.noise.handshake && v.noise.handshake->is_finished()) v.finish();
    return r3;
  }

  // A paired viewer's established LAN session on `conn`.
  std::string lan_session(Viewer& v, uint64_t conn = 1, const std::string& client = "viewer-1", bool view_only = false) {
    // The roster entry must hold this viewer's key before the handshake, since that key is what
    // the viewer proves it owns.
    pair(client, v.key_b64());
    const std::string sid = request_lan_session(conn, client, view_only);
    auto done = run_handshake(v, FrameSource::lan(conn), sid);
    EXPECT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
    return sid;
  }

  // A paired viewer's established relay session.
  std::string relay_session(Viewer& v, const std::string& sid = "relay-session-1", const std::string& client = "viewer-r") {
    pair(client, v.key_b64());
    // Here the test picks the session id and passes it in, while on LAN the driver's reply
    // supplies it.
    auto start = in(FrameSource::relay(), ctl(5, arr({str(sid), str(client)})));
    EXPECT_EQ(kinds(start), (std::vector<K>{K::SendFrame, K::SendFrame}));
    auto done = run_handshake(v, FrameSource::relay(), sid);
    EXPECT_EQ(kinds(done), (std::vector<K>{K::SessionEstablished, K::SendFrame}));
    return sid;
  }

  size_t count_log(const std::string& text) {
    size_t n = 0;
    // Adds 0 or 1 per line, so a line holding the text twice counts once.
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string log_line(const std::string& text) {
    // The first match wins; no match gives an empty string.
    for (const auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) return l;
    return {};
  }

  std::shared_ptr<log::MemorySink> sink_;
  SessionDriver d_;
  Bytes host_public_;
  RecordingInjector injector_;
  // Lies well above the clock's zero, so a negative offset still gives a positive time: minus 1
  // hour is hour 99.
  const Instant t0_ = Instant(std::chrono::hours(100));
};

}  // namespace kv::session::test
