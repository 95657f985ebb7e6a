// The media policy's test seams, each read from the environment once per process: a
// transport class pinned by KELVARA_TEST_FORCE_CLASS and a resolution rung pinned by
// KELVARA_TEST_FORCE_RUNG. An active seam says so in a WARN line when first read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/rate_class.hpp"

namespace kv::runtime {


// Trimmed, ASCII case-insensitive: "wifi" → WifiRelay, "cellular" → CellularRelay.
std::optional<RateClass> parse_forced_transport_class(std::string_view text);
// KELVARA_TEST_FORCE_CLASS; logs the WARN of an active seam when first read.
std::optional<RateClass> forced_transport_class();
// A decimal u32 with an optional leading '+', nothing else.
std::optional<uint32_t> parse_forced_rung(std::string_view text);
// KELVARA_TEST_FORCE_RUNG (picture height in lines); logs the WARN when first read.
std::optional<uint32_t> forced_rung_lines();
// Tests only: the next read takes the environment again.
void reset_test_seams_for_tests();

}  // namespace kv::runtime
