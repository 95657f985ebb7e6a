// Every access list the host sets, on one page: what each guards and its exact SDDL text
// (with the one user's entry where a list takes one), and the one conversion of such a
// text into a security descriptor that frees itself. Who may open what is read here; the
// places that set a list, and the check that judges the identity store's list, name a row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::win {
struct ACL;                  // platform/win/security.hpp
struct SECURITY_ATTRIBUTES;  // platform/win/security.hpp
}  // namespace kv::win

namespace kv::storage {

enum class AccessList {
  state_folder,
  shared_data_folder,
  shared_data_file,
  host_only_file,
  host_only_file_given,
  host_file_with_reader,
  user_writable_file,
  pairing_pipe,
  session_pipe,
  staged_copy,
  placed_file,
  install_folder,
  staging_folder,
};

// Whether a list names one user (by her string SID, in an entry written last).
enum class UserEntry { none, required, optional };

struct AccessListRow {
  AccessList list;
  std::string_view name;
  std::string_view guards;
  std::string_view sddl;         // the text, without the user's entry
  std::string_view user_rights;  // the user's entry is "(A;;<user_rights>;;;<SID>)"
  UserEntry user = UserEntry::none;
};

// SY is LocalSystem, BA the Administrators group, BU the Users group. FA is full access to a
// file, FR its generic read, FW its generic write; GA, GR, GW and GX are the generic rights
// (a file keeps them as the file rights they stand for); 0x1200a9 is read and execute,
// 0x120080 reading a folder's attributes and list and waiting on it. P: protected (nothing
// inherited from the folder above); AI: as a list Windows keeps; OI and CI: passed down to
// files and folders made inside; IO: for those only.
// Users hold only 0x120080 on the shared data folder and the folders below it: none of those
// rights takes part in sharing, so no open of theirs can keep the host from listing, renaming
// or deleting in it (an open that may list or traverse it could, sharing nothing); with the
// traverse check bypassed, as Windows grants every user, they still open the files inside
// that their lists let them read.
inline constexpr AccessListRow kAccessLists[] = {
    {AccessList::state_folder, "state folder",
     "the machine's state folder and each file directly in it (the Noise private key, the agent token, the "
     "roster of paired keys); built entry by entry by harden_state_dir, and the identity store's list may grant "
     "nobody else",
     "D:P(A;;GA;;;SY)(A;;GA;;;BA)", "GA", UserEntry::required},
    {AccessList::shared_data_folder, "shared data folder",
     "the shared data folder (logs, host-status.json) and the machine-wide folder: users read what is made in it "
     "and may neither add, replace nor delete a name nor list it",
     "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;CI;0x120080;;;BU)(A;OIIO;GRGX;;;BU)", "", UserEntry::none},
    {AccessList::shared_data_file, "shared data file", "a file of the shared data folder that users may read",
     "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;BU)", "", UserEntry::none},
    {AccessList::host_only_file, "host-only file", "a file of the shared data folder that only the host opens, as it is made",
     "D:P(A;;FA;;;SY)(A;;FA;;;BA)", "", UserEntry::none},
    {AccessList::host_only_file_given, "host-only file, given later",
     "the same file's list put on it through its handle (one made earlier under another list, or closed to the "
     "host later): the host-only rights written generically",
     "D:P(A;;GA;;;SY)(A;;GA;;;BA)", "", UserEntry::none},
    {AccessList::host_file_with_reader, "host file with one reader",
     "a file of the shared data folder made for the host and one user who may read it",
     "D:P(A;;FA;;;SY)(A;;FA;;;BA)", "FR", UserEntry::optional},
    {AccessList::user_writable_file, "user-writable file",
     "a log the service made for one user's process: she reads and writes its contents and can neither delete "
     "nor rename it nor change its list",
     "D:P(A;;GA;;;SY)(A;;GA;;;BA)", "FRFW", UserEntry::required},
    {AccessList::pairing_pipe, "pairing pipe",
     "the pairing pipe: the host, and the user signed in to the session it serves when there is one",
     "D:P(A;;GA;;;SY)(A;;GA;;;BA)", "GRGW", UserEntry::optional},
    {AccessList::session_pipe, "session pipe",
     "a session's frame, control and file pipes: LocalSystem, and the user logged on to it; no administrator",
     "D:P(A;;GA;;;SY)", "GRGW", UserEntry::required},
    {AccessList::staged_copy, "staged copy", "a copy staged in the install folder until it is put in place",
     "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)", "", UserEntry::none},
    {AccessList::placed_file, "placed file",
     "a staged copy once in place, as Program Files keeps what it holds (users read and run it)",
     "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", "", UserEntry::none},
    {AccessList::install_folder, "install folder",
     "the folder the service runs from, as Windows keeps Program Files, passed down to what is inside",
     "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", "", UserEntry::none},
    {AccessList::staging_folder, "staging folder", "the install folder's staging folder, passed down to what is inside",
     "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "", UserEntry::none},
};

const AccessListRow& access_list_row(AccessList list);

// The list's SDDL text for `user_sid` (a string SID; ignored by a list that names no user,
// and an optional user's entry is left out when it is empty). An entry the list already
// holds for the same principal with the same rights is not written twice.
std::string access_list_sddl(AccessList list, std::string_view user_sid = {});

// The principals the list grants anything, as its text names them, each well-known alias
// followed by its SID ("SY", "S-1-5-18", ...), then the user's SID when given.
std::vector<std::string> access_list_trustees(AccessList list, std::string_view user_sid = {});

// When `entries` (the entries of a list read back, from the first "(") are the list's
// entries for one user: her SID as written there.
std::optional<std::string> user_of_entries(AccessList list, std::string_view entries);

// A self-relative security descriptor, made from SDDL text or given by the system (a list
// read back), freed with LocalFree when the last copy goes.
class SecurityDescriptor {
 public:
  // Converts an SDDL text (revision 1). Fails with "not valid text: <text>", or with the
  // system's error in the context "ConvertStringSecurityDescriptorToSecurityDescriptorW",
  // followed by "(<what>)" when `what` is given.
  static Result<SecurityDescriptor> from_sddl(std::string_view sddl, std::string_view what = {});
  // Takes over one the system allocated (GetSecurityInfo, GetNamedSecurityInfoW); may be none.
  static SecurityDescriptor adopt(void* sd);

  // Its access list as SDDL text (ConvertSecurityDescriptorToStringSecurityDescriptorW with
  // DACL_SECURITY_INFORMATION). Fails with the system's error in the context
  // "ConvertSecurityDescriptorToStringSecurityDescriptorW", or with "SDDL string was not
  // valid UTF-16".
  Result<std::string> dacl_sddl() const;

  void* get() const { return sd_.get(); }
  // The access list inside it; none for a text without one.
  win::ACL* dacl() const;
  // Security attributes that make an object with it (not inherited by child processes).
  win::SECURITY_ATTRIBUTES attributes() const;

 private:
  std::shared_ptr<void> sd_;
};

// The named list converted.
Result<SecurityDescriptor> convert_access_list(AccessList list, std::string_view user_sid = {},
                                               std::string_view what = {});

}  // namespace kv::storage
