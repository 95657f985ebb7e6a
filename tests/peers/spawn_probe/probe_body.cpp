/*
 * Writes a JSON snapshot of the current process into the probe folder, then lets a plan file
 * decide how the process ends. run_spawn_probe records first and then polls: read_plan fetches the
 * text and follow turns it into an exit status, a raised signal, or a negative value for another
 * round. write_probe_plan and read_probe_record are the controlling side's ends of the same two
 * files.
 */
#include "tests/peers/spawn_probe/probe_body.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim.hpp"

extern char** environ;

namespace kv::test {

namespace fs = std::filesystem;

namespace {

// A plan that is missing, empty or blank becomes "sleep". The newline that write_probe_plan
// appends has to go, because follow compares whole strings.
std::string read_plan() {
  auto text = winsim::read_machine_file(probe_dir() / "plan").value_or("sleep");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "sleep" : text;
}

nlohmann::json token_record() {
  nlohmann::json t = nlohmann::json::object();
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return t;
  win::OwnedHandle owned(token);
  alignas(8) uint8_t buf[512];
  win::DWORD len = 0;
  if (win::GetTokenInformation(token, win::TokenUser, buf, sizeof buf, &len)) {
    win::TOKEN_USER user;
    // Copies the structure but not the SID it points to, so the conversion runs while buf is still
    // in scope.
    std::memcpy(&user, buf, sizeof user);
    win::LPWSTR sid = nullptr;
    if (win::ConvertSidToStringSidW(user.User.Sid, &sid)) {
      t["sid"] = utf16_to_utf8_lossy(std::u16string_view(sid));
      win::LocalFree(sid);
    }
  }
  win::DWORD session = 0;
  if (win::GetTokenInformation(token, win::TokenSessionId, &session, sizeof session, &len)) t["session"] = session;
  return t;
}

void record_self(const std::string& plan) {
  nlohmann::json r;
  r["plan"] = plan;
  r["pid"] = ::getpid();
  r["ppid"] = ::getppid();
  r["command_line"] = utf16_to_utf8_lossy(std::u16string_view(win::GetCommandLineW()));
  win::WCHAR module[1024];
  const win::DWORD n = win::GetModuleFileNameW(nullptr, module, 1024);
  r["module"] = utf16_to_utf8_lossy(std::u16string_view(module, n));
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" is stored as "A" with the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  r["environment"] = env;
  r["token"] = token_record();
  (void)winsim::replace_machine_file(probe_dir() / (std::to_string(::getpid()) + ".json"), r.dump(2) + "\n");
}

int follow(const std::string& plan) {
  if (plan.rfind("exit ", 0) == 0) return std::atoi(plan.c_str() + 5);
  // Restoring the default action first keeps an installed handler or an ignored signal from
  // letting the process survive.
  if (plan == "segv") {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (plan == "abort") {
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
  }
  return -1;  // sleep
}

}  // namespace

fs::path probe_dir() { return winsim::root() / "probe"; }

void write_probe_plan(const std::string& plan) {
  (void)winsim::replace_machine_file(probe_dir() / "plan", plan + "\n");
}

std::optional<nlohmann::json> read_probe_record(uint32_t pid) {
  const auto text = winsim::read_machine_file(probe_dir() / (std::to_string(pid) + ".json"));
  if (!text) return std::nullopt;
  // Parses without exceptions: text that is not whole JSON gives nullopt, just as a missing file
  // does, so a caller can simply try again.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void record_spawn_probe() { record_self(read_plan()); }

int run_spawn_probe() {
  record_self(read_plan());
  bool recorded_again = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    const std::string plan = read_plan();
    // Without the flag the record would be rewritten every 20 ms. It is never cleared, so setting
    // "record" a second time does nothing.
    if (plan == "record" && !recorded_again) {
      record_self(plan);
      recorded_again = true;
    }
    // Zero is a real status, so "exit 0" ends the loop; a negative number such as "exit -1" reads
    // as sleep.
    if (const int code = follow(plan); code >= 0) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace kv::test
