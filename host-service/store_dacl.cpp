/*
 * Reads a directory's access list back as SDDL text and decides whether it grants anything to a
 * principal outside an allowed set. The verdict function fetches the text, builds the allowed set
 * and hands both to a text-only scan, which cuts out the DACL section and walks its entries one by
 * one. The first disallowed grant settles the matter and becomes part of the refusal. The access
 * list is only read here, never changed.
 */
#include "host-service/store_dacl.hpp"

#include "core/storage/access_lists.hpp"
#include "core/storage/harden.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"

namespace kv::service {

// Used only to word the message, not to decide: a trustee missing from this table is still
// refused, under its own text. Principals appear both as SID and as alias because SDDL text may
// carry either form.
const std::vector<TrusteeLabel> kUnprivilegedTrustees = {
    {"Everyone (S-1-1-0)", "S-1-1-0"},
    {"Everyone", "WD"},
    {"BUILTIN\\Users (S-1-5-32-545)", "S-1-5-32-545"},
    {"BUILTIN\\Users", "BU"},
    {"Authenticated Users (S-1-5-11)", "S-1-5-11"},
    {"Authenticated Users", "AU"},
    {"BUILTIN\\Guests (S-1-5-32-546)", "S-1-5-32-546"},
    {"BUILTIN\\Guests", "BG"},
    {"Anonymous (S-1-5-7)", "S-1-5-7"},
    {"Anonymous", "AN"},
    {"INTERACTIVE (S-1-5-4)", "S-1-5-4"},
    {"INTERACTIVE", "IU"},
};

namespace {

// The letter alone proves nothing, since the S of "SY" matches too; the caller also requires a
// colon right after it.
bool is_section_marker(char c) { return c == 'D' || c == 'G' || c == 'O' || c == 'S'; }

// The text of the first "D:" section (after the marker), up to the next section marker at
// parenthesis depth zero; none without one.
std::optional<std::string_view> dacl_section(std::string_view sddl) {
  int depth = 0;
  std::optional<size_t> start;
  for (size_t i = 0; i < sddl.size(); ++i) {
    const char c = sddl[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray closing parenthesis must not push the depth below zero, or later markers would no
      // longer be seen at depth zero.
      if (depth > 0) --depth;
    } else if (depth == 0 && is_section_marker(c) && i + 1 < sddl.size() && sddl[i + 1] == ':') {
      // Any marker after the D: section ends it: "O:SYD:P(A;;FA;;;SY)S:AI" yields "P(A;;FA;;;SY)".
      if (start) return sddl.substr(*start, i - *start);
      if (c == 'D') start = i + 2;
      ++i;
    }
  }
  if (!start) return std::nullopt;
  return sddl.substr(*start);
}

// Returns the trimmed field at a zero-based index and sets the count to the number of fields.
// Empty fields count, so "A;;FA;;;SY" has six and index 5 is "SY"; an index past the end gives an
// empty view.
std::string_view field(std::string_view entry, size_t index, size_t* count) {
  std::string_view out;
  size_t n = 0, begin = 0;
  // Runs one step past the last character so that the final field, which no semicolon follows, is
  // closed as well.
  for (size_t i = 0; i <= entry.size(); ++i) {
    if (i == entry.size() || entry[i] == ';') {
      if (n == index) out = entry.substr(begin, i - begin);
      ++n;
      begin = i + 1;
    }
  }
  *count = n;
  return trim_white_space(out);
}

bool is_allow_type(std::string_view type) { return type == "A" || type == "OA" || type == "XA" || type == "ZA"; }

std::string label_of(std::string_view trustee) {
  for (const auto& row : kUnprivilegedTrustees)
    if (ascii_iequals(row.trustee, trustee)) return std::string(row.label);
  return std::string(trustee);
}

Error refusal(std::string_view dir, std::string_view trustee, std::string_view sddl) {
  return Error("identity store " + std::string(dir) + " is reachable by an unprivileged principal (" +
               std::string(trustee) +
               "); refusing to serve a SYSTEM-level host with an exposed Noise private key and agent token. "
               "Effective DACL: " +
               std::string(sddl));
}

Result<std::string> read_sddl(const std::string& dir) {
  const std::u16string wide = utf8_to_utf16(dir).value_or(u"");
  win::ACL* dacl = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  const win::DWORD rc = win::GetNamedSecurityInfoW(wide.c_str(), win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, &dacl, nullptr, &sd);
  // The call returns its error code directly, so the message uses that value and not the thread's
  // last error.
  if (rc != 0) return Error("GetNamedSecurityInfoW(" + dir + ") failed: " + std::to_string(rc));
  return storage::SecurityDescriptor::adopt(sd).dacl_sddl();
}

}  // namespace

std::optional<std::string> find_unallowed_trustee(std::string_view sddl, const std::vector<std::string>& allowed) {
  const auto section = dacl_section(sddl);
  if (!section) return std::string(kNullDaclTrustee);
  const size_t first_entry = section->find('(');
  // Looks only at the flags ahead of the first entry; without entries that is the whole section. A
  // section with neither this flag nor entries grants nobody anything and passes.
  if (section->substr(0, first_entry).find("NO_ACCESS_CONTROL") != std::string_view::npos)
    return std::string(kNullDaclTrustee);
  size_t pos = 0;
  while (true) {
    const size_t open = section->find('(', pos);
    if (open == std::string_view::npos) break;
    // For a conditional entry this stops at the first closing parenthesis inside the condition,
    // which still leaves the trustee intact because it stands before the condition.
    const size_t close = section->find(')', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view entry = section->substr(open + 1, close - open - 1);
    pos = close + 1;
    size_t count = 0;
    const std::string_view type = field(entry, 0, &count);
    // Deny entries grant nothing, so they are passed over whoever they name.
    if (count < 6 || !is_allow_type(type)) continue;
    const std::string_view trustee = field(entry, 5, &count);
    bool ok = false;
    for (const auto& a : allowed) ok = ok || ascii_iequals(a, trustee);
    // With only SY and BA allowed, "(A;;FA;;;WD)" gives "Everyone via ACE (A;;FA;;;WD)".
    if (!ok) return label_of(trustee) + " via ACE (" + std::string(entry) + ")";
  }
  return std::nullopt;
}

Result<std::vector<std::string>> allowed_store_trustees() {
  KV_TRY_ASSIGN(const std::string user, storage::process_token_user_sid());
  return storage::access_list_trustees(storage::AccessList::state_folder, user);
}

DaclVerdict verify_identity_store_dacl(std::string_view dir_view) {
  const std::string dir(dir_view);
  auto sddl = read_sddl(dir);
  if (!sddl.ok()) {
    KV_ERROR(kHelperTarget,
             "could not read the identity-store DACL back; CONTINUING UNVERIFIED (see verify_identity_store_dacl)",
             log::field("error", sddl.error()), log::field("dir", dir));
    return {DaclVerdict::Kind::Unverified, "", std::move(sddl).error()};
  }
  auto allowed = allowed_store_trustees();
  if (!allowed.ok()) {
    // Without the token's user only the list's fixed principals pass.
    allowed = storage::access_list_trustees(storage::AccessList::state_folder);
  }
  if (auto trustee = find_unallowed_trustee(*sddl, *allowed)) {
    KV_ERROR(kHelperTarget, "identity-store DACL grants an UNPRIVILEGED principal; refusing to start the helper",
             log::field("dir", dir), log::field("sddl", *sddl), log::field("trustee", *trustee));
    return {DaclVerdict::Kind::Refused, *sddl, refusal(dir, *trustee, *sddl)};
  }
  KV_INFO(kHelperTarget, "identity-store DACL verified: no unprivileged allow-ACE", log::field("dir", dir),
          log::field("sddl", *sddl));
  return {DaclVerdict::Kind::Verified, std::move(*sddl), std::nullopt};
}

}  // namespace kv::service
