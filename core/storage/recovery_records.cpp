/*
 * Parses two small two-member JSON records. Both go through the same positional member lookup, but
 * the endpoint parser first rejects names it does not know, while the receipt parser leaves them
 * alone.
 */
#include "core/storage/recovery_records.hpp"

#include <array>

#include "core/json/strict_reader.hpp"

namespace kv::storage {

namespace {

constexpr std::array<std::string_view, 2> kEndpointMembers = {"relay_url", "public_key"};
constexpr std::array<std::string_view, 2> kReceiptMembers = {"epoch", "token"};

}  // namespace

Result<Endpoint> parse_recovery_endpoint_json(std::string_view text) {
  KV_TRY_ASSIGN(const json::Value v, json::parse(text));
  // Only an object has names to check; the array form goes straight to record_members.
  if (v.kind == json::Kind::Object) {
    for (const auto& [name, member] : v.members) {
      if (name != kEndpointMembers[0] && name != kEndpointMembers[1])
        return Error("unknown field `" + name + "`, expected `relay_url` or `public_key`" + member.where());
    }
  }
  // Requiring both members is what allows the pointers below to be dereferenced without a null
  // check.
  KV_TRY_ASSIGN(const auto members, json::record_members(v, "Endpoint", kEndpointMembers, 2));
  Endpoint e;
  KV_TRY_ASSIGN(e.relay_url, json::read_string(*members[0], kEndpointMembers[0]));
  KV_TRY_ASSIGN(e.public_key, json::read_string(*members[1], kEndpointMembers[1]));
  return e;
}

Result<Receipt> parse_recovery_token_json(std::string_view bytes) {
  KV_TRY_ASSIGN(const json::Value v, json::parse(bytes));
  KV_TRY_ASSIGN(const auto members, json::record_members(v, "Receipt", kReceiptMembers, 2));
  Receipt r;
  KV_TRY_ASSIGN(r.epoch, json::read_u64(*members[0], kReceiptMembers[0]));
  KV_TRY_ASSIGN(r.token, json::read_string(*members[1], kReceiptMembers[1]));
  return r;
}

}  // namespace kv::storage
