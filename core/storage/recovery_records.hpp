// The two small JSON records of recovery enrolment: the pinned recovery endpoint (the
// state key recovery-endpoint, set from outside) and the receipt that the relay's
// recovery authority sends back. Both read as an object or as a two-element array in
// member order; pure, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::storage {

struct Endpoint {
  std::string relay_url;
  std::string public_key;  // the recovery authority's static key, standard Base64
};

struct Receipt {
  uint64_t epoch = 0;
  std::string token;
};

// Admits only relay_url and public_key, each once; both required.
Result<Endpoint> parse_recovery_endpoint_json(std::string_view text);
// Requires epoch (an unsigned 64-bit integer) and token, each once; members with other
// names are skipped whatever they hold.
Result<Receipt> parse_recovery_token_json(std::string_view bytes);

}  // namespace kv::storage
