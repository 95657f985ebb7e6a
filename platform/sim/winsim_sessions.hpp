// Terminal sessions of the simulated machine: which session is at the console, who is
// logged on in each, its input desktop, whether it is connected, and the machine's
// synthetic processes (winlogon.exe of every interactive session, and rows that tests
// add). The state lives in <root>/machine/sessions.json, replaced whole through a
// temporary file and a rename, under a lock so that concurrent `winsim` commands and
// SendSAS calls do not lose each other's changes. The file, its rows and reading and writing
// it whole: winsim_session_table.hpp.
//
// Session 0 is the services' session: it always exists, has no user, no input desktop and
// no winlogon.exe, and is never the console session. A fresh machine (init_machine) has
// session 1 at the console with the default user logged on and "Default" as its input
// desktop. Every interactive session (1 and above) gets a synthetic winlogon.exe running
// as SYSTEM, with a process id above Linux's largest (so it can never name a real
// process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sim/winsim_session_table.hpp"

namespace kv::winsim {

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
