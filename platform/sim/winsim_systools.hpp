// The simulated machine's reg, powercfg and manage-bde (C:\Windows\System32\reg.exe,
// powercfg.exe, manage-bde.exe): stand-ins that answer, as the real tools print it, from
// the state in <root>/machine/systools.json:
//   - the registry: keys (full "HKEY_LOCAL_MACHINE\..." names, compared without case) with
//     their typed values (`winsim reg set KEY NAME TYPE DATA`, `winsim reg delete KEY [NAME]`),
//     read by `reg query KEY /v NAME` and `reg query KEY /s /v NAME`;
//   - powercfg's two device lists (`winsim powercfg wake_armed|wake_programmable [NAME]...`),
//     printed by `powercfg /devicequery wake_armed|wake_programmable`;
//   - the BitLocker state of drive C: (`winsim bitlocker off | on [PROTECTOR]...`), printed
//     in English by `manage-bde -status DRIVE`, which needs an elevated token;
//   - every argument list each stand-in was started with, and its fault modes
//     (`winsim tool fault reg|powercfg|manage-bde hang|non-utf8|flood N|exit CODE|clear`):
//     hang records its arguments, then sleeps (at most 10 minutes); non-utf8 writes the
//     output in Windows-1252; flood N first writes N bytes to standard error; exit CODE
//     prints nothing and exits with CODE.
// init_machine places the three as links to the winsim program, which acts as each when
// started under its name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct RegValue {
  std::string type;  // REG_SZ, REG_DWORD, REG_EXPAND_SZ, ...
  std::string data;  // a REG_DWORD as its decimal or 0x text
};

struct ToolFaults {
  bool hang = false;
  bool non_utf8 = false;
  uint64_t stderr_flood = 0;
  int exit_code = -1;  // -1: none
};

struct SysToolsState {
  // key (as set) -> value name -> value, in the order they were set
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, RegValue>>>> registry;
  std::vector<std::string> wake_armed;
  std::vector<std::string> wake_programmable;
  bool bitlocker_on = false;
  std::vector<std::string> bitlocker_protectors;
  std::map<std::string, std::vector<std::vector<std::string>>> calls;  // tool -> argument lists
  std::map<std::string, ToolFaults> faults;                            // tool -> faults
};

std::filesystem::path systools_file();
SysToolsState read_systools();
Status write_systools(const SysToolsState& state);

// "HKLM\..." and the other short root names in their long form.
std::string long_registry_key(std::string_view key);
Status set_registry_value(const std::string& key, const std::string& name, const RegValue& value);
Status delete_registry_value(const std::string& key, const std::string& name);  // empty name: the key

Status install_systool_stand_ins(const std::filesystem::path& tool);

// Each stand-in's run over its arguments (without the program name); returns its exit code.
int reg_main(const std::vector<std::string>& args);
int powercfg_main(const std::vector<std::string>& args);
int manage_bde_main(const std::vector<std::string>& args);

// `winsim reg|powercfg|bitlocker|tool ...`.
int systools_command(const std::vector<std::string>& args);

}  // namespace kv::winsim
