/*
 * Turns the text of state keys into switches and small values, and derives a short printable
 * digest from a public key. The flag rules judge a finished read instead of doing one, so each
 * getter pairs one read with one rule and that rule settles what a failure means. Reads arrive
 * already trimmed, which is why the comparisons can be exact.
 */
#include "core/storage/settings.hpp"

#include <openssl/evp.h>

#include "core/encoding/base64.hpp"
#include "core/storage/state_store.hpp"
#include "platform/base/log.hpp"

namespace kv::storage {

bool flag_default_on(const Result<std::string>& read) {
  // A sharing violation or bad UTF-8 gives off, so a stored "false" that is briefly unreadable
  // doesn't flip to on.
  if (!read.ok()) return is_not_found(read.error());
  return *read != "false";
}

bool flag_is_true(const Result<std::string>& read) { return read.ok() && *read == "true"; }

bool flag_is_one(const Result<std::string>& read) { return read.ok() && *read == "1"; }

bool read_flag_default_on(std::string_view key) { return flag_default_on(read_state_key(key)); }

bool peer_share_stats_enabled() { return read_flag_default_on(keys::kPeerShareStats); }

bool share_connection_stats_enabled() { return flag_is_true(read_state_key(keys::kShareConnectionStats)); }

bool tailscale_direct_enabled() { return flag_is_one(read_state_key(keys::kTailscaleDirect)); }

bool stable_desktop_enabled() { return flag_is_one(read_state_key(keys::kStableDesktop)); }

std::optional<std::string> load_relay_url_override() {
  auto r = read_state_key(keys::kRelayUrl);
  if (!r.ok()) return std::nullopt;
  const std::string_view url = trim_white_space(*r);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

Result<std::string> load_agent_token() { return read_state_key(keys::kAgentToken); }

Status store_agent_token(std::string_view token) { return write_state_key(keys::kAgentToken, token); }

Result<bool> apply_clipboard_default_on_migration() {
  auto marker = read_state_key(keys::kClipboardDefaultOnV1);
  // The marker's text isn't compared: even an empty one counts as done.
  if (marker.ok()) return false;
  // Stopping here keeps an unreadable marker from causing a second run that would overwrite a
  // later "false".
  if (!is_not_found(marker.error())) return std::move(marker).error();
  KV_TRY(write_state_key(keys::kClipboardAutoSync, "true"));
  KV_TRY(write_state_key(keys::kViewerClipboardAutoSync, "true"));
  KV_TRY(write_state_key(keys::kClipboardDefaultOnV1, "1"));  // last: a partial run repeats
  KV_INFO(kLogTarget, "clipboard sync switched ON by the one-time default-on migration");
  return true;
}

std::optional<std::string> public_key_fingerprint(std::string_view public_key) {
  const auto key = base64_decode(public_key);
  if (!key || key->size() != 32) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key->data(), key->size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Spaces go before bytes 2, 4 and 6: 3A F1 07 BC starts "3AF1 07BC", 19 characters in all.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace kv::storage
