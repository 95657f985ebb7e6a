// The readiness checklist: what the host knows about itself (service start type, BitLocker,
// Tailscale's run-unattended situation, the network facts of the wake probe) turned into
// the fixed list of checks the desktop app and the viewer show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-core/inventory/host_facts.hpp"

namespace kv::inventory {

inline constexpr size_t kCheckDetailMaxBytes = 1024;

enum class BitLockerProtector : uint8_t {
  Tpm = 0,
  TpmPin = 1,
  TpmStartupKey = 2,
  TpmPinStartupKey = 3,
  StartupKey = 4,
  Password = 5,
  RecoveryPassword = 6,
  Unrecognised = 7,
};

struct BitLockerStatus {
  enum class Kind : uint8_t { Off, On, Unreadable };
  Kind kind = Kind::Unreadable;
  std::vector<BitLockerProtector> protectors;  // non-empty when On
  friend bool operator==(const BitLockerStatus&, const BitLockerStatus&) = default;
};

enum class UnattendedModePolicy : uint8_t { Always = 0, Never = 1, UserDecides = 2, None = 255 };

// Tailscale's run-unattended reading codes.
inline constexpr uint8_t kUnattendedOff = 0, kUnattendedOn = 1, kTailscaleNotDetected = 2, kTailscaleNeedsLogin = 3,
                         kUnattendedUnreadable = 5;

struct TailscaleUnattendedFacts {
  uint8_t applicable = 0;
  UnattendedModePolicy policy = UnattendedModePolicy::None;
  uint8_t reading = kTailscaleNotDetected;
  friend bool operator==(const TailscaleUnattendedFacts&, const TailscaleUnattendedFacts&) = default;
};

struct ReadinessFacts {
  BitLockerStatus bitlocker;
  std::optional<bool> fast_startup;
  std::optional<uint32_t> service_start;
  bool wired_link = false;
  TailscaleUnattendedFacts tailscale;
  std::optional<bool> nic_wake_armed;
  std::optional<bool> nic_pm_blocked;
};

// A check owning copies of its texts, the detail cut to the longest prefix of at most
// 1,024 bytes that does not end inside a UTF-8 character.
ReadinessCheck new_readiness_check(std::string_view id, uint8_t stage, CheckState state, std::string_view detail,
                                   std::string_view fix_id);

// The nine checks, and "tailscale_unattended" right after "host_service" when Tailscale is
// applicable and detected.
std::vector<ReadinessCheck> build_readiness_checklist(const ReadinessFacts& facts);

// The service's Start value from its reg query output.
std::optional<uint32_t> parse_service_start(std::string_view output);
// The BitLocker state from the English text of `manage-bde -status DRIVE`.
BitLockerStatus parse_bitlocker_status(std::string_view output);
BitLockerProtector classify_bitlocker_protector(std::string_view name);
// The Tailscale UnattendedMode policy from its reg query output.
UnattendedModePolicy parse_unattended_mode(std::string_view output);

}  // namespace kv::inventory
