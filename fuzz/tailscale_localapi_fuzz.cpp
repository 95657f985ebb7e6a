// Fuzz target: the split of a Tailscale local API answer into status and body, on outside
// input (whatever serves the daemon's pipe).
//
// Beyond "no crash, no sanitizer report" it checks that every failure is of the kind
// Malformed, that a parsed body is UTF-8 and never longer than the answer, and that the
// readers of the daemon's JSON answers take any parsed body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host-core/tailscale/answers.hpp"
#include "host-core/tailscale/local_api_client.hpp"
#include "platform/base/utf.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::tailscale;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_localapi_response(answer);
  if (const auto* error = std::get_if<LocalApiError>(&parsed)) {
    check(error->kind == LocalApiError::Kind::Malformed && !error->detail.empty());
    return 0;
  }
  const auto& response = std::get<TailscaleResponse>(parsed);
  check(kv::utf8_valid(response.body));
  check(response.body.size() <= answer.size());
  (void)read_self_facts(response.body);
  (void)read_whois_facts(response.body);
  (void)read_force_daemon(response.body);
  return 0;
}
