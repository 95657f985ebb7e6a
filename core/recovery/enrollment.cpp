/*
 * Carries a host's enrollment with a recovery authority from stored settings to a checked receipt.
 * The stored endpoint is validated and turned into an HTTPS URL, and a persistent epoch counter is
 * advanced. The snapshot is then written as JSON and sealed into the first Noise message. Sealing
 * hands back the handshake state with the message, because the authority's response can be opened
 * only with that same state. The epoch counter is the one piece of state shared between calls,
 * under its own mutex.
 */
#include "core/recovery/enrollment.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/encoding/base64.hpp"
#include "core/json/compact_writer.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::recovery {

namespace {

// Held over the whole read, increment and write of the epoch. Without it, two threads could read
// the same value and both return the same next epoch. It covers this process only.
std::mutex g_epoch_mutex;

// Decodes one UTF-8 character at text[i]; answers its code point and advances i. A byte
// that starts no well-formed sequence is answered as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Answers the low six bits of the k-th byte after the lead, or -1 when the text ends first or
  // that byte is not a continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t cp = 0;
  // n is the number of continuation bytes the lead byte calls for, and cp starts with the lead's
  // payload bits. For E3 80 80, n is 2 and cp goes 3, 0xC0, 0x3000, which is the ideographic
  // space. A lead that fits no pattern leaves n at 0.
  if ((b0 & 0xE0) == 0xC0) n = 1, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 2, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 3, cp = b0 & 0x07;
  for (int k = 1; k <= n; ++k) {
    const int c = cont(static_cast<std::size_t>(k));
    if (c < 0) {
      // Only the lead byte is consumed, so the bytes after a broken sequence are looked at on
      // their own: in E3 2F the "/" is still found.
      ++i;
      return b0;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (n == 0) {
    ++i;
    return b0;
  }
  i += static_cast<std::size_t>(n) + 1;
  return cp;
}

// The Unicode White_Space characters (ASCII ones included).
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The authority is pasted unchanged into an HTTPS URL, so characters that would end it early or
// add user information are refused. A colon passes, which keeps a port such as
// "relay.example:8443".
bool authority_is_valid(std::string_view authority) {
  if (authority.empty()) return false;
  for (std::size_t i = 0; i < authority.size();) {
    const char32_t c = next_code_point(authority, i);
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || is_white_space(c)) return false;
  }
  return true;
}

// An unsigned decimal with an optional leading "+"; nothing else.
Result<std::uint64_t> parse_epoch(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one is removed by hand: "+7" gives 7, while "++7" is an
  // invalid digit and "+" alone counts as empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("cannot parse integer from empty string");
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Error("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return Error("invalid digit found in string");
  return v;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> decode_recovery_public_key(std::string_view text) {
  const auto bytes = base64_decode(text);
  if (!bytes) return Error("invalid standard Base64 text");
  // The length must be checked before the copy, which would otherwise run past the 32-byte array
  // or leave its tail zero.
  if (bytes->size() != 32) return Error("invalid public key length");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::string> parse_recovery_endpoint(const Endpoint& endpoint) {
  const std::string_view url = endpoint.relay_url;
  if (!url.starts_with("wss://") || url.size() < 9 || !url.ends_with("/ws"))
    return Error("recovery requires WSS /ws");
  const std::string_view authority = url.substr(6, url.size() - 6 - 3);
  if (!authority_is_valid(authority)) return Error("invalid relay authority");
  // The decoded key is thrown away; decoding here makes an endpoint with a malformed key fail
  // before anything is sealed for it.
  KV_TRY(decode_recovery_public_key(endpoint.public_key));
  return "https://" + std::string(authority) + "/api/v1/recovery";
}

Result<std::optional<Endpoint>> load_recovery_endpoint() {
  auto text = storage::read_state_key(storage::keys::kRecoveryEndpoint);
  if (!text) {
    // A missing key means that no recovery endpoint is set up and answers an empty optional. Any
    // other read failure stays an error, so callers can tell the two apart.
    if (storage::is_not_found(text.error())) return std::optional<Endpoint>();
    return std::move(text).error();
  }
  KV_TRY_ASSIGN(Endpoint endpoint, storage::parse_recovery_endpoint_json(*text));
  KV_TRY(parse_recovery_endpoint(endpoint));
  return std::optional<Endpoint>(std::move(endpoint));
}

Result<std::uint64_t> next_recovery_authority_epoch() {
  std::lock_guard lock(g_epoch_mutex);
  // Unlike the endpoint, a missing epoch is an error here, so the counter never silently starts
  // again from zero.
  KV_TRY_ASSIGN(const std::string text, storage::read_state_key(storage::keys::kRecoveryAuthorityEpoch));
  KV_TRY_ASSIGN(const std::uint64_t value, parse_epoch(text));
  // Checked before the addition, so the new epoch is at most kMaxAuthorityEpoch and the sum cannot
  // overflow.
  if (value >= kMaxAuthorityEpoch) return Error("authority epoch exhausted");
  const std::uint64_t next = value + 1;
  KV_TRY(storage::write_state_key(storage::keys::kRecoveryAuthorityEpoch, std::to_string(next)));
  KV_TRY_ASSIGN(const std::string dir, storage::state_dir());
  // Reopened only to flush what was just written. OPEN_EXISTING makes a missing file an error
  // instead of creating an empty one.
  KV_TRY_ASSIGN(win::File file, win::create_file(storage::winpath::join(dir, storage::keys::kRecoveryAuthorityEpoch),
                                                 win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                                 win::OPEN_EXISTING));
  // The epoch is returned only after the flush succeeds. If opening or flushing fails, the stored
  // value has already moved on, so the next successful call skips a number and does not hand one
  // out twice.
  KV_TRY(file.flush());
  return next;
}

// Fields are written in a fixed order and grants in vector order. The time of observation is the
// only number written as signed.
std::string recovery_snapshot_json(const RecoverySnapshot& s) {
  json::CompactWriter w(256 + s.grants.size() * 96);
  w.begin_object();
  w.key("version");
  w.unsigned_integer(s.version);
  w.key("host_id");
  w.string(s.host_id);
  w.key("epoch");
  w.unsigned_integer(s.epoch);
  w.key("observed_at");
  w.integer(s.observed_at);
  w.key("challenge");
  w.string(s.challenge);
  w.key("retired");
  w.boolean(s.retired);
  w.key("grants");
  w.begin_array();
  for (const RecoveryGrant& g : s.grants) {
    w.begin_object();
    w.key("client_id");
    w.string(g.client_id);
    w.key("public_key");
    w.string(g.public_key);
    w.key("active");
    w.boolean(g.active);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SealedEnrollment> seal_recovery_enrollment(crypto::ByteView host_private_key,
                                                  crypto::ByteView authority_public_key,
                                                  const RecoverySnapshot& snapshot) {
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(kRecoveryPrologue.data()),
                                  kRecoveryPrologue.size());
  crypto::HandshakeConfig config;
  // In the IK pattern the initiator already knows the responder's static key, so the very first
  // message can carry the snapshot encrypted, together with the host's own static key.
  config.pattern = crypto::NoisePattern::IK;
  config.initiator = true;
  // Both sides mix the prologue into the handshake hash, so the authority must use exactly the
  // same bytes or decryption fails.
  config.prologue = prologue;
  config.local_static_private = host_private_key;
  config.remote_static_public = authority_public_key;
  KV_TRY_ASSIGN(crypto::HandshakeState hs, crypto::HandshakeState::create(config));
  const std::string json = recovery_snapshot_json(snapshot);
  if (json.size() > kMaxSnapshotJson) return Error("snapshot too large");
  KV_TRY_ASSIGN(std::vector<std::uint8_t> message,
                hs.write_message(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                 kEnrollmentBuffer));
  // The state is moved out with the message and must be kept until the response arrives; a fresh
  // handshake could not read it.
  return SealedEnrollment{std::move(hs), std::move(message)};
}

Result<Receipt> open_recovery_receipt(crypto::HandshakeState handshake, crypto::ByteView response,
                                      std::uint64_t expected_epoch) {
  crypto::HandshakeState hs = std::move(handshake);  // dropped on every road out
  // The size limit comes first, so an oversized response is never decrypted or parsed.
  if (response.size() > kMaxRecoveryResponse) return Error("response too large");
  KV_TRY_ASSIGN(const std::vector<std::uint8_t> payload, hs.read_message(response));
  KV_TRY_ASSIGN(Receipt receipt, storage::parse_recovery_token_json(
                                     std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  // IK is complete after two messages, so reading the response must finish the handshake.
  // Comparing epochs refuses a receipt that belongs to another enrollment, even when it decrypts
  // correctly.
  if (!hs.is_finished() || receipt.epoch != expected_epoch || receipt.token.empty()) return Error("invalid receipt");
  return receipt;
}

}  // namespace kv::recovery

namespace kv::recovery {

Result<std::string> recovery_request_url(const Endpoint& endpoint, std::string_view device_id) {
  KV_TRY_ASSIGN(std::string url, parse_recovery_endpoint(endpoint));
  // The id goes into the query without percent-encoding, so only characters that need none are
  // allowed: "pc-01" passes, while "a&b" would start a second parameter and is refused.
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  };
  // The empty id needs its own test, because std::all_of is true for an empty range.
  if (device_id.empty() || !std::all_of(device_id.begin(), device_id.end(), allowed))
    return Error("device id not usable in the recovery request");
  return url + "?host_id=" + std::string(device_id);
}

}  // namespace kv::recovery
