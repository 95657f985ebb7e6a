// The simulated machine's sessions file, <root>/machine/sessions.json: which session is
// at the console, the interactive sessions, and the machine's synthetic process rows;
// reading it and writing it whole. The process table reads the synthetic rows from here;
// the session changes (winsim_sessions.hpp) hold the file's lock around a read and a
// write, and end a user's processes at logoff.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace kv::winsim {

// WTSGetActiveConsoleSessionId's answer while no session is at the console.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;
// Synthetic process ids start above PID_MAX_LIMIT (4,194,304) and are multiples of 4.
inline constexpr uint32_t kFirstSyntheticPid = 5'000'000;

inline constexpr std::string_view kDefaultDesktop = "Default";
inline constexpr std::string_view kWinlogonDesktop = "Winlogon";

struct SessionState {
  uint32_t id = 0;
  std::string user;  // empty: nobody is logged on
  std::string desktop = std::string(kDefaultDesktop);
  bool connected = true;
  uint64_t sas_count = 0;  // secure attention sequences sent into the session
};

struct SyntheticProcess {
  uint32_t pid = 0;
  std::string name;  // image base name, as given ("winlogon.exe", "WINLOGON.EXE", ...)
  uint32_t session = 0;
  std::string user;  // "SYSTEM" unless given
};

struct MachineSessions {
  uint32_t active_console = kNoConsoleSession;
  std::vector<SessionState> sessions;  // interactive sessions (1 and above), by id
  std::vector<SyntheticProcess> processes;
  uint32_t next_synthetic_pid = kFirstSyntheticPid;

  const SessionState* find(uint32_t id) const;
};

std::filesystem::path sessions_file();

// The machine's sessions now. A machine without the file reads as a fresh machine's.
MachineSessions read_sessions();

// A fresh machine's sessions: session 1 at the console with the default user logged on,
// and its winlogon.exe.
MachineSessions fresh_machine_sessions();

// Replaces the file whole (the caller holds the sessions lock).
Status write_sessions(const MachineSessions& m);

}  // namespace kv::winsim
