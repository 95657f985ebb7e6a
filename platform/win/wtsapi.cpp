/*
 * Answers questions about sessions, their users and the running processes from the simulated
 * machine's state, and keeps no state of its own. The queries consult their fault rule first, then
 * check arguments and the caller's rights where these matter, and only then read the machine.
 * Results of variable size go out as a single malloc block that the caller owns and releases
 * through WTSFreeMemory.
 */
#include "platform/win/wtsapi.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"
#include "platform/win/security_internal.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "platform/sim/winsim_sessions.hpp"

namespace kv::win {

namespace {

std::string wts_session_object(DWORD id) { return "session " + std::to_string(id); }

}  // namespace

DWORD WTSGetActiveConsoleSessionId() {
  // Any kind of fault rule counts, not only "fail", and the last error is not set: the returned id
  // is the whole answer.
  if (winsim::fault_effect("WTSGetActiveConsoleSessionId").kind != winsim::FaultKind::none)
    return winsim::kNoConsoleSession;
  return winsim::active_console_session();
}

BOOL WTSQueryUserToken(ULONG session_id, HANDLE* token) {
  if (auto code = winsim::fault("WTSQueryUserToken", wts_session_object(session_id))) {
    SetLastError(*code);
    return FALSE;
  }
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!winsim::is_local_system(winsim::process_user()) || !caller_privilege_enabled("SeTcbPrivilege")) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  // An unknown session and one without a user give the same error here, whereas
  // WTSQuerySessionInformationW reports an unknown session separately.
  const auto s = winsim::session_state(session_id);
  if (!s || s->user.empty()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  // Recorded only once all checks have passed, so a refused call leaves no entry.
  winsim::record_access_call("WTSQueryUserToken", wts_session_object(session_id), TOKEN_ALL_ACCESS);
  *token = insert_handle(AccessToken::make(s->user, session_id, TOKEN_ALL_ACCESS));
  return TRUE;
}

namespace {

// The level-1 record of a session, as WTSSessionInfoEx returns it.
WTSINFOEXW session_info_ex(const winsim::SessionState& s) {
  // Zero-initialized, which the code below relies on for the times, the counters and the
  // terminators of the text fields.
  WTSINFOEXW info{};
  info.Level = 1;
  auto& l1 = info.Data.WTSInfoExLevel1;
  l1.SessionId = s.id;
  l1.SessionState = s.connected ? WTSActive : WTSDisconnected;
  if (s.id == 0)
    l1.SessionFlags = WTS_SESSIONSTATE_UNKNOWN;
  else
    l1.SessionFlags = s.desktop == winsim::kWinlogonDesktop ? WTS_SESSIONSTATE_LOCK : WTS_SESSIONSTATE_UNLOCK;
  // Copies at most capacity - 1 units, so the last one stays zero. UserName holds 21 units, so a
  // 25-unit name is cut to its first 20. Text that does not convert leaves the field empty.
  const auto put = [](WCHAR* field, size_t capacity, const std::string& text) {
    const std::u16string w = utf8_to_utf16(text).value_or(u"");
    std::memcpy(field, w.data(), std::min(w.size(), capacity - 1) * sizeof(WCHAR));
  };
  put(l1.WinStationName, std::size(l1.WinStationName),
      s.id == 0 ? "Services" : (s.connected ? "Console" : ""));
  put(l1.UserName, std::size(l1.UserName), s.user);
  put(l1.DomainName, std::size(l1.DomainName), s.user.empty() ? std::string() : winsim::netbios_computer_name());
  return info;
}

}  // namespace

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session_id, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes) {
  const auto hit = winsim::fault_effect("WTSQuerySessionInformationW", wts_session_object(session_id));
  if (hit.kind == winsim::FaultKind::fail) {
    SetLastError(hit.code);
    return FALSE;
  }
  if (server != WTS_CURRENT_SERVER_HANDLE || !buffer || !bytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto s = winsim::session_state(session_id);
  if (!s) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (info_class == WTSSessionInfoEx) {
    if (hit.kind == winsim::FaultKind::null) {
      *buffer = nullptr;
      *bytes = 0;
      return TRUE;
    }
    const WTSINFOEXW info = session_info_ex(*s);
    // With sizeof info at 232, "short:10" returns 10 bytes and "short:500" the full 232.
    const size_t size = hit.kind == winsim::FaultKind::short_count
                            ? static_cast<size_t>(std::min<uint64_t>(hit.units, sizeof info))
                            : sizeof info;
    // One byte more than asked for, so that a zero-byte answer still has a buffer to free.
    auto* p = static_cast<uint8_t*>(std::malloc(size + 1));
    if (!p) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(p, &info, size);
    *buffer = reinterpret_cast<LPWSTR>(p);
    *bytes = static_cast<DWORD>(size);
    return TRUE;
  }
  std::string text;
  switch (info_class) {
    case WTSUserName: text = s->user; break;
    case WTSDomainName: text = s->user.empty() ? std::string() : winsim::netbios_computer_name(); break;
    default: SetLastError(ERROR_NOT_SUPPORTED); return FALSE;
  }
  const std::u16string w = utf8_to_utf16(text).value_or(u"");
  // The size includes the terminator: "bob" takes (3 + 1) * 2 = 8 bytes, and an empty text still
  // returns 2.
  auto* p = static_cast<WCHAR*>(std::malloc((w.size() + 1) * sizeof(WCHAR)));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
  p[w.size()] = 0;
  *buffer = p;
  *bytes = static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// Matches the malloc calls of the queries. Null is accepted, which covers a successful answer
// without a buffer.
void WTSFreeMemory(LPVOID memory) { std::free(memory); }

BOOL WTSEnumerateProcessesW(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFOW** info, DWORD* count) {
  if (auto code = winsim::fault("WTSEnumerateProcessesW")) {
    SetLastError(*code);
    return FALSE;
  }
  if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || !info || !count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string caller = winsim::process_user();
  const bool sees_all = winsim::is_local_system(caller) || winsim::is_administrator(caller);
  const uint32_t own_session = winsim::process_session();
  struct Entry {
    DWORD session, pid;
    std::u16string name;
    Bytes sid;
  };
  std::vector<Entry> entries;
  size_t tail = 0;
  for (const auto& p : winsim::every_machine_process()) {
    if (!sees_all && p.session != own_session) continue;
    // A SID that cannot be parsed becomes empty bytes; the process is still listed, with a null
    // pUserSid.
    Entry e{p.session, p.pid, utf8_to_utf16(p.name).value_or(u""), parse_sid_string(winsim::account_sid(p.user)).value_or(Bytes{})};
    tail += (e.name.size() + 1) * sizeof(WCHAR) + e.sid.size();
    entries.push_back(std::move(e));
  }
  // One block: the records, then each name and SID they point at.
  const size_t head = entries.size() * sizeof(WTS_PROCESS_INFOW);
  // The extra byte keeps the request above zero when no process is listed, so a null result can
  // only mean that memory ran out.
  auto* block = static_cast<uint8_t*>(std::malloc(head + tail + 1));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // With two processes the records fill bytes 0 to 47 and the texts start at 48. A first name
  // "a.exe" takes 12 bytes, its SID starts at 60, and if that is 12 bytes long the second name
  // starts at 72. This must advance exactly as tail was summed, or the copies would overrun the
  // block.
  uint8_t* at = block + head;
  for (size_t i = 0; i < entries.size(); ++i) {
    WTS_PROCESS_INFOW rec{};
    rec.SessionId = entries[i].session;
    rec.ProcessId = entries[i].pid;
    rec.pProcessName = reinterpret_cast<LPWSTR>(at);
    std::memcpy(at, entries[i].name.c_str(), (entries[i].name.size() + 1) * sizeof(WCHAR));
    at += (entries[i].name.size() + 1) * sizeof(WCHAR);
    rec.pUserSid = entries[i].sid.empty() ? nullptr : at;
    std::memcpy(at, entries[i].sid.data(), entries[i].sid.size());
    at += entries[i].sid.size();
    // The pointers inside each record lead into this same block, so names and SIDs are valid only
    // until it is freed and must not be freed separately.
    std::memcpy(block + i * sizeof(WTS_PROCESS_INFOW), &rec, sizeof rec);
  }
  *info = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
  *count = static_cast<DWORD>(entries.size());
  return TRUE;
}

}  // namespace kv::win
