// Fuzz target: the relay task's check of every inbound relay message for an agent status
// that rejects the presented token. Beyond "no crash": only an opcode-10 message can be a
// rejection, and a rejection's reason is one of the rejecting texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host-core/transport/relay_registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = kv::transport::parse_relay_token_rejection(std::span(data, size));
  if (r) {
    if (size < 8 || data[0] != 10) std::abort();
    if (!(r->starts_with("Auth failed") || *r == "Token subject mismatch" || *r == "Token has wrong role")) std::abort();
    if (r->find("revocation check unavailable") != std::string::npos) std::abort();
  }
  return 0;
}
