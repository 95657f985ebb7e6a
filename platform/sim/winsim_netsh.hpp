// The simulated machine's netsh (C:\Windows\System32\netsh.exe): the firewall's rule store
// and the `netsh advfirewall firewall add|delete|show rule` commands over it.
//
// init_machine places the stand-in in System32 (a link to the winsim program, which acts
// as netsh when started under the name netsh.exe). The store is
// <root>/machine/firewall.json: the rules in the order they were added, every argument
// list the stand-in was started with, and its fault modes (`winsim firewall fault ...`):
//   hang            the stand-in records its arguments, then sleeps (at most 10 minutes);
//   non-utf8        its output is written in the Windows-1252 code page (characters
//                   outside it become '?'), as netsh does on a machine with that code page;
//   flood N         it first writes N bytes to standard error;
//   exit VERB CODE  the verb (add, delete or show) does nothing and exits with CODE.
// Adding and deleting rules needs an elevated token, as for netsh: otherwise "The requested
// operation requires elevation (Run as administrator)." and exit code 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct FirewallRule {
  std::string name;
  std::string dir;
  std::string action;
  std::string program;
  std::string protocol;
  std::string profile;
  std::string enable;
  std::string edge;
  std::string description;
};

struct NetshFaults {
  bool hang = false;
  bool non_utf8 = false;
  uint64_t stderr_flood = 0;
  std::map<std::string, int> exit_codes;  // verb -> exit code
};

struct FirewallState {
  std::vector<FirewallRule> rules;
  std::vector<std::vector<std::string>> calls;
  NetshFaults faults;
};

std::filesystem::path firewall_file();
FirewallState read_firewall();
Status write_firewall(const FirewallState& state);
// The store as JSON text (`winsim firewall show`).
std::string firewall_json(const FirewallState& state);

// Where the stand-in lies on a fresh machine, and laying it there (a link to `tool`).
inline constexpr const char* kNetshPath = "C:\\Windows\\System32\\netsh.exe";
Status install_netsh_stand_in(const std::filesystem::path& tool);

// The stand-in's whole run over its arguments (without the program name): writes to
// standard output and error and returns the exit code.
int netsh_main(const std::vector<std::string>& args);

// Shared by the System32 stand-ins: UTF-8 text in the Windows-1252 code page (characters
// outside it become '?'), a whole write to a descriptor, and N filler bytes on standard error.
std::string windows_1252_text(const std::string& utf8);
void write_fd_all(int fd, const std::string& text);
void flood_stderr(uint64_t bytes);

}  // namespace kv::winsim
