// Fuzz target: the pairing command pipe's request, as the desktop app (or any client the
// pipe admits) sends it: the verb read from at most 256 bytes, carried out for a caller in
// the served session or another one with no host runtime present, and the reply written.
// Nothing waits: with no runtime every verb answers at once.
//
// Input: one byte whose bit 0 puts the caller in another session than the served one, then
// the request (only its first 256 bytes are read, as by the pipe).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the verb is well-formed UTF-8 without white space at either end;
//   - only a known verb may succeed, and a refusal always carries its error text;
//   - the reply is one JSON object whose "ok" is the reply's, with "error" exactly when
//     it failed;
//   - nothing becomes held or pending.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-runtime/host_status.hpp"
#include "host-service/held_confirm.hpp"
#include "host-service/pairing_pipe.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/utf.hpp"

namespace {

using namespace kv;
using namespace kv::service;

constexpr uint32_t kServedSession = 1;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool known_verb(std::string_view verb) {
  for (std::string_view v : {"arm_pairing", "pairing_approve", "pairing_decline", "ack_update_push",
                             "clipboard_sync_on", "clipboard_sync_off", "allow_file_transfer_on",
                             "allow_file_transfer_off", "allow_controller_delete_on", "allow_controller_delete_off",
                             "toggle_virtual_display", "refresh_service_binary"}) {
    if (verb == v) return true;
  }
  return false;
}

PairingPipeReply carry_out(std::string_view verb, const PairingCaller& caller) {
  boost::asio::io_context io;
  PairingPipeOptions options;
  options.session = kServedSession;
  std::optional<PairingPipeReply> reply;
  boost::asio::co_spawn(io, carry_out_pairing_verb(verb, caller, options),
                        [&](std::exception_ptr e, PairingPipeReply r) {
                          check(!e);
                          reply = std::move(r);
                        });
  io.run();
  check(reply.has_value());
  return *reply;
}

void check_reply_text(const PairingPipeReply& reply) {
  const std::string text = serialize_pairing_pipe_reply(reply);
  auto v = json::parse(text);
  check(v.ok() && v->kind == json::Kind::Object);
  bool saw_ok = false, saw_error = false;
  for (const auto& m : v->members) {
    if (m.name == "ok") {
      check(m.value.kind == json::Kind::Bool && m.value.boolean == reply.ok);
      saw_ok = true;
    }
    if (m.name == "error") {
      check(m.value.kind == json::Kind::String && reply.error && m.value.text == *reply.error);
      saw_error = true;
    }
  }
  check(saw_ok && saw_error == reply.error.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kv::fuzzing::FuzzMachine::get().clear_state();
  reset_held_confirm_for_tests();
  set_pairing_decision_session(kServedSession);
  // The caller: in the served session or another, with a user or with a token that could
  // not be read.
  PairingCaller caller;
  caller.session = (data[0] & 1) ? kServedSession + 1 : kServedSession;
  if (data[0] & 2) caller.user_sid = "S-1-5-21-1111111111-2222222222-3333333333-1001";
  const std::span<const uint8_t> request(data + 1, std::min<size_t>(size - 1, kPairingRequestBytes));

  const std::string verb = pairing_request_verb(request);
  check(utf8_to_utf16(verb).has_value());
  check(verb.empty() || (!is_space(verb.front()) && !is_space(verb.back())));
  check(verb.size() <= 3 * kPairingRequestBytes);

  const PairingPipeReply reply = carry_out(verb, caller);
  if (reply.ok) check(known_verb(verb));
  else check(reply.error && !reply.error->empty());
  check(!reply.panel || reply.ok);
  check_reply_text(reply);
  check(!held_pairing_confirm());
  check(!runtime::lock_host_status()->pending_pairing);
  return 0;
}
