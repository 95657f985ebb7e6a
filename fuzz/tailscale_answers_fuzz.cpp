// Fuzz target: the readers of the Tailscale daemon's status, whois and prefs answers, on
// outside input.
//
// Beyond "no crash, no sanitizer report" it checks the readers' promises: the status
// reader fails only with NotDetected or Malformed, the whois reader only with Malformed and
// never yields an empty node id, the classification of read whois facts is total, and
// white space around a body changes no reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host-core/tailscale/answers.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::tailscale;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string padded = " \n" + std::string(body) + "\t\r";

  const auto self = read_self_facts(body);
  if (const auto* error = std::get_if<LocalApiError>(&self)) {
    check(error->kind == LocalApiError::Kind::NotDetected || error->kind == LocalApiError::Kind::Malformed);
  } else {
    const auto again = read_self_facts(padded);
    check(std::holds_alternative<TailscaleSelfFacts>(again) &&
          std::get<TailscaleSelfFacts>(again).user_id == std::get<TailscaleSelfFacts>(self).user_id);
  }

  const auto whois = read_whois_facts(body);
  if (const auto* error = std::get_if<LocalApiError>(&whois)) {
    check(error->kind == LocalApiError::Kind::Malformed);
  } else {
    const auto& facts = std::get<TailscaleWhoisFacts>(whois);
    check(!facts.node_stable_id.empty());
    const auto peer = classify_tailnet_peer(facts);
    if (const auto* eligible = eligible_facts(peer)) check(eligible->tags.empty() && eligible->primary_routes.empty());
  }

  const auto force = read_force_daemon(body);
  check(read_force_daemon(padded) == force);
  check(read_backend_state(padded) == read_backend_state(body));
  return 0;
}
