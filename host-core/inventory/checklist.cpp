/*
 * Turns readings about the PC into an ordered list of readiness checks, each with a state, a
 * sentence for the user and an optional fix id. The parse functions reduce text printed by
 * command-line tools to the enums and optionals that ReadinessFacts holds, and
 * build_readiness_checklist turns those facts into checks. It leaves the BitLocker and Tailscale
 * verdicts to two helpers and writes the others itself. Each check is made by new_readiness_check,
 * which bounds its detail text. No state is kept between calls.
 */
#include "host-core/inventory/checklist.hpp"

#include <algorithm>

#include "host-core/inventory/reg_output.hpp"
#include "platform/base/utf.hpp"

namespace kv::inventory {

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr const char* kGuide = "tailscale.run_unattended_guide";
constexpr const char* kTailscaleUnattendedOk =
    "Tailscale runs unattended — it stays connected when nobody is signed in.";

// The policy is tested before the reading: Always gives Ok and Never gives Fix whatever the
// reading says. With UserDecides or None the reading decides.
ReadinessCheck tailscale_check(const TailscaleUnattendedFacts& t) {
  auto check = [](CheckState s, const char* detail, const char* fix) {
    return new_readiness_check("tailscale_unattended", 3, s, detail, fix);
  };
  if (t.policy == UnattendedModePolicy::Always) return check(CheckState::Ok, kTailscaleUnattendedOk, kGuide);
  if (t.policy == UnattendedModePolicy::Never)
    return check(CheckState::Fix, "Your organisation's Tailscale policy turns Run unattended off.", "");
  switch (t.reading) {
    case kTailscaleNeedsLogin: return check(CheckState::Fix, "Tailscale is installed but not signed in.", "");
    case kUnattendedOn: return check(CheckState::Ok, kTailscaleUnattendedOk, kGuide);
    case kUnattendedOff:
      return check(CheckState::Fix,
                   "Tailscale disconnects when you sign out, so this PC can only be reached through the Kelvara relay "
                   "until someone signs in.",
                   kGuide);
    // Takes kUnattendedUnreadable (5) and codes without a case above, such as 4.
    // build_readiness_checklist does not call this function for kTailscaleNotDetected.
    default: return check(CheckState::Unknown, "Kelvara couldn't read Tailscale's settings on this account.", kGuide);
  }
}

ReadinessCheck bitlocker_check(const BitLockerStatus& b) {
  auto check = [](CheckState s, const char* detail, const char* fix) {
    return new_readiness_check("bitlocker_preboot", 3, s, detail, fix);
  };
  switch (b.kind) {
    case BitLockerStatus::Kind::Off:
      return check(CheckState::Ok,
                   "BitLocker is off on the Windows drive, so nothing asks for a key before Windows starts.", "");
    case BitLockerStatus::Kind::Unreadable:
      return check(CheckState::Unknown,
                   "Kelvara could not read the BitLocker settings from here (that needs administrator rights). The "
                   "host service reports this one when it runs as SYSTEM.",
                   "");
    case BitLockerStatus::Kind::On: break;
  }
  const auto& p = b.protectors;
  // The range rests on the numeric values of BitLockerProtector: 1 to 5 run from TpmPin to
  // Password, while Tpm (0), RecoveryPassword (6) and Unrecognised (7) lie outside, so renumbering
  // the enum changes this test. One blocking protector is enough: {Tpm, TpmPin} gives Fix.
  const bool blocking = std::any_of(p.begin(), p.end(), [](BitLockerProtector x) {
    const auto code = static_cast<uint8_t>(x);
    return code >= 1 && code <= 5;
  });
  if (blocking)
    return check(CheckState::Fix,
                 "BitLocker asks for a PIN, password, or USB key before Windows starts, so this PC cannot finish "
                 "booting on its own. Switch the Windows drive to TPM-only unlock in BitLocker settings.",
                 "win.bitlocker");
  // Runs after the blocking test, so a known blocker outweighs an unrecognised protector:
  // {Unrecognised, Password} gives Fix, while {Tpm, Unrecognised} gives Unknown instead of falling
  // through to Ok.
  if (std::find(p.begin(), p.end(), BitLockerProtector::Unrecognised) != p.end())
    return check(CheckState::Unknown,
                 "BitLocker is on with a protector Kelvara does not recognise, so it cannot tell whether the PC will "
                 "stop for a key before Windows starts.",
                 "win.bitlocker");
  return check(CheckState::Ok,
               "BitLocker unlocks the Windows drive with the TPM, so booting does not stop for a PIN or password.", "");
}

}  // namespace

ReadinessCheck new_readiness_check(std::string_view id, uint8_t stage, CheckState state, std::string_view detail,
                                   std::string_view fix_id) {
  // detail[keep] is the first byte left out, and it is read only when the text is too long. With a
  // two-byte character at offsets 1023 and 1024, keep starts at 1024, finds a continuation byte
  // and steps back to 1023, which drops the whole character.
  size_t keep = std::min(detail.size(), kCheckDetailMaxBytes);
  // Step back over continuation bytes so the cut never falls inside a character.
  if (keep < detail.size())
    while (keep > 0 && (static_cast<unsigned char>(detail[keep]) & 0xC0) == 0x80) --keep;
  return {std::string(id), stage, state, std::string(detail.substr(0, keep)), std::string(fix_id)};
}

// Nine checks are pushed in a fixed order with stages rising from 1 to 3. power_restore_bios,
// bios_wol and secure_desktop use no fact and are always Unknown.
std::vector<ReadinessCheck> build_readiness_checklist(const ReadinessFacts& f) {
  std::vector<ReadinessCheck> list;
  list.push_back(new_readiness_check(
      "power_restore_bios", 1, CheckState::Unknown,
      "Windows cannot read this. In the PC's firmware setup (BIOS/UEFI), set the AC-power-loss behaviour to \"Power "
      "On\" or \"Last State\" so the PC comes back after a power cut.",
      ""));
  list.push_back(f.wired_link
                     ? new_readiness_check("wired_link", 2, CheckState::Ok,
                                           "An Ethernet cable is connected, which is the link a wake-up packet "
                                           "arrives on.",
                                           "")
                     : new_readiness_check("wired_link", 2, CheckState::Fix,
                                           "No Ethernet cable is connected. Wake-on-LAN needs a wired connection — "
                                           "Wi-Fi cannot wake this PC.",
                                           ""));
  // No value gives Unknown, so a failed reading is not shown as an unarmed adapter. The optional
  // must be tested before it is dereferenced.
  if (!f.nic_wake_armed)
    list.push_back(new_readiness_check("nic_wake_armed", 2, CheckState::Unknown,
                                       "Kelvara could not read whether the network adapter is armed to wake this PC.",
                                       ""));
  else if (*f.nic_wake_armed)
    list.push_back(new_readiness_check("nic_wake_armed", 2, CheckState::Ok,
                                       "The network adapter is set to wake this PC when a wake-up packet arrives.",
                                       ""));
  else
    list.push_back(new_readiness_check(
        "nic_wake_armed", 2, CheckState::Fix,
        "The network adapter is not set to wake this PC. In Device Manager, open the adapter's Power Management tab "
        "and allow it to wake the computer with a magic packet.",
        "win.device_manager"));
  // Here true is the bad case, the reverse of nic_wake_armed.
  if (!f.nic_pm_blocked)
    list.push_back(new_readiness_check("nic_pm_blocked", 2, CheckState::Unknown,
                                       "Kelvara could not read the network adapter's power-management setting.", ""));
  else if (*f.nic_pm_blocked)
    list.push_back(new_readiness_check(
        "nic_pm_blocked", 2, CheckState::Fix,
        "The network adapter is blocked from the PC's power management, so it loses power when the PC sleeps and "
        "cannot be woken. In Device Manager, allow the computer to turn off this device to save power.",
        "win.device_manager"));
  else
    list.push_back(new_readiness_check(
        "nic_pm_blocked", 2, CheckState::Ok,
        "The network adapter keeps enough power while the PC sleeps to hear a wake-up packet.", ""));
  list.push_back(f.fast_startup.value_or(false)
                     ? new_readiness_check("fast_startup", 2, CheckState::Fix,
                                           "Fast startup is on. Shutting down leaves the PC in a hybrid state that "
                                           "often ignores wake-on-LAN. Turn off \"Turn on fast startup\" in Power "
                                           "Options.",
                                           "win.power_options")
                     : new_readiness_check("fast_startup", 2, CheckState::Ok,
                                           "Fast startup is off, so a shutdown is a real shutdown and wake-on-LAN "
                                           "can bring this PC back.",
                                           ""));
  list.push_back(new_readiness_check(
      "bios_wol", 2, CheckState::Unknown,
      "Windows cannot read this. In the PC's firmware setup, disable ErP and enable Wake on LAN / Power On By PCIe so "
      "the network card keeps power while the PC is off.",
      ""));
  // 2 is the automatic start type in a Windows service's Start value. An empty optional compares
  // unequal to 2u, so an unread start type takes the Fix branch just as 3 (manual) does.
  list.push_back(f.service_start == 2u
                     ? new_readiness_check("host_service", 3, CheckState::Ok,
                                           "The Kelvara host service starts automatically, so this PC can be reached "
                                           "before anyone signs in.",
                                           "")
                     : new_readiness_check("host_service", 3, CheckState::Fix,
                                           "The Kelvara host service is not set to start automatically, so this PC "
                                           "will not be reachable at the sign-in screen. Turn on remote login in "
                                           "Kelvara's settings.",
                                           "kelvara.remote_login"));
  list.push_back(bitlocker_check(f.bitlocker));
  list.push_back(new_readiness_check(
      "secure_desktop", 3, CheckState::Unknown,
      "Kelvara cannot yet confirm that the Windows sign-in screen can be shown remotely on this PC. On laptops with "
      "switchable graphics it sometimes cannot be captured.",
      ""));
  if (f.tailscale.applicable != 0 && f.tailscale.reading != kTailscaleNotDetected) {
    // Searches by id, so reordering the pushes above does not misplace the check. host_service
    // sits at index 6, so this one lands at 7 and bitlocker_preboot moves to 8. The insert may
    // invalidate the iterator, which must not be used afterwards.
    auto at = std::find_if(list.begin(), list.end(), [](const ReadinessCheck& c) { return c.id == "host_service"; });
    list.insert(at == list.end() ? list.end() : at + 1, tailscale_check(f.tailscale));
  }
  return list;
}

std::optional<uint32_t> parse_service_start(std::string_view output) {
  const auto entries = parse_reg_query_values(output, "Start");
  // front() below needs at least one entry, so output without a Start value leaves here with none.
  if (entries.empty()) return std::nullopt;
  return parse_reg_number(entries.front().value);
}

// Matches substrings of the lowered name, from the most specific combination down. "TPM And PIN"
// stops at TpmPin; if tpm alone were tested first it would become Tpm, and bitlocker_check would
// miss the blocker.
BitLockerProtector classify_bitlocker_protector(std::string_view name) {
  const std::string n = ascii_lower(name);
  const bool tpm = has(n, "tpm"), pin = has(n, "pin"), startup = has(n, "startup key");
  if (tpm && pin && startup) return BitLockerProtector::TpmPinStartupKey;
  if (tpm && pin) return BitLockerProtector::TpmPin;
  if (tpm && startup) return BitLockerProtector::TpmStartupKey;
  if (tpm) return BitLockerProtector::Tpm;
  // Must come before the plain password test, since "numerical password" contains "password". As
  // Password (5) it would count as blocking, which RecoveryPassword (6) does not.
  if (has(n, "numerical password") || has(n, "recovery password")) return BitLockerProtector::RecoveryPassword;
  if (startup || has(n, "external key")) return BitLockerProtector::StartupKey;
  if (has(n, "password") || has(n, "passphrase")) return BitLockerProtector::Password;
  return BitLockerProtector::Unrecognised;
}

BitLockerStatus parse_bitlocker_status(std::string_view output) {
  const auto lines = trimmed_lines(output);
  constexpr std::string_view kStatus = "Protection Status:";
  auto status = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) { return starts_with(l, kStatus); });
  if (status == lines.end()) return {BitLockerStatus::Kind::Unreadable, {}};
  // Only this text, in any letter case, gives Off; other status text goes on as On and is judged
  // by its protectors.
  if (ascii_iequals(trim_white_space(status->substr(kStatus.size())), "protection off"))
    return {BitLockerStatus::Kind::Off, {}};
  BitLockerStatus on{BitLockerStatus::Kind::On, {}};
  // Trims again after dropping colons, so "TPM And PIN :" loses the inner blank too. A line made
  // only of colons adds nothing.
  auto add = [&](std::string_view name) {
    name = trim_white_space(name);
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    name = trim_white_space(name);
    if (!name.empty()) on.protectors.push_back(classify_bitlocker_protector(name));
  };
  // The flag is never cleared: after the header, each line that is not empty or skipped below is
  // taken as a protector name.
  bool section = false;
  constexpr std::string_view kSection = "Key Protectors:";
  for (std::string_view line : lines) {
    if (starts_with(line, kSection)) {
      section = true;
      const std::string_view rest = trim_white_space(line.substr(kSection.size()));
      if (!rest.empty() && !ascii_iequals(rest, "none found")) add(rest);
      continue;
    }
    if (!section || line.empty()) continue;
    // Passed to add, "Password:" would be classed as Password and "External Key File" as
    // StartupKey, and both count as blocking.
    if (starts_with(line, "ID:") || starts_with(line, "Password:") || starts_with(line, "External Key File")) continue;
    add(line);
  }
  // Keeps the rule that On has at least one protector. An empty list would pass both tests in
  // bitlocker_check and come out as Ok; Unrecognised makes it Unknown.
  if (on.protectors.empty()) on.protectors.push_back(BitLockerProtector::Unrecognised);
  return on;
}

UnattendedModePolicy parse_unattended_mode(std::string_view output) {
  const auto entries = parse_reg_query_values(output, "UnattendedMode");
  if (entries.empty()) return UnattendedModePolicy::None;
  // The match is exact after trimming and lowering. Unknown text becomes None, like an absent
  // value, and tailscale_check then goes by the reading.
  const std::string v = ascii_lower(trim_white_space(entries.front().value));
  if (v == "always") return UnattendedModePolicy::Always;
  if (v == "never") return UnattendedModePolicy::Never;
  if (v == "user-decides") return UnattendedModePolicy::UserDecides;
  return UnattendedModePolicy::None;
}

}  // namespace kv::inventory
