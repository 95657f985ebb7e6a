// Pairing confirms on a fresh simulated machine with its own state directory and a
// captured log, with builders for the two confirm shapes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding/base64.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "host-core/pairing/confirm.hpp"
#include "host-core/pairing/tailnet_confirm.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/msgpack.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::pairing::test {

namespace mp = proto::msgpack;
using mp::Value;
using Bytes = std::vector<uint8_t>;
using session::FrameSource;
using session::SessionAction;
using session::SessionActionKind;
using session::SessionActions;
using K = SessionActionKind;
using namespace std::chrono_literals;

// Serves both as the device id of identity_ and as the first element of a relayed confirm, so a
// confirm built with the defaults names this very host.
inline constexpr const char* kHostId = "host-device-1";

// Different fill bytes keep the keys of the host and the two clients apart, and another size gives
// a key of a different length.
inline Bytes key_of(uint8_t fill, size_t size = 32) { return Bytes(size, fill); }
// A missing text becomes a default Value instead of being left out, so the elements after it keep
// their positions.
inline Value opt_str(const std::optional<std::string>& s) { return s ? Value::str(*s) : Value(); }
inline Bytes pack(mp::Array items) { return *mp::encode(Value::array(std::move(items))); }

// [client id, key, code, -, -, name, method, stated verification]
struct Direct {
  std::string client = "viewer-1";
  Bytes key = key_of(0x11);
  // Empty by default although the method says "code", so a test that wants a code in the confirm
  // has to set one.
  std::optional<std::string> code;
  std::optional<std::string> name = std::string("Laptop");
  std::optional<std::string> method = std::string("code");
  // Held as a raw Value, so a test can put any type in the last element, not just a text.
  Value stated;
  Bytes payload() const {
    return pack({Value::str(client), Value::bin(key), opt_str(code), Value(), Value(), opt_str(name), opt_str(method),
                 stated});
  }
};

// [host device id, key, client id, agent token, name, -, method]
struct Relayed {
  // Client id and key differ from those of Direct, so one test can send both shapes as two
  // separate clients.
  std::string client = "viewer-2";
  Bytes key = key_of(0x22);
  std::optional<std::string> token;
  std::optional<std::string> name = std::string("Phone");
  std::optional<std::string> method = std::string("qr");
  // Packs seven elements where Direct packs eight, and the client id comes third here but first
  // there, so the two payloads are not interchangeable.
  Bytes payload() const {
    return pack({Value::str(kHostId), Value::bin(key), Value::str(client), opt_str(token), opt_str(name), Value(),
                 opt_str(method)});
  }
};

// Keeps the order and drops everything but the kind, so a test can compare a whole sequence of
// actions in one expectation.
inline std::vector<K> kinds(const SessionActions& actions) {
  std::vector<K> out;
  for (const auto& a : actions) out.push_back(a.kind());
  return out;
}

// A test arms a code if it needs one, builds a payload with Direct or Relayed, and passes it to
// dispatch(); it then checks the returned actions, the stored roster and the captured log. state_
// is used for every dispatch of a test, so a later confirm meets whatever the earlier ones left
// there.
class PairingTest : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    storage::clear_state_dir_override_for_tests();
    sink_ = std::make_shared<log::MemorySink>();
    log::uninstall_for_tests();
    log::install(sink_);
    identity_.device_id = kHostId;
    identity_.host_name = "DESKTOP-HOST";
    identity_.public_key = key_of(0x77);
    // A fixed instant well past the clock's zero, so a test can step back from it as well as
    // forward: one hour earlier is still hour 99.
    t0_ = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  }
  void TearDown() override {
    // Takes out any token store a test installed, so that it does not carry over into the next
    // test.
    install_relay_agent_token_store(nullptr);
    log::uninstall_for_tests();
    storage::clear_state_dir_override_for_tests();
    MachineTest::TearDown();
  }

  // The instant kept with the code and the now given to dispatch() both come from the test, so
  // elapsed time is chosen, not waited for: arming at t0_ and dispatching at t0_ + 60s puts them a
  // minute apart.
  void arm(std::string code, Instant at) { set_armed_pairing_code(state_, PairingCode{std::move(code), at}); }

  SessionActions dispatch(const Bytes& payload, FrameSource source, Instant now, ConfirmFlags flags = {}) {
    return dispatch_pairing_confirm(state_, identity_, flags, source, payload, now);
  }

  // The roster entry of a client, if any.
  static std::optional<storage::PairedClient> client(std::string_view id) {
    // The roster is loaded afresh on each call, so the answer reflects what is stored now. The
    // entry is returned by value because the loaded list is gone once the function ends.
    for (auto& c : storage::load_paired_clients())
      if (c.user_id == id) return c;
    return std::nullopt;
  }

  // Returns the whole matching lines in the order they were logged, so a test can check their
  // number as well as their text.
  std::vector<std::string> log_lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::vector<std::string> log_lines() const { return sink_->lines(); }

  HostIdentity identity_;
  PairingState state_;
  Instant t0_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::pairing::test
