// Terminal sessions of the simulated machine: which session is at the console, who is
// logged on in each, its input desktop, whether it is connected, and the machine's
// synthetic processes (winlogon.exe of every interactive session, and rows that tests
// add). The state lives in <root>/machine/sessions.json, replaced whole through a
// temporary file and a rename, under a lock so that concurrent `winsim` commands and
// SendSAS calls do not lose each other's changes.
//
// Session 0 is the services' session: it always exists, has no user, no input desktop and
// no winlogon.exe, and is never the console session. A fresh machine (init_machine) has
// session 1 at the console with the default user logged on and "Default" as its input
// desktop. Every interactive session (1 and above) gets a synthetic winlogon.exe running
// as SYSTEM, with a process id above Linux's largest (so it can never name a real
// process).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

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

// Lays down a fresh machine's sessions unless the machine has them (init_machine).
Status ensure_sessions();

// WTSGetActiveConsoleSessionId's view.
uint32_t active_console_session();
// One session: session 0 (no user, "" desktop, not connected) or an interactive one.
std::optional<SessionState> session_state(uint32_t id);

// Changes, as `winsim session ...` makes them. Each fails with a clear text when the
// session is unknown (or, for add, already there) or the user name is not usable.
// A logon (and a session added with its user) makes the user's profile as the first logon
// does (ensure_user_profile); a logoff ends the processes the user still runs in the
// session, as Windows ends them (end_user_processes_at_logoff).
Status add_session(uint32_t id, std::optional<std::string> user);
Status logon_session(uint32_t id, std::string_view user);   // input desktop "Default"
Status logoff_session(uint32_t id);                         // no user, desktop "Winlogon"
Status switch_console_session(std::optional<uint32_t> id);  // none: no console session
Status lock_session(uint32_t id);                           // desktop "Winlogon"
Status unlock_session(uint32_t id);                         // desktop "Default"

// `winsim process add|remove`: a synthetic process row (its new pid), or its removal.
Result<uint32_t> add_synthetic_process(std::string_view name, uint32_t session, std::optional<std::string> user);
Status remove_synthetic_process(uint32_t pid);

// SendSAS(FALSE) from LocalSystem: counts the sequence and makes "Winlogon" the session's
// input desktop.
Status record_secure_attention(uint32_t session);
uint64_t sas_count(uint32_t session);

}  // namespace kv::winsim
