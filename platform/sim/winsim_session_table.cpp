/*
 * Keeps the simulated machine's sessions and processes in one JSON file under the root. Reading
 * turns the file into a MachineSessions value, with a built-in starting table as the fallback;
 * writing replaces the file with the whole value. Nothing is cached here between calls, so a
 * change lasts only once the altered value is written back.
 */
#include "platform/sim/winsim_session_table.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

nlohmann::json to_json(const MachineSessions& m) {
  nlohmann::json j;
  // The file holds null for "no console session"; from_json turns it back into kNoConsoleSession.
  j["active_console"] = m.active_console == kNoConsoleSession ? nlohmann::json(nullptr) : nlohmann::json(m.active_console);
  j["sessions"] = nlohmann::json::array();
  for (const auto& s : m.sessions) {
    j["sessions"].push_back({{"id", s.id},
                             {"user", s.user.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.user)},
                             {"desktop", s.desktop},
                             {"connected", s.connected},
                             {"sas_count", s.sas_count}});
  }
  j["processes"] = nlohmann::json::array();
  for (const auto& p : m.processes)
    j["processes"].push_back({{"pid", p.pid}, {"name", p.name}, {"session", p.session}, {"user", p.user}});
  j["next_synthetic_pid"] = m.next_synthetic_pid;
  return j;
}

std::optional<MachineSessions> from_json(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which is tested before any key
  // is read.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  MachineSessions m;
  try {
    const auto& a = j.at("active_console");
    m.active_console = a.is_null() ? kNoConsoleSession : a.get<uint32_t>();
    for (const auto& s : j.at("sessions")) {
      SessionState st;
      st.id = s.at("id").get<uint32_t>();
      st.user = s.at("user").is_null() ? std::string() : s.at("user").get<std::string>();
      st.desktop = s.at("desktop").get<std::string>();
      st.connected = s.at("connected").get<bool>();
      // Optional, unlike the keys above: a session without it loads with a count of 0, while a
      // missing "id" rejects the whole table.
      st.sas_count = s.value("sas_count", uint64_t{0});
      m.sessions.push_back(std::move(st));
    }
    for (const auto& p : j.at("processes")) {
      // A null user throws here, though a session's user may be null.
      m.processes.push_back({p.at("pid").get<uint32_t>(), p.at("name").get<std::string>(),
                             p.at("session").get<uint32_t>(), p.at("user").get<std::string>()});
    }
    m.next_synthetic_pid = j.value("next_synthetic_pid", kFirstSyntheticPid);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return m;
}

}  // namespace

MachineSessions fresh_machine_sessions() {
  MachineSessions m;
  m.active_console = 1;
  m.sessions.push_back({1, std::string(kDefaultUser), std::string(kDefaultDesktop), true, 0});
  m.processes.push_back({m.next_synthetic_pid, "winlogon.exe", 1, std::string(kLocalSystem)});
  // Moves past the pid winlogon.exe just took, so the next process gets a different one.
  m.next_synthetic_pid += 4;
  return m;
}

// The pointer goes into `sessions`, so adding or removing entries can invalidate it; null when no
// session has the id.
const SessionState* MachineSessions::find(uint32_t id) const {
  for (const auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

fs::path sessions_file() { return root() / "machine" / "sessions.json"; }

// A missing file and an unusable one both give the starting table, which is not written to disk
// here.
MachineSessions read_sessions() {
  const auto text = read_machine_file(sessions_file());
  if (!text) return fresh_machine_sessions();
  return from_json(*text).value_or(fresh_machine_sessions());
}

Status write_sessions(const MachineSessions& m) {
  // The directory error is not checked; only the result of replacing the file reaches the caller.
  std::error_code ec;
  fs::create_directories(sessions_file().parent_path(), ec);
  return replace_machine_file(sessions_file(), to_json(m).dump(2) + "\n");
}

}  // namespace kv::winsim
