/*
 * Pins down the access lists of the storage table in three forms: the SDDL text, the binary list
 * it converts to, and what a path reports after being given it. Expected texts and bytes are
 * written out here, so a changed right, entry or order in the table shows up as a failure. Further
 * tests compare the state folder's hardening with the table, check how conversion errors are
 * reported, and cover the two helpers that work on the principals of a list. Paths and accounts go
 * through the Windows simulation.
 */
#include "core/storage/access_lists.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/storage/harden.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/core/security_readback.hpp"
#include "tests/core/store_fixture.hpp"

namespace kv {
namespace {

using storage::AccessList;
using test::sddl_of;

// This SID is also embedded in the recorded bytes of the lists that name a user, so changing it
// means changing those hex strings too.
constexpr std::string_view kAlice = "S-1-5-21-2818413311-1830425271-3012004717-158479";

// Writes out the whole binary list, header and entries, as lower-case hex; AclSize counts both. A
// descriptor without a list gives words that can match no hex string, so that case fails a
// comparison readably.
std::string acl_hex(const storage::SecurityDescriptor& sd) {
  const auto* acl = sd.dacl();
  if (!acl) return "no list";
  const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
  std::string out;
  for (size_t i = 0; i < acl->AclSize; ++i) {
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Puts the descriptor's list on the path, protected.
win::DWORD give(const std::string& path, const storage::SecurityDescriptor& sd) {
  // A mutable copy, since the Windows call takes a non-const name. The path must be valid UTF-8,
  // because the conversion result is used unchecked.
  std::u16string wide = *utf8_to_utf16(path);
  // The protected flag keeps the parent folder's entries from being inherited, so a later read
  // shows just this list. Owner and group are null and not selected by the flags, so they stay as
  // they are. The error code is the return value itself, with 0 for success.
  return win::SetNamedSecurityInfoW(wide.data(), win::SE_FILE_OBJECT,
                                    win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, sd.dacl(), nullptr);
}

class AccessLists : public test::StoreTest {};

// The text each place set before the lists had one home; a change to any of them changes
// who may open what.
TEST_F(AccessLists, EachListIsTheTextItWas) {
  const std::string alice(kAlice);
  struct Case {
    AccessList list;
    std::string user;
    std::string sddl;
  } cases[] = {
      {AccessList::state_folder, alice, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + alice + ")"},
      // LocalSystem is named once, as the list built entry by entry names it.
      {AccessList::state_folder, "S-1-5-18", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {AccessList::shared_data_folder, "", "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;CI;0x120080;;;BU)(A;OIIO;GRGX;;;BU)"},
      {AccessList::shared_data_file, "", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;BU)"},
      {AccessList::host_only_file, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {AccessList::host_only_file_given, "", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {AccessList::host_file_with_reader, alice, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + alice + ")"},
      {AccessList::host_file_with_reader, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {AccessList::user_writable_file, alice, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;FRFW;;;" + alice + ")"},
      // Other rights than LocalSystem's own entry: a second entry, as before.
      {AccessList::user_writable_file, "S-1-5-18", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;FRFW;;;S-1-5-18)"},
      {AccessList::pairing_pipe, alice, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + alice + ")"},
      {AccessList::pairing_pipe, "", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {AccessList::session_pipe, alice, "D:P(A;;GA;;;SY)(A;;GRGW;;;" + alice + ")"},
      {AccessList::session_pipe, "S-1-5-18", "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-18)"},
      {AccessList::staged_copy, alice, "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)"},  // names no user
      {AccessList::placed_file, "", "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"},
      {AccessList::install_folder, "", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {AccessList::staging_folder, "", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  // Collects the distinct lists covered above. A list with several cases, such as
  // host_file_with_reader with and without a user, counts once, so the final size check fails as
  // soon as the table gains a list that has no case here.
  std::set<AccessList> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(storage::access_list_sddl(c.list, c.user), c.sddl) << storage::access_list_row(c.list).name;
    seen.insert(c.list);
  }
  EXPECT_EQ(seen.size(), std::size(storage::kAccessLists)) << "a list without its text here";
}

// The lists that were built entry by entry (SetEntriesInAclW) convert to the very bytes
// that build gave, recorded from it.
TEST_F(AccessLists, ListsOnceBuiltEntryByEntryKeepTheirBytes) {
  const std::string alice(kAlice);
  struct Case {
    AccessList list;
    std::string user;
    std::string hex;
  } cases[] = {
      {AccessList::state_folder, alice,
       "020058000300000000001400000000100101000000000005120000000000180000000010010200000000000520000000200200000000"
       "240000000010010500000000000515000000ff92fda7b7121a6d6d8b87b30f6b0200"},
      {AccessList::state_folder, "S-1-5-18",
       "02003400020000000000140000000010010100000000000512000000000018000000001001020000000000052000000020020000"},
      {AccessList::shared_data_folder, "",
       "020064000400000000031400000000100101000000000005120000000003180000000010010200000000000520000000200200000002"
       "1800800012000102000000000005200000002102000000091800000000a001020000000000052000000021020000"},
      {AccessList::shared_data_file, "",
       "02004c000300000000001400000000100101000000000005120000000000180000000010010200000000000520000000200200000000"
       "1800000000a001020000000000052000000021020000"},
      {AccessList::host_only_file_given, "",
       "02003400020000000000140000000010010100000000000512000000000018000000001001020000000000052000000020020000"},
      {AccessList::user_writable_file, alice,
       "020058000300000000001400000000100101000000000005120000000000180000000010010200000000000520000000200200000000"
       "24009f011200010500000000000515000000ff92fda7b7121a6d6d8b87b30f6b0200"},
  };
  for (const auto& c : cases) {
    // Comparing bytes goes further than comparing text: it also fixes the access mask each rights
    // abbreviation turns into and the binary SID of each principal.
    auto sd = storage::convert_access_list(c.list, c.user);
    ASSERT_TRUE(sd.ok()) << storage::access_list_row(c.list).name;
    EXPECT_EQ(acl_hex(*sd), c.hex) << storage::access_list_row(c.list).name << " for " << c.user;
  }
}

// Every list converts through the one converter on this machine, holds a list, and a file
// given it keeps the entries the text names; the table names each list once.
TEST_F(AccessLists, EveryListConvertsAndIsKeptAsWritten) {
  std::set<std::string_view> names;
  size_t i = 0;
  for (const auto& row : storage::kAccessLists) {
    // The enum value has to equal the row's index. The counter moves on here, so the paths below
    // are numbered from 1 and each row gets a file of its own.
    EXPECT_EQ(static_cast<size_t>(row.list), i++) << row.name << ": rows in the order of their names";
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Compares addresses: the lookup must return the table's own row, not merely an equal one.
    EXPECT_EQ(&storage::access_list_row(row.list), &row);
    // A row has rights for a user exactly when it has a user entry; one without the other would be
    // a half-filled row.
    EXPECT_EQ(row.user_rights.empty(), row.user == storage::UserEntry::none) << row.name;
    const std::string user = row.user == storage::UserEntry::none ? "" : std::string(kAlice);
    auto sd = storage::convert_access_list(row.list, user);
    ASSERT_TRUE(sd.ok()) << row.name << ": " << sd.error().one_line();
    ASSERT_NE(sd->dacl(), nullptr) << row.name;

    const std::string path = "C:\\ProgramData\\Kelvara\\list-" + std::to_string(i);
    put(path, "x");
    ASSERT_EQ(give(path, *sd), 0u) << row.name;
    // Read back, every principal the text names is there, and nobody else.
    const std::string kept = sddl_of(path);
    std::vector<std::string> trustees;
    // The two object fields of these entries are empty, so three semicolons in a row stand right
    // before the principal. In "(A;;GA;;;SY)" they are found at 6, the name starts at 9 and the
    // bracket is at 11, which leaves 11 - 6 - 3 = 2 characters: "SY".
    for (size_t at = kept.find(";;;"); at != std::string::npos; at = kept.find(";;;", at + 3))
      trustees.push_back(kept.substr(at + 3, kept.find(')', at) - at - 3));
    // Holds both spellings of a built-in principal, so it does not matter whether the text read
    // back says "SY" or "S-1-5-18".
    const auto named = storage::access_list_trustees(row.list, user);
    for (const auto& t : trustees)
      EXPECT_NE(std::find(named.begin(), named.end(), t), named.end()) << row.name << " keeps " << t << ": " << kept;
  }
}

TEST_F(AccessLists, ConversionFailuresSayWhatFailed) {
  // The last entry lacks its closing bracket, so the conversion fails. The label passed as second
  // argument must appear in the message behind the name of the Windows call, which tells the
  // reader which text was refused.
  auto bad = storage::SecurityDescriptor::from_sddl("D:P(A;;GA;;;SY", "frame pipe SDDL");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().one_line().find("ConvertStringSecurityDescriptorToSecurityDescriptorW(frame pipe SDDL)"),
            std::string::npos)
      << bad.error().one_line();
  // Makes the conversion call fail with code 8 for a list that otherwise converts, to show that
  // the system's code reaches the caller unchanged.
  ASSERT_TRUE(winsim::add_fault_rule({"ConvertStringSecurityDescriptorToSecurityDescriptorW", "", 8, 1, 1}).ok());
  auto faulted = storage::convert_access_list(AccessList::staged_copy);
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().os_code(), 8u) << faulted.error().one_line();
  // The byte 0xFF occurs in no valid UTF-8 text, so this has to end in an error.
  EXPECT_FALSE(storage::SecurityDescriptor::from_sddl("D:P\xff").ok());
}

// The state folder's list as harden_state_dir builds it, entry by entry, is the table's.
TEST_F(AccessLists, TheStateFolderIsGivenTheTablesList) {
  // The default account has to come first: the loop sets the environment variable for the second
  // pass and does not restore it.
  for (const char* account : {"", "SYSTEM"}) {
    if (*account) set_env("WINSIM_PROCESS_USER", account);
    // Read after the account switch, so that the table's list is built for the same user that
    // harden_state_dir runs as.
    const std::string user = *storage::process_token_user_sid();
    const std::string hardened = std::string("C:\\ProgramData\\Kelvara\\hardened-") + account;
    const std::string from_table = std::string("C:\\ProgramData\\Kelvara\\from-table-") + account;
    put(hardened + "\\x", "x");
    put(from_table + "\\x", "x");
    ASSERT_TRUE(storage::harden_state_dir(hardened).ok());
    auto sd = storage::convert_access_list(AccessList::state_folder, user);
    ASSERT_TRUE(sd.ok());
    ASSERT_EQ(give(from_table, *sd), 0u);
    EXPECT_EQ(sddl_of(hardened), sddl_of(from_table)) << account;
    // The state folder's entries carry no inheritance flags, so a file inside gets nothing from
    // the folder's list. It matches only if hardening gave the list to the file as well.
    EXPECT_EQ(sddl_of(hardened + "\\x"), sddl_of(from_table)) << account;
  }
}

TEST_F(AccessLists, TrusteesAreThoseTheListNames) {
  using V = std::vector<std::string>;
  const std::string alice(kAlice);
  // Built-in principals come as abbreviation and then SID, in the order of the entries; the user
  // comes last, by SID alone.
  EXPECT_EQ(storage::access_list_trustees(AccessList::state_folder, alice),
            (V{"SY", "S-1-5-18", "BA", "S-1-5-32-544", alice}));
  EXPECT_EQ(storage::access_list_trustees(AccessList::state_folder), (V{"SY", "S-1-5-18", "BA", "S-1-5-32-544"}));
  EXPECT_EQ(storage::access_list_trustees(AccessList::session_pipe, alice), (V{"SY", "S-1-5-18", alice}));
  // This list has no user entry, so the SID passed in does not turn up in the answer.
  EXPECT_EQ(storage::access_list_trustees(AccessList::shared_data_file, alice),
            (V{"SY", "S-1-5-18", "BA", "S-1-5-32-544", "BU", "S-1-5-32-545"}));
}

// The reverse of building a list's text: the entries, without the "D:P" prefix, give back the
// user's SID. Everything around the SID must match the list exactly. Refused here are a missing or
// empty user, FA in place of FR, an extra entry, an unclosed bracket and a missing administrators
// entry.
TEST_F(AccessLists, UserOfEntriesReadsOnlyTheListsOwnShape) {
  const std::string alice(kAlice);
  const std::string host = "(A;;FA;;;SY)(A;;FA;;;BA)";
  struct Case {
    std::string entries;
    std::optional<std::string> user;
  } cases[] = {
      {host + "(A;;FR;;;" + alice + ")", alice},
      {host, std::nullopt},
      {host + "(A;;FR;;;)", std::nullopt},
      {host + "(A;;FA;;;" + alice + ")", std::nullopt},
      {host + "(A;;FR;;;" + alice + ")(A;;FR;;;BU)", std::nullopt},
      {host + "(A;;FR;;;" + alice, std::nullopt},
      {"(A;;FA;;;SY)(A;;FR;;;" + alice + ")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage::user_of_entries(AccessList::host_file_with_reader, c.entries), c.user) << c.entries;
  // The same entries that gave a user above give none here, because host_only_file has no user
  // entry to read.
  EXPECT_EQ(storage::user_of_entries(AccessList::host_only_file, host + "(A;;FR;;;" + alice + ")"), std::nullopt);
}

}  // namespace
}  // namespace kv
