// Reading the machine-wide identity store's access list back and judging it before the
// helper serves from it: only LocalSystem, the Administrators group and the user whose
// token runs the helper may be granted anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::string_view kHelperTarget = "kelvara_host_service::helper";

// The principals named when they are found in an allow entry, as (label, trustee text as
// written in SDDL: a two-letter alias or a SID), in this order.
struct TrusteeLabel {
  std::string_view label;
  std::string_view trustee;
};
extern const std::vector<TrusteeLabel> kUnprivilegedTrustees;

// The trustee description of a NULL DACL (no access list: everyone has full access).
inline constexpr std::string_view kNullDaclTrustee = "NULL DACL (everyone)";

// The first allow entry ("A", "OA", "XA", "ZA") of the SDDL text's DACL section whose
// trustee is not one of `allowed` (compared ignoring ASCII case), described as
// "<label> via ACE (<entry>)": the label from kUnprivilegedTrustees, or the trustee text
// itself. A text without a DACL section, or one flagged NO_ACCESS_CONTROL, gives
// kNullDaclTrustee. None when every allow entry names an allowed principal.
std::optional<std::string> find_unallowed_trustee(std::string_view sddl, const std::vector<std::string>& allowed);

// The principals the store's list may grant: those the state folder's list names (SY, BA,
// their SIDs) and the process token's user SID.
Result<std::vector<std::string>> allowed_store_trustees();

struct DaclVerdict {
  enum class Kind { Verified, Unverified, Refused };
  Kind kind = Kind::Unverified;
  std::string sddl;            // Verified: the list read back
  std::optional<Error> error;  // Unverified: why it could not be read; Refused: the refusal
};

// Reads the directory's DACL back (GetNamedSecurityInfoW, rendered as SDDL) and judges it.
// Unreadable: logs "CONTINUING UNVERIFIED" and answers Unverified. A grant to anyone else
// than the allowed principals: logs the refusal and answers Refused.
DaclVerdict verify_identity_store_dacl(std::string_view dir);

}  // namespace kv::service
