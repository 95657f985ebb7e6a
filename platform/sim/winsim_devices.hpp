// The simulated machine's Plug and Play world: the device nodes (instance id, setup class,
// hardware ids, the driver package bound to them), the driver store (published oemN.inf
// names and the original inf each came from), and the machine's pnputil
// (C:\Windows\System32\pnputil.exe) over them.
//
// Everything lives in <root>/machine/devices.json. The pnputil stand-in is a link to the
// winsim program (which acts as pnputil when started under the name pnputil.exe) and
// knows
//   /add-driver INF [/install]          copies the package into the store (or finds it
//                                       there by its original name) and prints its
//                                       published name;
//   /enum-drivers                       one block per package, blocks apart by an
//                                       empty line, CR LF line ends;
//   /delete-driver OEM.inf [/uninstall] removes it; a package bound to a device node
//                                       needs /uninstall, which unbinds the node.
// Adding and deleting need an elevated token ("Access is denied.", exit 5). Fault modes
// (`winsim pnputil fault ...`):
//   exit VERB CODE   the verb does its work and then exits with CODE (3010: a reboot is
//                    needed, 259: nothing more to do);
//   fail VERB CODE   the verb does nothing, says it failed and exits with CODE.
// VERB is the option without its slash (add-driver, enum-drivers, delete-driver).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct DeviceNode {
  std::string instance_id;  // "ROOT\DISPLAY\0000"
  std::string class_guid;   // "{4d36e968-e325-11ce-bfc1-08002be10318}"
  std::vector<std::string> hardware_ids;
  std::string driver;       // the published name bound to it; empty: no driver
};

struct DriverPackage {
  std::string published;  // "oem3.inf"
  std::string original;   // "KelvaraVdd.inf"
  std::string class_name; // from the inf's Class= line ("Display" when it has none)
  std::string provider;   // from the inf's Provider= line
};

struct PnpFaults {
  std::map<std::string, int> exit_after;  // verb -> exit code once the work is done
  std::map<std::string, int> fail;        // verb -> exit code, nothing done
};

struct PnpState {
  std::vector<DeviceNode> devices;
  std::vector<DriverPackage> store;
  uint32_t next_instance = 0;
  uint32_t next_oem = 0;
  std::vector<std::vector<std::string>> pnputil_calls;
  PnpFaults faults;
};

std::filesystem::path devices_file();
PnpState read_pnp_state();
Status write_pnp_state(const PnpState& state);
std::string pnp_state_json(const PnpState& state);

inline constexpr const char* kPnputilPath = "C:\\Windows\\System32\\pnputil.exe";
Status install_pnputil_stand_in(const std::filesystem::path& tool);

// The stand-in's whole run over its arguments (without the program name).
int pnputil_main(const std::vector<std::string>& args);

}  // namespace kv::winsim
