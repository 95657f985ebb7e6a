// The readiness checklist from its facts, and the BitLocker and policy readers.
#include "host-core/inventory/checklist.hpp"

#include <gtest/gtest.h>

#include "platform/base/utf.hpp"

namespace kv::inventory {
namespace checklist_test {

using P = BitLockerProtector;
using K = BitLockerStatus::Kind;

// Flattens a checklist to one string, in list order: id, "=", state text, then "/" and the fix id
// when there is one, then a space. A single comparison therefore pins the order, ids, states and
// fixes together. The space also follows the last entry, so an expected string must end with one,
// as in "host_service=fix/kelvara.remote_login ".
std::string states(const std::vector<ReadinessCheck>& list) {
  std::string out;
  for (const auto& c : list) out += c.id + "=" + std::string(check_state_text(c.state)) + (c.fix_id.empty() ? "" : "/" + c.fix_id) + " ";
  return out;
}

// The baseline the tests start from before changing the fact they are about. Tailscale is left at
// its default, which yields no Tailscale check, so a list built from these facts has nine entries
// and bitlocker_preboot sits at index 7. The recovery password beside the TPM shows that having
// one does not spoil an "ok".
ReadinessFacts good_facts() {
  ReadinessFacts f;
  f.bitlocker = {K::On, {P::Tpm, P::RecoveryPassword}};
  f.fast_startup = false;
  f.service_start = 2;
  f.wired_link = true;
  f.nic_wake_armed = true;
  f.nic_pm_blocked = false;
  return f;
}

// Compares the whole list for three sets of facts. Default facts do not turn every check to
// "unknown": wired_link and host_service come out as "fix" and fast_startup as "ok".
// power_restore_bios, bios_wol and secure_desktop stay "unknown" in all three rows, since none of
// the facts changed here affects them.
TEST(Checklist, FactsToChecks) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needed to
    // capture a value would not compile here.
    void (*change)(ReadinessFacts&);
    const char* expect;
  } cases[] = {
      {"all good", [](ReadinessFacts&) {},
       "power_restore_bios=unknown wired_link=ok nic_wake_armed=ok nic_pm_blocked=ok fast_startup=ok bios_wol=unknown "
       "host_service=ok bitlocker_preboot=ok secure_desktop=unknown "},
      {"nothing known",
       [](ReadinessFacts& f) { f = ReadinessFacts{}; },
       "power_restore_bios=unknown wired_link=fix nic_wake_armed=unknown nic_pm_blocked=unknown fast_startup=ok "
       "bios_wol=unknown host_service=fix/kelvara.remote_login bitlocker_preboot=unknown secure_desktop=unknown "},
      {"all wrong",
       [](ReadinessFacts& f) {
         f.wired_link = false;
         f.nic_wake_armed = false;
         f.nic_pm_blocked = true;
         f.fast_startup = true;
         f.service_start = 3;
         // A TPM with a PIN makes the PC stop before Windows starts until someone types the PIN,
         // so a remote wake cannot finish and the check asks for a fix.
         f.bitlocker = {K::On, {P::TpmPin}};
       },
       "power_restore_bios=unknown wired_link=fix nic_wake_armed=fix/win.device_manager "
       "nic_pm_blocked=fix/win.device_manager fast_startup=fix/win.power_options bios_wol=unknown "
       "host_service=fix/kelvara.remote_login bitlocker_preboot=fix/win.bitlocker secure_desktop=unknown "},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so one row's changes cannot leak into the next.
    ReadinessFacts f = good_facts();
    c.change(f);
    EXPECT_EQ(states(build_readiness_checklist(f)), c.expect) << c.name;
  }
  // The checks below go by position, using the order pinned above: 0 is power_restore_bios, 1
  // wired_link, 4 fast_startup, 5 bios_wol and 6 host_service. Adding or moving a check means
  // renumbering them.
  const auto list = build_readiness_checklist(good_facts());
  EXPECT_EQ(list[0].stage, 1);
  EXPECT_EQ(list[5].stage, 2);
  EXPECT_EQ(list[6].stage, 3);
  EXPECT_EQ(list[4].detail,
            "Fast startup is off, so a shutdown is a real shutdown and wake-on-LAN can bring this PC back.");
  EXPECT_EQ(list[1].detail, "An Ethernet cable is connected, which is the link a wake-up packet arrives on.");
}

TEST(Checklist, ServiceStartValues) {
  // Of the values tried only 2 passes. A missing value is treated as a fault to fix, not as
  // "unknown", unlike the missing wake facts in the test above.
  for (const auto& [start, state] : std::vector<std::pair<std::optional<uint32_t>, CheckState>>{
           {2u, CheckState::Ok}, {3u, CheckState::Fix}, {4u, CheckState::Fix}, {0u, CheckState::Fix}, {std::nullopt, CheckState::Fix}}) {
    ReadinessFacts f = good_facts();
    f.service_start = start;
    // 99 only labels the row with no start value in a failure message; no row uses it as a real
    // value.
    EXPECT_EQ(build_readiness_checklist(f)[6].state, state) << start.value_or(99);
  }
  // The shape of a registry query's output: a blank line, the key's full path, then the indented
  // values.
  const std::string key = "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KelvaraHostSvc\r\n";
  EXPECT_EQ(parse_service_start(key + "    Start    REG_DWORD    0x2\r\n"), 2u);
  // The hexadecimal prefix must be lower case. A rejected value reads as absent, which the
  // checklist then shows as "fix".
  EXPECT_EQ(parse_service_start(key + "    Start    REG_DWORD    0X2\r\n"), std::nullopt);
  EXPECT_EQ(parse_service_start("    Start    REG_DWORD    0x2\r\n"), std::nullopt);  // no key line
  EXPECT_EQ(parse_service_start(""), std::nullopt);
}

// Tailscale's tenth check over every policy and reading: where it stands and what it says.
TEST(Checklist, TailscaleGrid) {
  using U = UnattendedModePolicy;
  // The policy outranks the reading both ways: reading 0 is "fix" with no policy but "ok" under
  // Always, and reading 1 is "ok" with no policy but "fix" under Never. The policy does not bring
  // the check into being, though: Always with reading 2 still gives none. The two rows that expect
  // a bare "fix" offer no guide.
  const struct {
    TailscaleUnattendedFacts facts;
    const char* expect;  // "" when there is no tenth check
  } cases[] = {
      {{0, U::None, 2}, ""},
      {{0, U::Always, 1}, ""},  // not applicable
      {{1, U::Always, 2}, ""},  // not detected
      {{1, U::Always, 0}, "ok/tailscale.run_unattended_guide"},
      {{1, U::Never, 1}, "fix"},
      {{1, U::UserDecides, 3}, "fix"},
      {{1, U::None, 1}, "ok/tailscale.run_unattended_guide"},
      {{1, U::None, 0}, "fix/tailscale.run_unattended_guide"},
      {{1, U::UserDecides, 5}, "unknown/tailscale.run_unattended_guide"},
  };
  for (const auto& c : cases) {
    ReadinessFacts f = good_facts();
    f.tailscale = c.facts;
    const auto list = build_readiness_checklist(f);
    const std::string label = std::to_string(int(c.facts.applicable)) + "/" + std::to_string(int(c.facts.policy)) + "/" +
                              std::to_string(int(c.facts.reading));
    if (std::string(c.expect).empty()) {
      EXPECT_EQ(list.size(), 9u) << label;
      continue;
    }
    // Stops the test here on a short list, because the lines below index up to 9 and would read
    // past its end.
    ASSERT_EQ(list.size(), 10u) << label;
    EXPECT_EQ(list[6].id, "host_service");
    // The extra check goes in straight after host_service, so the entries before it keep their
    // positions while secure_desktop moves from 8 to 9. Code that finds later checks by index must
    // allow for this.
    EXPECT_EQ(list[7].id, "tailscale_unattended") << label;
    EXPECT_EQ(list[7].stage, 3);
    EXPECT_EQ(list[9].id, "secure_desktop");
    EXPECT_EQ(std::string(check_state_text(list[7].state)) + (list[7].fix_id.empty() ? "" : "/" + list[7].fix_id),
              c.expect)
        << label;
  }
  ReadinessFacts f = good_facts();
  f.tailscale = {1, U::None, 3};
  EXPECT_EQ(build_readiness_checklist(f)[7].detail, "Tailscale is installed but not signed in.");
  // With no policy, reading 1 would be "ok", so the detail has to name the policy as the cause.
  f.tailscale = {1, U::Never, 1};
  EXPECT_EQ(build_readiness_checklist(f)[7].detail, "Your organisation's Tailscale policy turns Run unattended off.");
}

// Values match in any letter case. An unfamiliar word or empty output becomes None, which leaves
// the decision to the reading.
TEST(Checklist, PolicyValues) {
  const std::string key = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Tailscale\r\n";
  using U = UnattendedModePolicy;
  EXPECT_EQ(parse_unattended_mode(key + "    UnattendedMode    REG_SZ    always\r\n"), U::Always);
  EXPECT_EQ(parse_unattended_mode(key + "    UnattendedMode    REG_SZ    NEVER\r\n"), U::Never);
  EXPECT_EQ(parse_unattended_mode(key + "    UnattendedMode    REG_SZ    User-Decides\r\n"), U::UserDecides);
  EXPECT_EQ(parse_unattended_mode(key + "    UnattendedMode    REG_SZ    sometimes\r\n"), U::None);
  EXPECT_EQ(parse_unattended_mode(""), U::None);
}

// Builds manage-bde output for one volume. The status goes in as the complete value, such as
// "Protection On", and the protectors text is appended untouched, so the caller supplies its
// indentation and line endings. The conversion and lock lines are there so that the parser has to
// pick the protection line out from other "Status" labels.
std::string bde(const std::string& status, const std::string& protectors) {
  return "BitLocker Drive Encryption: Configuration Tool version 10.0.22621\r\n\r\nVolume C: [Windows]\r\n"
         "    Conversion Status:    Used Space Only Encrypted\r\n    Protection Status:    " +
         status + "\r\n    Lock Status:          Unlocked\r\n" + protectors;
}

// What manage-bde prints, to the BitLocker state and the check it gives.
TEST(Checklist, ManageBdeOutputs) {
  // Each row goes through both steps, text to status and status to check. The "Password:" line
  // nested under a numerical password adds no protector, while "Password" at the protectors' own
  // indentation does. "None Found" while protection is on becomes Unrecognised, not an empty list,
  // so the check says "unknown" instead of passing. When an unrecognised protector stands beside
  // TPM and PIN, "fix" wins over "unknown". Text without a readable status is Unreadable, never
  // Off.
  const struct {
    const char* name;
    std::string output;
    BitLockerStatus status;
    const char* check;
  } cases[] = {
      {"off", bde("Protection Off", "    Key Protectors:       None Found\r\n"), {K::Off, {}}, "ok"},
      {"off any case", bde("PROTECTION off", ""), {K::Off, {}}, "ok"},
      {"tpm and numerical password",
       bde("Protection On", "    Key Protectors:\r\n        TPM\r\n        Numerical Password:\r\n          ID: {1-2}\r\n"
                            "          Password:\r\n"),
       {K::On, {P::Tpm, P::RecoveryPassword}},
       "ok"},
      {"tpm and pin", bde("Protection On", "    Key Protectors:\r\n        TPM And PIN\r\n"), {K::On, {P::TpmPin}},
       "fix/win.bitlocker"},
      {"tpm pin startup key", bde("Protection On", "    Key Protectors:\r\n        TPM And PIN And Startup Key\r\n"),
       {K::On, {P::TpmPinStartupKey}}, "fix/win.bitlocker"},
      {"none found while on", bde("Protection On", "    Key Protectors:       None Found\r\n"),
       {K::On, {P::Unrecognised}}, "unknown/win.bitlocker"},
      {"unrecognised and tpm pin", bde("Protection On", "    Key Protectors:\r\n        Smart Card\r\n        TPM And PIN\r\n"),
       {K::On, {P::Unrecognised, P::TpmPin}}, "fix/win.bitlocker"},
      {"protector on the section line", bde("Protection On", "    Key Protectors:  TPM\r\n"), {K::On, {P::Tpm}}, "ok"},
      {"external key file line skipped",
       bde("Protection On", "    Key Protectors:\r\n        External Key:\r\n          External Key File Name:\r\n"
                            "        Password\r\n"),
       {K::On, {P::StartupKey, P::Password}}, "fix/win.bitlocker"},
      {"refused", "ERROR: An attempt to access a required resource was denied.\r\n", {K::Unreadable, {}}, "unknown"},
      {"another language", "Schutzstatus:    Der Schutz ist aktiviert\r\n", {K::Unreadable, {}}, "unknown"},
      {"status label without a value is too short", "Protection Status\r\n", {K::Unreadable, {}}, "unknown"},
  };
  for (const auto& c : cases) {
    const auto status = parse_bitlocker_status(c.output);
    EXPECT_EQ(status, c.status) << c.name;
    ReadinessFacts f = good_facts();
    f.bitlocker = status;
    // Index 7 is right only because the baseline facts give no Tailscale check; the id comparison
    // below catches a shift. The element is copied, so it outlives the temporary list.
    const auto check = build_readiness_checklist(f)[7];
    EXPECT_EQ(check.id, "bitlocker_preboot");
    EXPECT_EQ(std::string(check_state_text(check.state)) + (check.fix_id.empty() ? "" : "/" + check.fix_id), c.check)
        << c.name;
  }
}

// The whole name decides, not a word in it: "Numerical Password" is a recovery password but
// "Password" is not, and "TPM And PIN" differs from "TPM". Letter case is ignored, and a name
// outside the known set gives Unrecognised.
TEST(Checklist, ProtectorNames) {
  const std::pair<const char*, P> cases[] = {
      {"TPM", P::Tpm},
      {"TPM And PIN", P::TpmPin},
      {"TPM And Startup Key", P::TpmStartupKey},
      {"tpm and pin and startup key", P::TpmPinStartupKey},
      {"Numerical Password", P::RecoveryPassword},
      {"Recovery Password", P::RecoveryPassword},
      {"External Key", P::StartupKey},
      {"Startup Key", P::StartupKey},
      {"Password", P::Password},
      {"Passphrase", P::Password},
      {"Smart Card", P::Unrecognised},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_bitlocker_protector(name), kind) << name;
}

// A detail of 1,100 bytes of three-byte characters is cut to valid UTF-8 of at most 1,024
// bytes: 341 whole characters (1,023 bytes), never a broken one.
TEST(Checklist, LongDetailCutOnACharacterBoundary) {
  std::string detail;
  while (detail.size() + 3 <= 1100) detail += "\xE2\x82\xAC";  // €
  // The loop stops at 366 characters, 1,098 bytes, because another would make 1,101. These two
  // bytes bring the total to exactly 1,100.
  detail += "ab";
  ASSERT_EQ(detail.size(), 1100u);
  const auto check = new_readiness_check("x", 1, CheckState::Info, detail, "");
  EXPECT_EQ(check.detail.size(), 1023u);
  EXPECT_TRUE(utf8_valid(check.detail));
  // The result is a plain prefix: no ellipsis or other mark is added where the text was cut.
  EXPECT_EQ(check.detail, detail.substr(0, 1023));
  // The limit is inclusive: 1,024 bytes pass whole and 1,025 lose one. With one-byte characters
  // the cut can use the full limit, unlike the 1,023 above.
  EXPECT_EQ(new_readiness_check("x", 1, CheckState::Info, std::string(1024, 'a'), "").detail.size(), 1024u);
  EXPECT_EQ(new_readiness_check("x", 1, CheckState::Info, std::string(1025, 'a'), "").detail.size(), 1024u);
}

}  // namespace checklist_test
}  // namespace kv::inventory
