// Fuzz target: the helper's hold of a relay-forwarded pairing confirm and the operator's
// decision on it. The input's frame goes to the pairing-confirm hook under a chosen route,
// desktop and roster; then the held confirm is approved (from the served session or another
// one, with or without the runtime's approval channel), declined or left to expire. The
// state store lives in a temporary simulated machine whose device id is "host-device".
//
// Input: one flag byte, then the frame. Flag bits: 0 the frame came over the relay; 1-2 the
// desktop (DesktopKind 0-3); 3 a console user is logged on; 4 the roster holds "client-1"
// active; 5-6 the decision (0 approve, 1 approve from another session, 2 decline,
// 3 expiry); 7 the runtime takes approvals.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - only an opcode-17 frame that came over the relay is ever taken, and a frame that is
//     held is kept byte for byte, published as pending and never for an active client or
//     for a key of small order (the driver would refuse it after the operator approved);
//   - a confirm is held only on the active desktop with a console user;
//   - the runtime receives exactly the held frame, and only on an approval from the
//     served session;
//   - after any decision (but a refused one) nothing is held and nothing is pending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/async/channel.hpp"
#include "core/crypto/noise.hpp"
#include "core/storage/roster.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-runtime/host_status.hpp"
#include "host-service/held_confirm.hpp"
#include "proto/control_decode.hpp"
#include "proto/frame.hpp"

namespace {

using namespace kv;
using namespace kv::service;

constexpr uint32_t kServedSession = 1;

void check(bool condition) {
  if (!condition) std::abort();
}

bool pending_published() { return runtime::lock_host_status()->pending_pairing.has_value(); }

void prepare_store(bool client_active) {
  const auto& machine = kv::fuzzing::FuzzMachine::get();
  machine.clear_state();
  machine.put_state_file(storage::keys::kDeviceId, "host-device");
  if (!client_active) return;
  storage::PairedClient c;
  c.user_id = "client-1";
  c.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  c.paired_at = 1;
  machine.put_state_file(storage::keys::kPairedClients, storage::encode_paired_clients({c}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> frame(data + 1, size - 1);
  const bool relay = flags & 1;
  const auto kind = static_cast<DesktopKind>((flags >> 1) & 3);
  const bool console_user = flags & 8;
  const bool client_active = flags & 16;
  const int decision = (flags >> 5) & 3;
  const bool receiver = flags & 128;

  reset_held_confirm_for_tests();
  runtime::lock_host_status()->pending_pairing.reset();
  prepare_store(client_active);
  set_pairing_decision_session(kServedSession);
  auto channel = async::Channel<runtime::FrameBytes>::bounded(1);
  if (receiver) install_approved_frame_sender(channel.tx);

  const auto parsed = proto::parse_frame(frame);
  const bool taken = hold_pairing_confirm(relay ? session::FrameSource::relay() : session::FrameSource::lan(1), frame,
                                          kind, console_user);
  const auto held = held_pairing_confirm();
  if (taken) check(relay && parsed && parsed->opcode == kPairingConfirmOpcode);
  if (held) {
    check(taken && kind == DesktopKind::ActiveDesktop && console_user);
    check(held->frame.size() == frame.size() && std::equal(frame.begin(), frame.end(), held->frame.begin()));
    check(!storage::is_active_paired_client(held->client_device_id));
    // What the operator is asked about is a pairing the driver can store.
    const auto decoded = proto::decode_helper_pairing_confirm(parsed->payload, "host-device");
    check(decoded && decoded->client_device_id == held->client_device_id &&
          !crypto::x25519_key_is_low_order(decoded->public_key));
    check(pending_published());
  } else {
    check(!pending_published());
  }

  switch (decision) {
    case 0:
    case 1: {
      const uint32_t caller = decision == 0 ? kServedSession : kServedSession + 1;
      const auto approved = approve_held_pairing_confirm_from(caller);
      auto got = channel.rx.try_recv();
      if (approved.ok()) {
        check(held && caller == kServedSession && receiver && *approved == held->client_device_id);
        check(got.has_item() && *got == held->frame);
      } else {
        check(!got.has_item());
      }
      if (caller == kServedSession) check(!held_pairing_confirm() && !pending_published());
      else check(held_pairing_confirm().has_value() == held.has_value());
      break;
    }
    case 2:
      check(decline_held_pairing_confirm_from(kServedSession).ok());
      check(!held_pairing_confirm() && !pending_published());
      break;
    default:
      expire_held_pairing_confirm(UINT64_MAX);
      check(!held_pairing_confirm() && !pending_published());
      break;
  }
  reset_held_confirm_for_tests();
  runtime::lock_host_status()->pending_pairing.reset();
  return 0;
}
