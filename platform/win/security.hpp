// The Windows security calls the host uses: SIDs, the process token's user, access lists
// built from explicit entries, and a file's protected access list set and read back.
//
// On the simulated machine a path's access list is kept with the file itself (an extended
// attribute, so it follows a rename and goes with a delete) and is applied for real as
// mode bits where Linux can say it: an allow entry for Everyone, Authenticated Users,
// BUILTIN\Users or INTERACTIVE opens the group and other bits for the rights it grants;
// every other principal counts as the owner. Linux owners and POSIX ACLs are not touched
// (the machine's accounts have no Linux counterparts). A path without a list of its own
// holds what its folders pass down (winsim_access.hpp), or else reads as the machine's
// default, inherited list: LocalSystem and Administrators full access, BUILTIN\Users read
// and execute. An object made by the machine's file calls records its creator as owner
// and, where its folders keep a list that passes nothing down to it, its creator's
// default list (winsim_access.hpp). Owners are kept (platform/sim/winsim_owner.hpp): a path
// whose owner was never recorded (laid down outside the machine's file calls) reads as
// owned by the Administrators group; the owner holds READ_CONTROL and WRITE_DAC whatever
// the list says; an owner may be set only by a caller granted WRITE_OWNER, and only to the
// user of the calling thread's token or the Administrators group when that token holds it
// (ERROR_INVALID_OWNER otherwise). Group and system-list requests fail with
// ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/types.hpp"
#include "platform/win/windef.hpp"  // LUID

namespace kv::win {

using ACCESS_MASK = DWORD;
using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;

inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;

// ---- SIDs -----------------------------------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
static_assert(sizeof(SID) == 12);

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

// AllocateAndInitializeSid: a SID of 1 to 8 sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE sub_authority_count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
// FreeSid: nullptr on success.
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
// ConvertSidToStringSidW: "S-1-5-18" and the like, freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);

// ---- access tokens --------------------------------------------------------------------
//
// A token speaks for an account in a session. Its handle carries the access it was opened
// or duplicated with, and every call checks the rights it needs (ERROR_ACCESS_DENIED
// otherwise): GetTokenInformation TOKEN_QUERY, AdjustTokenPrivileges
// TOKEN_ADJUST_PRIVILEGES, DuplicateTokenEx TOKEN_DUPLICATE, SetTokenInformation
// (TokenSessionId) TOKEN_ADJUST_SESSIONID, CreateProcessAsUserW TOKEN_QUERY,
// TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY. The privileges a token holds follow from its
// account (winsim::privilege_held); which are enabled is the token's own state, and for
// this process's own token it is kept for the life of the process (every handle that
// OpenProcessToken gives for it shares it). A new token starts with only
// SeChangeNotifyPrivilege enabled.

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;


enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenPrivileges = 3,
  TokenType = 8,
  TokenSessionId = 12,
  TokenElevation = 20,
};
// TokenElevation's record.
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
static_assert(sizeof(TOKEN_USER) == 16);

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

// The simulated machine's access token (one handle's view of it).
class AccessToken : public KernelObject {
 public:
  struct State;  // shared by every handle to the same token
  AccessToken(std::shared_ptr<State> state, DWORD access);
  // A new primary token for `user` in `session` (WTSQueryUserToken, another process's).
  static std::shared_ptr<AccessToken> make(std::string user, uint32_t session, DWORD access);

  std::string user() const;
  uint32_t session() const;
  bool is_primary() const;
  // Whether it is this process's own token (OpenProcessToken on the current process).
  bool is_own_process() const;
  DWORD access() const { return access_; }
  bool has_access(DWORD rights) const { return (access_ & rights) == rights; }
  // Whether the privilege is held and enabled on this token.
  bool privilege_enabled(std::string_view name) const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  DWORD access_;
};

// Whether this process's own token has the privilege held and enabled.
bool caller_privilege_enabled(std::string_view name);

// OpenProcessToken: the current process (GetCurrentProcess()) or a process handle opened
// with PROCESS_QUERY_INFORMATION (or the limited right); another account's token opens
// only for a LocalSystem caller. Close the handle with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
// GetTokenInformation: TokenUser (a TOKEN_USER followed by the SID it points at),
// TokenPrivileges, TokenType, TokenSessionId (DWORD) and TokenElevation (elevated: a
// LocalSystem token, or this process's own token when it runs elevated). A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and the needed size in *returned.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info,
                         DWORD info_length, DWORD* returned);
// SetTokenInformation: only TokenSessionId (a 4-byte session id); needs the caller's own
// SeTcbPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD otherwise).
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD info_length);
// DuplicateTokenEx: a new token with the same account, session and enabled privileges;
// desired access 0 keeps the source handle's access, MAXIMUM_ALLOWED gives all.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token);
// LookupPrivilegeValueW on the local system (system_name nullptr): the privilege's LUID, or
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid);
// AdjustTokenPrivileges: enables or disables the listed privileges. A privilege the token
// does not hold is left alone and the call still succeeds, with GetLastError() ==
// ERROR_NOT_ALL_ASSIGNED; otherwise the last error is ERROR_SUCCESS.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

// ---- access lists ---------------------------------------------------------------------

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
static_assert(sizeof(ACL) == 8);

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
static_assert(sizeof(ACE_HEADER) == 4);

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;

inline constexpr DWORD NO_INHERITANCE = 0;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1, TRUSTEE_BAD_FORM = 2 };
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // with TRUSTEE_IS_SID: the PSID
};
static_assert(sizeof(TRUSTEE_W) == 32);

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
static_assert(sizeof(EXPLICIT_ACCESS_W) == 48);

// SetEntriesInAclW: a new list (freed with LocalFree) from the old one (may be nullptr)
// and the explicit entries; only SID trustees. Returns a Win32 error number.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* old_acl, ACL** new_acl);
BOOL IsValidAcl(ACL* acl);

// ---- security descriptors on named objects ----------------------------------------------

enum SE_OBJECT_TYPE : int { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// SetNamedSecurityInfoW on a file or folder: with DACL_SECURITY_INFORMATION, replaces its
// access list (generic rights mapped to file rights); PROTECTED_DACL_SECURITY_INFORMATION
// drops every inherited entry; with OWNER_SECURITY_INFORMATION, sets its owner. Like
// Windows it follows a symbolic link at the path to what the link names. Returns a Win32
// error number (2 or 3 for a missing path).
DWORD SetNamedSecurityInfoW(LPWSTR object_name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID owner, PSID group, ACL* dacl, ACL* sacl);
// SetSecurityInfo on an open file or folder (platform/win/fileapi.hpp): the same, on the
// very file the handle holds, whatever became of its name; the handle needs WRITE_DAC for
// the list and WRITE_OWNER for the owner (else ERROR_ACCESS_DENIED). A link opened itself
// keeps no list on this machine: ERROR_NOT_SUPPORTED.
DWORD SetSecurityInfo(File& file, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      ACL* dacl, ACL* sacl);
// GetNamedSecurityInfoW with DACL_SECURITY_INFORMATION and OWNER_SECURITY_INFORMATION: a
// self-relative descriptor (freed with LocalFree) and, in *dacl, its access list, in
// *owner its owner. Like Windows it follows a link at the path.
DWORD GetNamedSecurityInfoW(LPCWSTR object_name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                            PSECURITY_DESCRIPTOR* descriptor);
// GetSecurityInfo on an open file or folder: the same, of the very file the handle holds;
// the handle needs READ_CONTROL (every generic right carries it), else
// ERROR_ACCESS_DENIED. A link opened itself keeps no list on this machine:
// ERROR_NOT_SUPPORTED.
DWORD GetSecurityInfo(File& file, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor);
// ConvertSecurityDescriptorToStringSecurityDescriptorW: the SDDL text (freed with
// LocalFree); *length counts its characters with the terminating zero. A null access list
// reads "D:NO_ACCESS_CONTROL".
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION info,
                                                          LPWSTR* text, ULONG* length);
// ConvertStringSecurityDescriptorToSecurityDescriptorW (SDDL_REVISION_1 only, else
// ERROR_UNKNOWN_REVISION): a self-relative descriptor (freed with LocalFree) holding the
// text's access list: "D:" with the flags P, AI, AR or NO_ACCESS_CONTROL and entries
// "(A|D;inheritance;rights;;;trustee)", the rights as two-letter names (GA, GR, GW, GX,
// FA, FR, FW, FX, RC, SD, WD, WO and the directory-object names) or 0x-hexadecimal, the
// trustee as a two-letter alias (SY, BA, BU, WD, ...) or an S-1-... string. An owner or
// group is checked and not kept; a system list fails with ERROR_NOT_SUPPORTED; a bad SID
// with ERROR_INVALID_SID; any other malformed text with ERROR_INVALID_PARAMETER.
// *size (optional) is the descriptor's length. Fault rules apply to the call's name.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size);

}  // namespace kv::win

namespace kv::winsim {

// One opening of a token or process with the access it asked for, as this process made
// it (OpenProcessToken, DuplicateTokenEx, OpenProcess, WTSQueryUserToken), so tests can
// read the exact masks a caller used.
struct AccessCall {
  std::string call;
  std::string object;  // "self", "pid 1234", "token of SYSTEM", "session 1"
  uint32_t access = 0;
};
// The record keeps the newest openings only.
inline constexpr size_t kAccessCallRecordCap = 1024;
// The newest openings (at most kAccessCallRecordCap), oldest first.
std::vector<AccessCall> access_calls();
void clear_access_calls();
void record_access_call(std::string call, std::string object, uint32_t access);

}  // namespace kv::winsim
