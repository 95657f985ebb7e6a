// The byte forms and the machine's records behind the security calls, shared by the files of
// this family (security.cpp: SIDs and access lists as bytes; security_tokens.cpp: tokens and
// privileges; security_descriptors.cpp: the lists and owners kept on paths;
// security_access_check.cpp: the simulated access check; sddl.cpp: the SDDL text forms;
// wtsapi.cpp and account_lookup.cpp: the SIDs of processes and accounts). Not for callers
// outside platform/win and the simulated machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/win/security.hpp"

namespace kv::win {

using Bytes = std::vector<uint8_t>;

// The fault rule set for `call` (on `object`), if any: its code, which is also the last error.
std::optional<DWORD> security_injected(std::string_view call, std::string_view object = {});

// A SID's byte length, from its sub-authority count.
size_t sid_length(const uint8_t* p);
// Whether the bytes start a SID of this machine's revision.
bool sid_ok(const void* p);
Bytes make_sid(SID_IDENTIFIER_AUTHORITY authority, const std::vector<DWORD>& subs);
// "S-1-5-18" and the like as SID bytes; nothing for a malformed text.
std::optional<Bytes> parse_sid_string(std::string_view s);
std::string sid_string(const uint8_t* p);

// One entry of an access list.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  Bytes sid;
  bool operator==(const Ace&) const = default;
};

// The entries of an ACL of at most `available` bytes; nothing when it is malformed.
std::optional<std::vector<Ace>> parse_acl(const ACL* acl, size_t available);
Bytes build_acl(const std::vector<Ace>& aces);

// A UTF-16 copy of the text in a LocalAlloc block; *length counts its characters with the
// terminating zero.
LPWSTR local_wide(std::string_view text, ULONG* length = nullptr);
// The UTF-8 form of a wide argument; false for a null or malformed one.
bool want_wide(LPCWSTR s, std::string* out);

// ---- what the calling thread's token owns ----

// The owner it gives what it makes.
std::string token_owner_sid();
// Whether it may name the SID as an object's owner.
bool owner_assignable(std::string_view wanted);
// The list it gives a new object whose folder passes nothing down.
std::vector<Ace> token_default_list();

// ---- the machine's record of a path's list and owner ----

// Where a path's own access list is kept: the control word (little-endian) and the ACL.
inline constexpr const char* kDaclAttribute = "user.winsim.dacl";
// Where a path's owner is kept once set: the SID's bytes.
inline constexpr const char* kOwnerAttribute = "user.winsim.owner";

struct StoredDacl {
  WORD control = 0;
  std::vector<Ace> aces;
};

// The path's own list; nothing when it keeps none (or a malformed one).
std::optional<StoredDacl> load_dacl(const std::filesystem::path& host);
// Keeps the list on the path and gives it the mode bits the list allows.
DWORD store_dacl(const std::filesystem::path& host, bool is_dir, const StoredDacl& d);

// What the folders above a path pass down to it.
struct PassedDown {
  bool listed = false;  // a folder above keeps a list
  std::vector<Ace> entries;
};
PassedDown passed_down(const std::filesystem::path& host);
// The list a path holds: its own, else the one it inherits.
std::optional<std::vector<Ace>> effective_list(const std::filesystem::path& host);
// The owner a path records (BUILTIN\Administrators when it records none).
Bytes owner_of(const std::filesystem::path& host);
// The list's mode bits on the path.
void apply_mode_bits(const std::filesystem::path& host, bool is_dir, const std::vector<Ace>& aces);
// The record kept for a list set with `info` on the path, and in *kept the entries it holds.
Result<Bytes> dacl_record(SECURITY_INFORMATION info, ACL* dacl, const std::filesystem::path& host,
                          std::vector<Ace>* kept);

}  // namespace kv::win
