/*
 * Turns the body text of daemon answers into facts, or into an error or an empty optional when the
 * text does not fit. Each reader parses the body afresh and walks it through json_member, which
 * accepts null and non-objects, so nested lookups need no checks between the steps. A failed
 * required field ends the read at once, while optional ones fall back to a default. The pointers
 * found lead into the parsed root, a local of the reader, so the facts take copies.
 */
#include "host-core/tailscale/answers.hpp"

#include <charconv>

namespace kv::tailscale {

namespace {

std::optional<json::Value> parse_json(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

const json::Value* member(const json::Value& object, std::string_view key) { return json_member(&object, key); }

// A JSON string's text, else nothing.
const std::string* string_of(const json::Value* v) {
  return v && v->kind == json::Kind::String ? &v->text : nullptr;
}

std::string string_or_empty(const json::Value* v) {
  const std::string* s = string_of(v);
  return s ? *s : std::string();
}

// A number without sign, fraction or exponent that fits 64 bits.
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (!v || v->kind != json::Kind::Number || v->text.empty()) return std::nullopt;
  // The number is judged by its text, so 5 passes while -5, 5.0 and 5e0 are refused, even where
  // the value is whole.
  for (char c : v->text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t out = 0;
  const char* first = v->text.data();
  const char* last = first + v->text.size();
  const auto [end, ec] = std::from_chars(first, last, out);
  // 18446744073709551615 is the largest value accepted; one more is a range error and gives
  // nothing rather than a wrapped id.
  if (ec != std::errc() || end != last) return std::nullopt;
  return out;
}

}  // namespace

const json::Value* json_member(const json::Value* object, std::string_view key) {
  if (!object || object->kind != json::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : object->members)
    if (m.name == key) found = &m.value;  // a repeated key: the last one counts
  return found;
}

const json::Value* user_profile_of(const json::Value* users, uint64_t user_id) {
  return json_member(users, std::to_string(user_id));
}

LocalApiResult<std::vector<std::string>> read_string_list(const json::Value* value, std::string_view key_path) {
  std::vector<std::string> out;
  if (!value || value->kind == json::Kind::Null) return out;
  if (value->kind != json::Kind::Array) return LocalApiError::malformed(std::string(key_path));
  out.reserve(value->items.size());
  for (const auto& item : value->items) {
    // One item of another kind refuses the whole list: ["a", 1] is malformed and does not shrink
    // to ["a"].
    if (item.kind != json::Kind::String) return LocalApiError::malformed(std::string(key_path));
    out.push_back(item.text);
  }
  return out;
}

LocalApiResult<TailscaleSelfFacts> read_self_facts(std::string_view body) {
  const auto root = parse_json(body);
  if (!root) return LocalApiError::malformed("body is not JSON");
  // A daemon that is stopped, starting or signed out counts as no daemon here.
  const std::string* backend = string_of(member(*root, "BackendState"));
  // Tested before Self, so an answer that lacks both, or a body such as [], reports NotDetected
  // and not Malformed.
  if (!backend || *backend != "Running") return LocalApiError::not_detected();
  const json::Value* self = member(*root, "Self");
  // Only absence is caught here; a Self that is null or no object goes on and fails at UserID.
  if (!self) return LocalApiError::malformed("no Self");
  const auto user_id = non_negative_integer(json_member(self, "UserID"));
  if (!user_id) return LocalApiError::malformed("no Self.UserID");

  TailscaleSelfFacts facts;
  facts.user_id = *user_id;
  // A missing User map, profile or LoginName ends as an empty login name, because null passes
  // through every lookup.
  facts.login_name = string_or_empty(json_member(user_profile_of(member(*root, "User"), *user_id), "LoginName"));
  const json::Value* tailnet = member(*root, "CurrentTailnet");
  facts.tailnet_name = string_or_empty(json_member(tailnet, "Name"));
  facts.magic_dns_suffix = string_or_empty(json_member(tailnet, "MagicDNSSuffix"));
  facts.node_stable_id = string_or_empty(json_member(self, "ID"));
  facts.host_name = string_or_empty(json_member(self, "HostName"));
  return facts;
}

LocalApiResult<TailscaleWhoisFacts> read_whois_facts(std::string_view body) {
  const auto root = parse_json(body);
  if (!root) return LocalApiError::malformed("body is not JSON");
  const json::Value* node = member(*root, "Node");
  if (!node) return LocalApiError::malformed("no Node");
  const std::string* stable_id = string_of(json_member(node, "StableID"));
  if (!stable_id || stable_id->empty()) return LocalApiError::malformed("no Node.StableID");
  const auto user = non_negative_integer(json_member(node, "User"));
  if (!user) return LocalApiError::malformed("no Node.User");
  const json::Value* profile = member(*root, "UserProfile");
  // Compared only when the profile has a readable id: with User 7, an ID of 8 is refused, while a
  // missing profile passes and leaves the login and display names empty.
  if (const auto profile_id = non_negative_integer(json_member(profile, "ID")); profile_id && *profile_id != *user) {
    return LocalApiError::malformed("UserProfile.ID != Node.User");
  }

  TailscaleWhoisFacts facts;
  facts.node_stable_id = *stable_id;
  facts.user_id = *user;
  facts.name = string_or_empty(json_member(node, "Name"));
  facts.login_name = string_or_empty(json_member(profile, "LoginName"));
  facts.display_name = string_or_empty(json_member(profile, "DisplayName"));
  // Ties a key of the node to the path named in an error and to the field it fills, so that one
  // loop reads all the lists. The pointers lead into `facts`, which must stay in place until the
  // loop ends.
  struct List {
    const char* key;
    const char* path;
    std::vector<std::string>* out;
  } lists[] = {
      {"Tags", "Node.Tags", &facts.tags},
      {"PrimaryRoutes", "Node.PrimaryRoutes", &facts.primary_routes},
      {"Addresses", "Node.Addresses", &facts.addresses},
      {"AllowedIPs", "Node.AllowedIPs", &facts.allowed_ips},
  };
  for (const auto& list : lists) {
    auto read = read_string_list(json_member(node, list.key), list.path);
    // One malformed list rejects the whole answer, and the facts filled so far are dropped.
    if (auto* error = std::get_if<LocalApiError>(&read)) return std::move(*error);
    *list.out = std::get<std::vector<std::string>>(std::move(read));
  }
  const json::Value* online = json_member(node, "Online");
  // Only a JSON true counts as online; a missing key, null or the string "true" gives false.
  facts.online = online && online->kind == json::Kind::Bool && online->boolean;
  if (const std::string* masq = string_of(json_member(node, "SelfNodeV4MasqAddrForThisPeer"))) {
    facts.self_node_v4_masq_addr = *masq;
  }
  return facts;
}

std::optional<std::string> read_backend_state(std::string_view body) {
  const auto root = parse_json(body);
  if (!root) return std::nullopt;
  // Any string is passed on, so a caller can tell a state other than "Running" from an unreadable
  // answer, which read_self_facts does not allow for valid JSON.
  const std::string* state = string_of(member(*root, "BackendState"));
  if (!state) return std::nullopt;
  return *state;
}

std::optional<bool> read_force_daemon(std::string_view body) {
  const auto root = parse_json(body);
  // The object test must come before the lookup: member also gives null for an array, which would
  // then read as false instead of unreadable.
  if (!root || root->kind != json::Kind::Object) return std::nullopt;
  const json::Value* force = member(*root, "ForceDaemon");
  if (!force) return false;
  // A null value lands here and counts as unreadable, not as an absent key.
  if (force->kind != json::Kind::Bool) return std::nullopt;
  return force->boolean;
}

}  // namespace kv::tailscale
