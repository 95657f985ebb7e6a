// The paired-client roster: the viewers this host admits, each pinned to its static
// public key, kept as one JSON array under the state key paired-clients. Entries are
// never deleted here: an unpaired viewer stays as a tombstone until it pairs again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::storage {

// How a viewer was paired; stored as "qr", "code", "tailnet" or "unknown".
enum class PairingOrigin : uint8_t { Qr = 0, Code = 1, Tailnet = 2, Unknown = 3 };

std::string_view pairing_origin_text(PairingOrigin origin);
// "qr", "code" and "tailnet" (case-sensitive) name their origin; every other text is Unknown.
PairingOrigin pairing_origin_from_text(std::string_view text);

struct PairedClient {
  std::string user_id;     // the viewer's client id, matched byte for byte
  std::string public_key;  // standard Base64 of the pinned 32-byte static key
  int64_t paired_at = 0;   // Unix seconds of the last pairing that stored a key
  std::string name;
  std::string status = "active";  // "active", "unpair_pending", "unpaired" or anything kept as is
  bool blocked = false;
  std::optional<std::string> mac;
  std::optional<std::string> lan_url;
  std::optional<std::string> relay_url;
  std::optional<std::string> tailscale_url;
  std::optional<std::string> tailscale_url_v6;
  std::optional<std::string> nickname;
  PairingOrigin origin = PairingOrigin::Unknown;

  bool operator==(const PairedClient&) const = default;
  // Status exactly "active" and not blocked: may open sessions.
  bool is_active() const;
};

// Status exactly "active" (blocked or not).
bool has_active_status(const PairedClient& client);

// Standard Base64 with canonical padding that decodes to exactly 32 bytes.
bool is_usable_public_key(std::string_view public_key);

// The stored form: a compact array of objects with all thirteen members in order.
std::string encode_paired_clients(const std::vector<PairedClient>& roster);
// Reads the stored form (objects or member arrays); any fault rejects the whole document.
Result<std::vector<PairedClient>> decode_paired_clients(std::string_view text);

// The roster in file order; absent, unreadable or corrupt reads as empty. Never fails.
std::vector<PairedClient> load_paired_clients();
Status save_paired_clients(const std::vector<PairedClient>& roster);

// Stores a pairing: the first entry with the user_id gets a usable key, a fresh paired_at,
// status "active" and the origin (unless Unknown), and the name when one is given; blocked
// and the optional texts are never touched. A new user_id is appended only with a usable
// key; without one it is refused with a warning and success is returned.
Status upsert_paired_client(std::string_view user_id, std::string_view public_key, std::string_view name,
                            PairingOrigin origin);

// Sets the status of the first entry with the user_id: true when one was changed and saved,
// false when none has it. A move to "unpaired" also removes the viewer's device profile.
Result<bool> set_paired_client_status(std::string_view user_id, std::string_view status);

// Among active-status entries sharing a name (trimmed, lower-cased by the full Unicode
// rules), keeps only those with the largest paired_at; other entries stay; order kept.
std::vector<PairedClient> dedupe_active_paired_clients(std::vector<PairedClient> roster);

// Whether some entry with the user_id is active and not blocked. Never fails.
bool is_active_paired_client(std::string_view user_id);

// What the roster's file looked like when it was looked at: whether it was there, its size
// and its last-write time. A write replaces the file whole, so a change shows here.
struct RosterFileStamp {
  bool present = false;
  uint64_t size = 0;
  int64_t modified_unix_ns = 0;
  bool operator==(const RosterFileStamp&) const = default;
};

// The client ids the roster holds as active and not blocked, each client id's first entry
// (whatever its status: the pinned key's text and the name), and the file's stamp taken
// before it was read (a write that lands in between shows as a change next time).
struct ActiveRoster {
  struct Entry {
    std::string public_key;
    std::string name;
  };
  RosterFileStamp stamp;
  std::unordered_set<std::string> active;
  std::unordered_map<std::string, Entry> first;
};

// The roster file's stamp now (GetFileAttributesExW); absent when it cannot be looked at.
RosterFileStamp roster_file_stamp();

// Reads the roster again when its file's stamp differs from `known` (or nothing is known);
// nothing when it did not change, or when the file could not be read (what was known
// stays, and the next call tries again; `read_failed`, when given, then says so). A corrupt
// document reads as an empty roster.
std::optional<ActiveRoster> reload_active_roster_if_changed(const std::optional<RosterFileStamp>& known,
                                                            bool* read_failed = nullptr);

}  // namespace kv::storage
