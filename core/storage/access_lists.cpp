/*
 * Turns the rows of kAccessLists into SDDL text, trustee names and security descriptors, and
 * recognises a row's entries in a list read back. The text functions share one form of user entry,
 * so what access_list_sddl appends is what user_of_entries cuts off again. convert_access_list
 * hands the text to from_sddl, and the resulting SecurityDescriptor shares one system-allocated
 * block among its copies.
 */
#include "core/storage/access_lists.hpp"

#include <cstring>

#include "platform/base/utf.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"

namespace kv::storage {

namespace {

// The well-known principals the lists name by alias.
struct SddlAlias {
  std::string_view alias;
  std::string_view sid;
};
constexpr SddlAlias kSddlAliases[] = {{"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}};

// The entries of an SDDL list text: from its first "(".
std::string_view entries_of(std::string_view sddl) {
  const size_t first = sddl.find('(');
  return first == std::string_view::npos ? std::string_view() : sddl.substr(first);
}

// The trustee of each entry, in order.
std::vector<std::string_view> trustees_in(std::string_view entries) {
  std::vector<std::string_view> out;
  for (size_t open = entries.find('('); open != std::string_view::npos; open = entries.find('(', open + 1)) {
    const size_t close = entries.find(')', open);
    if (close == std::string_view::npos) break;
    const std::string_view entry = entries.substr(open + 1, close - open - 1);
    // The trustee is the last field: "A;;GA;;;SY" gives "SY". Without a ";" rfind returns npos,
    // and npos + 1 wraps to 0, so the whole entry is taken.
    out.push_back(entry.substr(entry.rfind(';') + 1));
  }
  return out;
}

std::string user_entry(std::string_view rights, std::string_view sid) {
  return "(A;;" + std::string(rights) + ";;;" + std::string(sid) + ")";
}

// Whether the text already holds the entry for `sid` with `rights`, by the SID or its alias.
bool holds_entry(std::string_view sddl, std::string_view rights, std::string_view sid) {
  // The match is textual, so an entry with other flags or rights does not count. For S-1-5-18 with
  // GA on the state folder, the alias loop finds "(A;;GA;;;SY)".
  if (sddl.find(user_entry(rights, sid)) != std::string_view::npos) return true;
  for (const auto& a : kSddlAliases)
    if (a.sid == sid && sddl.find(user_entry(rights, a.alias)) != std::string_view::npos) return true;
  return false;
}

struct DescriptorFree {
  void operator()(void* block) const { win::LocalFree(block); }
};

}  // namespace

const AccessListRow& access_list_row(AccessList list) {
  for (const auto& row : kAccessLists)
    if (row.list == list) return row;
  return kAccessLists[0];  // every enumerator has a row (a test holds the table to that)
}

std::string access_list_sddl(AccessList list, std::string_view user_sid) {
  const AccessListRow& row = access_list_row(list);
  std::string out(row.sddl);
  // Only an optional user is left out when the SID is empty; a row that requires one relies on the
  // caller to pass it.
  if (row.user == UserEntry::none || (row.user == UserEntry::optional && user_sid.empty())) return out;
  if (!holds_entry(out, row.user_rights, user_sid)) out += user_entry(row.user_rights, user_sid);
  return out;
}

std::vector<std::string> access_list_trustees(AccessList list, std::string_view user_sid) {
  const AccessListRow& row = access_list_row(list);
  std::vector<std::string> out;
  for (const std::string_view trustee : trustees_in(entries_of(row.sddl))) {
    out.emplace_back(trustee);
    for (const auto& a : kSddlAliases)
      if (a.alias == trustee) out.emplace_back(a.sid);
  }
  // Nothing removes duplicates: with S-1-5-18 as the user, the state folder's result holds that
  // SID twice, once from the alias SY and once from here.
  if (row.user != UserEntry::none && !user_sid.empty()) out.emplace_back(user_sid);
  return out;
}

std::optional<std::string> user_of_entries(AccessList list, std::string_view entries) {
  const AccessListRow& row = access_list_row(list);
  if (row.user == UserEntry::none) return std::nullopt;
  const std::string_view fixed = entries_of(row.sddl);
  // The fixed entries must come first, in the table's order and spelling; a list that says the
  // same in other words is not recognised.
  if (!entries.starts_with(fixed)) return std::nullopt;
  const std::string start = "(A;;" + std::string(row.user_rights) + ";;;";
  const std::string_view rest = entries.substr(fixed.size());
  // Since start ends in ";", a rest that also ends in ")" is at least one character longer, so the
  // length below cannot wrap; exactly one longer means an empty SID.
  if (!rest.starts_with(start) || !rest.ends_with(")") || rest.size() == start.size() + 1) return std::nullopt;
  const std::string_view sid = rest.substr(start.size(), rest.size() - start.size() - 1);
  // A parenthesis here means further entries follow the user's, as in "S-1-5-21-7)(A;;GA;;;BU", so
  // a list that also grants somebody else is not taken for this one.
  if (sid.find_first_of("()") != std::string_view::npos) return std::nullopt;
  return std::string(sid);
}

Result<SecurityDescriptor> SecurityDescriptor::from_sddl(std::string_view sddl, std::string_view what) {
  const auto text = utf8_to_utf16(sddl);
  if (!text) return Error("not valid text: " + std::string(sddl));
  win::PSECURITY_DESCRIPTOR raw = nullptr;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), win::SDDL_REVISION_1, &raw, nullptr)) {
    std::string call = "ConvertStringSecurityDescriptorToSecurityDescriptorW";
    if (!what.empty()) call += "(" + std::string(what) + ")";
    return Error::os(win::GetLastError()).context(call);
  }
  return adopt(raw);
}

// Ownership passes to the result, so the caller must not free sd afterwards. The deleter also runs
// for a null sd, where LocalFree does nothing.
SecurityDescriptor SecurityDescriptor::adopt(void* sd) {
  SecurityDescriptor out;
  out.sd_ = std::shared_ptr<void>(sd, DescriptorFree());
  return out;
}

Result<std::string> SecurityDescriptor::dacl_sddl() const {
  win::LPWSTR raw = nullptr;
  if (!win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd_.get(), win::SDDL_REVISION_1,
                                                                 win::DACL_SECURITY_INFORMATION, &raw, nullptr))
    return Error::os(win::GetLastError()).context("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  // Frees the system's string on each return below, including the failed conversion.
  const std::unique_ptr<void, DescriptorFree> text(raw);
  auto utf8 = utf16_to_utf8(std::u16string_view(raw));
  if (!utf8) return Error("SDDL string was not valid UTF-16");
  return std::move(*utf8);
}

win::ACL* SecurityDescriptor::dacl() const {
  if (!sd_) return nullptr;
  win::SECURITY_DESCRIPTOR_RELATIVE rel;
  // In the self-relative form Dacl is a byte offset from the start of the block, not a pointer,
  // hence the header copy here and the addition below.
  std::memcpy(&rel, sd_.get(), sizeof rel);
  // A missing list and one that is present but null both give nullptr, so callers cannot tell them
  // apart.
  if (!(rel.Control & win::SE_DACL_PRESENT) || !rel.Dacl) return nullptr;
  return reinterpret_cast<win::ACL*>(static_cast<uint8_t*>(sd_.get()) + rel.Dacl);
}

win::SECURITY_ATTRIBUTES SecurityDescriptor::attributes() const {
  // The result holds a plain pointer into the shared block, so some copy of this descriptor must
  // outlive its use.
  return {sizeof(win::SECURITY_ATTRIBUTES), sd_.get(), 0};
}

Result<SecurityDescriptor> convert_access_list(AccessList list, std::string_view user_sid, std::string_view what) {
  return SecurityDescriptor::from_sddl(access_list_sddl(list, user_sid), what);
}

}  // namespace kv::storage
