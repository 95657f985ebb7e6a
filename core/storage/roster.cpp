/*
 * Stores the paired clients as one JSON array and answers who is currently active. Changes take a
 * hold on the state key, load the list, edit it and commit through the same hold, keeping a
 * corrupt document aside first. Plain readers load without the hold. For callers that ask often, a
 * file stamp tells whether the roster needs reading again, and a failed read is kept apart from an
 * empty roster so that known clients are not lost to it.
 */
#include "core/storage/roster.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/encoding/base64.hpp"
#include "core/json/compact_writer.hpp"
#include "core/json/strict_reader.hpp"
#include "core/storage/guarded_fs.hpp"
#include "core/storage/held_key.hpp"
#include "core/storage/profiles.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_list.hpp"
#include "core/storage/win_path.hpp"
#include "core/text/unicode_lower.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::storage {

namespace {

constexpr std::string_view kRosterCorruptWarning = "Failed to deserialize paired clients, starting fresh";
constexpr std::string_view kKind = "paired client";

// decode_client reads by position: the first three are required, 6 to 11 are the optional texts
// and 12 is the origin.
constexpr std::array<std::string_view, 13> kRosterMembers = {
    "user_id", "public_key", "paired_at", "name",          "status",           "blocked", "mac",
    "lan_url", "relay_url",  "tailscale_url", "tailscale_url_v6", "nickname", "origin"};

// Null, or a missing member, is absent.
Status read_optional_text(const json::Value* v, std::string_view member, std::optional<std::string>& out) {
  if (!v || v->is_null()) return ok();
  // A string, even an empty one, becomes a present value; only null or absence leaves the field
  // unset. Any other type is an error for the whole record.
  out.emplace();
  return json::read_member(v, member, *out);
}

Result<PairedClient> decode_client(const json::Value& v) {
  KV_TRY_ASSIGN(const auto m, json::record_members(v, "PairedClient", kRosterMembers, 3));
  PairedClient c;
  KV_TRY(json::read_member(m[0], kRosterMembers[0], c.user_id));
  KV_TRY(json::read_member(m[1], kRosterMembers[1], c.public_key));
  KV_TRY(json::read_member(m[2], kRosterMembers[2], c.paired_at));
  KV_TRY(json::read_member(m[3], kRosterMembers[3], c.name));
  KV_TRY(json::read_member(m[4], kRosterMembers[4], c.status));
  KV_TRY(json::read_member(m[5], kRosterMembers[5], c.blocked));
  // Must follow the member table from index 6 on: entry 0 takes mac, entry 5 takes nickname. A
  // swap here would put values in the wrong fields without any error.
  std::optional<std::string>* optionals[] = {&c.mac,           &c.lan_url,          &c.relay_url,
                                             &c.tailscale_url, &c.tailscale_url_v6, &c.nickname};
  for (size_t k = 0; k < 6; ++k) KV_TRY(read_optional_text(m[6 + k], kRosterMembers[6 + k], *optionals[k]));
  // Any value is accepted for the origin; only the three known strings name one.
  if (m[12] && m[12]->kind == json::Kind::String) c.origin = pairing_origin_from_text(m[12]->text);
  return c;
}

Result<LoadedList<PairedClient>> roster_load_for_change() {
  return load_list_for_change<PairedClient>(keys::kPairedClients, kRosterCorruptWarning, decode_paired_clients);
}

// Saves a changed roster through the hold taken before it was read; a document that could
// not be read is kept aside first.
Status roster_save_changed(HeldStateKey& held, const LoadedList<PairedClient>& loaded) {
  if (loaded.corrupt) KV_TRY(keep_corrupt_copy(keys::kPairedClients));
  return held.commit(encode_paired_clients(loaded.items));
}

}  // namespace

std::string_view pairing_origin_text(PairingOrigin origin) {
  switch (origin) {
    case PairingOrigin::Qr: return "qr";
    case PairingOrigin::Code: return "code";
    case PairingOrigin::Tailnet: return "tailnet";
    case PairingOrigin::Unknown: break;
  }
  return "unknown";
}

// The match is exact, so "QR" is Unknown. Such a value is written back as "unknown" at the next
// save.
PairingOrigin pairing_origin_from_text(std::string_view text) {
  if (text == "qr") return PairingOrigin::Qr;
  if (text == "code") return PairingOrigin::Code;
  if (text == "tailnet") return PairingOrigin::Tailnet;
  return PairingOrigin::Unknown;
}

// Looks at the status alone. A blocked client can pass this and still fail is_active, and
// dedupe_active_paired_clients uses this wider test.
bool has_active_status(const PairedClient& client) { return client.status == "active"; }

bool PairedClient::is_active() const { return has_active_status(*this) && !blocked; }

// Checks the decoded length, not the length of the text; text that does not decode is refused as
// well.
bool is_usable_public_key(std::string_view public_key) {
  auto bytes = base64_decode(public_key);
  return bytes && bytes->size() == 32;
}

std::string encode_paired_clients(const std::vector<PairedClient>& roster) {
  json::CompactWriter w;
  w.begin_array();
  for (const auto& c : roster) {
    w.begin_object();
    w.key("user_id");
    w.string(c.user_id);
    w.key("public_key");
    w.string(c.public_key);
    w.key("paired_at");
    w.integer(c.paired_at);
    w.key("name");
    w.string(c.name);
    w.key("status");
    w.string(c.status);
    w.key("blocked");
    w.boolean(c.blocked);
    w.key("mac");
    w.optional_string(c.mac);
    w.key("lan_url");
    w.optional_string(c.lan_url);
    w.key("relay_url");
    w.optional_string(c.relay_url);
    w.key("tailscale_url");
    w.optional_string(c.tailscale_url);
    w.key("tailscale_url_v6");
    w.optional_string(c.tailscale_url_v6);
    w.key("nickname");
    w.optional_string(c.nickname);
    w.key("origin");
    w.string(pairing_origin_text(c.origin));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::vector<PairedClient>> decode_paired_clients(std::string_view text) {
  KV_TRY_ASSIGN(const json::Value doc, json::parse(text));
  return json::read_array<PairedClient>(doc, "paired clients", decode_client);
}

std::vector<PairedClient> load_paired_clients() {
  return load_list<PairedClient>(keys::kPairedClients, kRosterCorruptWarning, decode_paired_clients);
}

Status save_paired_clients(const std::vector<PairedClient>& roster) {
  return write_state_key(keys::kPairedClients, encode_paired_clients(roster));
}

Status upsert_paired_client(std::string_view user_id, std::string_view public_key, std::string_view name,
                            PairingOrigin origin) {
  const bool usable = is_usable_public_key(public_key);
  // Held from the read to the write: a concurrent update waits instead of being lost.
  KV_TRY_ASSIGN(HeldStateKey held, hold_state_key(keys::kPairedClients));
  KV_TRY_ASSIGN(LoadedList<PairedClient> loaded, roster_load_for_change());
  auto& roster = loaded.items;
  auto it = std::find_if(roster.begin(), roster.end(), [&](const PairedClient& c) { return c.user_id == user_id; });
  if (it != roster.end()) {
    // Without a usable key an existing record keeps its key, pairing time and status, so such a
    // call can rename a client but not reactivate an unpaired one. The blocked flag is left alone
    // in either case, so pairing again does not unblock.
    if (usable) {
      it->public_key = std::string(public_key);
      it->paired_at = static_cast<int64_t>(unix_now_secs());
      it->status = "active";
      // Unknown carries no information and must not erase an origin learned earlier.
      if (origin != PairingOrigin::Unknown) it->origin = origin;
    }
    if (!name.empty()) it->name = std::string(name);
  } else {
    // The refusal returns ok with nothing written, so the caller cannot tell it from a stored
    // record by the status.
    if (!usable) {
      KV_WARN(kLogTarget, "Refusing to create paired record with no usable 32-byte key (keyless roster entry)",
              log::field("user_id", user_id), log::field("kind", kKind));
      return ok();
    }
    PairedClient c;
    c.user_id = std::string(user_id);
    c.public_key = std::string(public_key);
    c.paired_at = static_cast<int64_t>(unix_now_secs());
    c.name = std::string(name);
    c.origin = origin;
    roster.push_back(std::move(c));
  }
  KV_TRY(roster_save_changed(held, loaded));
  KV_INFO(kLogTarget, "Paired record stored", log::field("user_id", user_id), log::field("kind", kKind),
          log::field("total", roster.size()));
  return ok();
}

Result<bool> set_paired_client_status(std::string_view user_id, std::string_view status) {
  // The hold comes before the load here too, so the list being edited cannot be overtaken by
  // another holder's write.
  KV_TRY_ASSIGN(HeldStateKey held, hold_state_key(keys::kPairedClients));
  KV_TRY_ASSIGN(LoadedList<PairedClient> loaded, roster_load_for_change());
  auto& roster = loaded.items;
  auto it = std::find_if(roster.begin(), roster.end(), [&](const PairedClient& c) { return c.user_id == user_id; });
  // False means no such record, with nothing written.
  if (it == roster.end()) return false;
  it->status = std::string(status);
  KV_TRY(roster_save_changed(held, loaded));
  // Runs after the roster is saved, so the unpairing stands even if the profile cannot be deleted;
  // that failure is logged and the result is still true.
  if (status == "unpaired") {
    auto removed = remove_device_profile(user_id);
    if (!removed.ok()) {
      KV_WARN(kLogTarget, "Unpair converged but the profile was not deleted", log::field("error", removed.error()),
              log::field("device_id", user_id));
    }
  }
  KV_INFO(kLogTarget, "Paired client status updated", log::field("device_id", user_id), log::field("status", status));
  return true;
}

// Two passes: the first finds the newest pairing time for each name among records with active
// status, the second drops active records older than that. With "Phone" paired at 100 and " phone
// " at 200, the first goes. Records with another status are kept, and so are active ones that tie
// for newest; the order is unchanged.
std::vector<PairedClient> dedupe_active_paired_clients(std::vector<PairedClient> roster) {
  auto name_key = [](const PairedClient& c) { return text::to_lower(trim_white_space(c.name)); };
  std::map<std::string, int64_t> newest;
  for (const auto& c : roster) {
    if (!has_active_status(c)) continue;
    auto [it, inserted] = newest.try_emplace(name_key(c), c.paired_at);
    if (!inserted && c.paired_at > it->second) it->second = c.paired_at;
  }
  std::vector<PairedClient> kept;
  kept.reserve(roster.size());
  for (auto& c : roster) {
    // The first pass made an entry for every active name, so this lookup finds one and does not
    // insert. The key is computed before the record is moved from below.
    if (has_active_status(c) && c.paired_at < newest[name_key(c)]) continue;
    kept.push_back(std::move(c));
  }
  return kept;
}

// Reads the roster on each call. The search goes on past a blocked or inactive record, so one
// active record with the id is enough.
bool is_active_paired_client(std::string_view user_id) {
  for (const auto& c : load_paired_clients()) {
    if (c.user_id == user_id && c.is_active()) return true;
  }
  return false;
}

// No state directory, no file, and a directory in the file's place all give the same default
// stamp.
RosterFileStamp roster_file_stamp() {
  auto dir = state_dir();
  if (!dir.ok()) return {};
  auto info = guarded::file_metadata(winpath::join(*dir, keys::kPairedClients));
  if (!info.ok() || info->is_directory) return {};
  return RosterFileStamp{true, info->size, info->modified_unix_ns};
}

// No value means keep what you have, either because the stamp is unchanged or because the read
// failed; read_failed tells the two apart. A value replaces the known roster entirely.
std::optional<ActiveRoster> reload_active_roster_if_changed(const std::optional<RosterFileStamp>& known,
                                                            bool* read_failed) {
  if (read_failed) *read_failed = false;
  ActiveRoster out;
  // Taken before the read: a write landing in between then makes the next stamp differ and causes
  // another reload. Taken afterwards, it could hide that write.
  out.stamp = roster_file_stamp();
  if (known && *known == out.stamp) return std::nullopt;
  // A missing file is a real answer, not a failure: the caller gets an empty roster and nobody is
  // active.
  if (!out.stamp.present) return out;
  // load_paired_clients would not do here, since it turns an unreadable file into an empty list
  // and every client would seem to be gone.
  auto loaded = roster_load_for_change();
  // A read that failed keeps what was known; the stamp left as it was asks again next time.
  if (!loaded.ok()) {
    if (read_failed) *read_failed = true;
    return std::nullopt;
  }
  for (auto& c : loaded->items) {
    // Copies the id, so it must come before the line below moves it away. For a repeated id any
    // active record makes it active, while first keeps the key and name of the earliest record,
    // active or not.
    if (c.is_active()) out.active.insert(c.user_id);
    out.first.try_emplace(std::move(c.user_id), ActiveRoster::Entry{std::move(c.public_key), std::move(c.name)});
  }
  return out;
}

}  // namespace kv::storage
