// winsim: sets the simulated Windows machine's state and fault rules.
//
//   winsim init                      lay down drive C: and the known folders
//   winsim env [--user NAME]         print the machine's environment as shell exports
//   winsim path WINDOWS-PATH         print where a Windows path lies on this machine
//   winsim fault add CALL --code N [--object TEXT] [--first N] [--count N] [--effect E]
//                                    E: fail (the default), null, delay:<ms>, short:<n> or
//                                    hold:<ms>; --code is needed only by fail
//   winsim fault list | clear
//   winsim set qpc-frequency N       QueryPerformanceFrequency's answer (ticks per second)
//   winsim set computer-name NAME    the computer's DNS host name
//   winsim net multicast on|off      allow multicast and broadcast on the machine's own network
//   winsim admin add|remove NAME     put a user into the Administrators group or take it out
//   winsim audio tone HZ AMPLITUDE   what the default render device plays (amplitude 0..1)
//   winsim audio silence on|off      packets flagged silent, holding garbage bytes
//   winsim audio lose-device         invalidates every audio client open on the device
//   winsim audio switch-endpoint [ID|none]
//                                    another default render device (a new id unless given;
//                                    none: no render device)
//   winsim audio mix-format RATE CHANNELS BITS
//   winsim audio qpc-position normal|zero|error
//                                    packets stamped normally, with 0, or flagged
//                                    TIMESTAMP_ERROR
//   winsim aac input-first accept|refuse
//   winsim aac user-data-bytes N     MF_MT_USER_DATA cut to N bytes (0: none; 14: whole)
//   winsim display ...               the display world (adapters, outputs, events); see
//                                    platform/sim/sim_display.hpp and `winsim display`
//   winsim vdd ...                   the virtual display driver (install, remove, plug
//                                    delay, STEER refusal, its call log); see
//                                    platform/sim/winsim_vdd.hpp and `winsim vdd`
//   winsim display-config ...        display paths, clone and extend, the display database;
//                                    see platform/sim/sim_display_config.hpp
//   winsim input log                 every batch SendInput inserted, one JSON object a line
//                                    (see platform/sim/sim_input.hpp)
//   winsim desktop-frame --output NAME --counter N --out F.bgra [--counter N --out F.bgra ...] [--panel]
//                                    an output's synthetic desktop picture of present N
//   winsim session add N [--user U] | logon N U | logoff N | switch N|none | lock N | unlock N
//                                    change the machine's sessions; running services that
//                                    accept session changes are told (console connect and
//                                    disconnect, logon, logoff, lock, unlock)
//   winsim process add NAME --session N [--user U]
//                                    add a synthetic process row (prints its pid)
//   winsim process remove PID        remove a synthetic process row
//   winsim sas count N               print how many secure attention sequences session N got
//   winsim service add NAME --binary PATH
//                                    register a service (the installation's stand-in)
//   winsim service start NAME        start it as LocalSystem in session 0; waits for RUNNING
//   winsim service control NAME stop|shutdown|interrogate|pause|paramchange|preshutdown|sessionchange R
//                                    send a control; prints 0 when the service took it,
//                                    else fails with the error's system message
//   winsim service hang NAME running|stop_pending|off [--ignore-stop]
//                                    a service whose process no longer answers
//   winsim firewall show | add NAME PROGRAM PROTOCOL | fault hang|non-utf8|flood N|exit VERB CODE|clear
//                                    the firewall rules of the machine's netsh stand-in
//   winsim pnputil show | fault exit|fail VERB CODE | fault clear
//                                    the device nodes and driver store of the machine's
//                                    pnputil stand-in
//   winsim reg set KEY NAME TYPE DATA | reg delete KEY [NAME]
//   winsim powercfg wake_armed|wake_programmable [NAME]...
//   winsim bitlocker off | bitlocker on [PROTECTOR]...
//   winsim tool fault reg|powercfg|manage-bde hang|non-utf8|flood N|exit CODE|clear | tool show
//                                    the machine's reg, powercfg and manage-bde stand-ins
//                                    (platform/sim/winsim_systools.hpp)
//   winsim adapter set NAME [--description TEXT] [--wireless on|off]
//                                    what GetAdaptersAddresses reports for an interface
//   winsim scm serve NAME            the SCM's side of one run of a service (started by
//                                    `service start`)
//   winsim drive add X: KIND         add drive X: (KIND: fixed, removable, remote, cdrom or
//                                    ramdisk; what GetDriveTypeW answers)
//   winsim h264 ...                  the H.264 encoder transforms' switches; see
//                                    platform/sim/sim_video_encoders.hpp and `winsim h264`
//   winsim clipboard set-text TEXT [--mark NAME=HEX]...
//                                    place a text as another program would, with extra
//                                    registered formats (e.g. --mark CanUploadToCloudClipboard=00000000)
//   winsim clipboard set-image FILE [--as png|dib|dibv5]
//                                    place a file's bytes as the registered PNG format (or
//                                    as CF_DIB / CF_DIBV5)
//   winsim oplock hold PATH [--user U] [--session N] [--level r|rh|rw|rwh] [--ack never|on-break|close]
//                                    take an oplock on a file as the user and keep it, printing
//                                    "ready ..." once granted (platform/sim/winsim_oplock.hpp)
//   winsim clipboard empty | show | get NAME|ID FILE
//                                    empty it; print it (a JSON line, then one a format);
//                                    write one format's bytes to FILE
//   winsim holds record on|off       record, in every process of the machine, each file call
//                                    another account could hold (platform/sim/winsim_holds.hpp)
//   winsim holds show | holds clear  print each distinct call site, call and path with the
//                                    roles that made it; empty the record
//
// The machine is the one under $WINSIM_ROOT; without it every verb is refused.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/winsim_vdd.hpp"
#include "platform/sim/sim_display_config.hpp"
#include "platform/sim/sim_input.hpp"
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "platform/sim/winsim_drives.hpp"
#include "platform/sim/winsim_holds.hpp"
#include "platform/sim/winsim_net.hpp"
#include "platform/sim/winsim_oplock.hpp"
#include "platform/sim/winsim_devices.hpp"
#include "platform/sim/winsim_netsh.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "platform/sim/winsim_systools.hpp"
#include "platform/sim/winsim_adapters.hpp"
#include "platform/sim/winsim_sessions.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: winsim init | env [--user NAME] | path WINDOWS-PATH |\n"
      "       fault add CALL --code N [--object TEXT] [--first N] [--count N] [--effect fail|null|delay:MS|short:N|hold:MS] |\n"
      "       fault list | fault clear | set qpc-frequency N | set computer-name NAME |\n"
      "       net multicast on|off | admin add|remove NAME |\n"
      "       audio tone HZ AMPLITUDE | audio silence on|off | audio lose-device |\n"
      "       audio switch-endpoint [ID|none] | audio mix-format RATE CHANNELS BITS |\n"
      "       audio qpc-position normal|zero|error | aac input-first accept|refuse |\n"
      "       aac user-data-bytes N |\n"
      "       session add N [--user U] | session logon N U | session logoff N | session switch N|none |\n"
      "       session lock N | session unlock N | process add NAME --session N [--user U] |\n"
      "       process remove PID | sas count N | service add NAME --binary PATH | service start NAME |\n"
      "       service control NAME stop|shutdown|interrogate|pause|paramchange|preshutdown|sessionchange R |\n"
      "       service hang NAME running|stop_pending|off [--ignore-stop] |\n"
      "       firewall show | firewall add NAME PROGRAM PROTOCOL |\n"
      "       firewall fault hang|non-utf8|flood N|exit VERB CODE|clear |\n"
      "       pnputil show | pnputil fault exit|fail VERB CODE | pnputil fault clear |\n"
      "       reg|powercfg|bitlocker|tool ... | adapter set NAME [--description TEXT] [--wireless on|off] |\n"
      "       scm serve NAME | drive add X: fixed|removable|remote|cdrom|ramdisk | input log |\n"
      "       clipboard set-text|set-image|empty|show|get ... |\n"
      "       oplock hold PATH [--user U] [--session N] [--level r|rh|rw|rwh] [--ack never|on-break|close] |\n"
      "       holds record on|off | holds show | holds clear\n",
      stderr);
  return 2;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Every verb changes or reads one machine, named by WINSIM_ROOT: without it the tool
// refuses rather than pick a machine of its own, and names the one `make run` keeps beside
// this build (<build>/winsim-root) when there is one. A relative root was made absolute
// before main, as in every program of the machine (winsim.hpp).
bool machine_named(const std::vector<std::string>& args) {
  if (const char* root = std::getenv("WINSIM_ROOT"); root && *root) return true;
  std::fputs("winsim: WINSIM_ROOT is not set, so no machine was changed: set it to the simulated machine's folder",
             stderr);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (const auto beside = ec ? std::nullopt : kv::winsim::machine_beside_build(self)) {
    std::string line = "WINSIM_ROOT=" + kv::winsim::shell_word(beside->string()) + " " +
                       kv::winsim::shell_word(self.string());
    for (const auto& a : args) line += " " + kv::winsim::shell_word(a);
    std::fprintf(stderr, "; for the machine `make run` keeps beside this build:\n  %s\n", line.c_str());
  } else {
    std::fputs(" (`make run` keeps its machine in <build>/winsim-root)\n", stderr);
  }
  return false;
}

bool parse_u64(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

int fail(const kv::Error& e) {
  std::fprintf(stderr, "winsim: %s\n", e.one_line().c_str());
  return 1;
}

int status(const kv::Status& st) { return st ? 0 : fail(st.error()); }

bool parse_double(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(s.c_str(), &end);
  return errno == 0 && *end == '\0';
}

bool parse_on_off(const std::string& s, bool* out) {
  if (s == "on") *out = true;
  else if (s == "off") *out = false;
  else return false;
  return true;
}

int audio_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  const std::string verb = args.size() >= 2 ? args[1] : "";
  double hz = 0, amplitude = 0;
  bool on = false;
  uint64_t rate = 0, channels = 0, bits = 0;
  if (verb == "tone" && args.size() == 4 && parse_double(args[2], &hz) && parse_double(args[3], &amplitude))
    return status(ws::set_audio_tone(hz, amplitude));
  if (verb == "silence" && args.size() == 3 && parse_on_off(args[2], &on)) return status(ws::set_audio_silence(on));
  if (verb == "lose-device" && args.size() == 2) return status(ws::lose_audio_device());
  if (verb == "switch-endpoint" && args.size() <= 3) {
    std::optional<std::string> id;
    if (args.size() == 3) id = args[2] == "none" ? std::string() : args[2];
    auto r = ws::switch_audio_endpoint(id);
    if (!r) return fail(r.error());
    std::printf("%s\n", r->c_str());
    return 0;
  }
  if (verb == "mix-format" && args.size() == 5 && parse_u64(args[2], &rate) && parse_u64(args[3], &channels) &&
      parse_u64(args[4], &bits) && rate <= UINT32_MAX && channels <= UINT16_MAX && bits <= UINT16_MAX)
    return status(ws::set_audio_mix_format(static_cast<uint32_t>(rate), static_cast<uint16_t>(channels),
                                           static_cast<uint16_t>(bits)));
  if (verb == "qpc-position" && args.size() == 3) {
    auto mode = ws::parse_qpc_position_mode(args[2]);
    if (!mode) return usage();
    return status(ws::set_audio_qpc_position_mode(*mode));
  }
  return usage();
}

int aac_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  uint64_t n = 0;
  if (args.size() == 3 && args[1] == "input-first" && (args[2] == "accept" || args[2] == "refuse"))
    return status(ws::set_aac_refuse_input_first(args[2] == "refuse"));
  if (args.size() == 3 && args[1] == "user-data-bytes" && parse_u64(args[2], &n) && n <= UINT32_MAX)
    return status(ws::set_aac_user_data_bytes(static_cast<uint32_t>(n)));
  return usage();
}

bool parse_u32(const std::string& s, uint32_t* out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10) return false;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The session-change reasons that reach services (console connect and disconnect, logon,
// logoff, lock, unlock).
constexpr uint32_t kConsoleConnect = 1, kConsoleDisconnect = 2, kLogon = 5, kLogoff = 6, kLock = 7, kUnlock = 8;

int session_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  uint32_t id = 0;
  if (args.size() >= 3 && args[1] == "switch") {
    std::optional<uint32_t> target;
    if (args.size() != 3) return usage();
    if (args[2] != "none") {
      if (!parse_u32(args[2], &id)) return usage();
      target = id;
    }
    const uint32_t old = ws::active_console_session();
    if (target && (*target == 0 || !ws::session_state(*target))) return fail(kv::Error("no session " + args[2] + " on this machine"));
    // The session leaving the console says so first; the one arriving once it is there.
    if (old != ws::kNoConsoleSession && old != target) ws::notify_session_change(kConsoleDisconnect, old);
    if (auto st = ws::switch_console_session(target); !st) return fail(st.error());
    if (target && *target != old) ws::notify_session_change(kConsoleConnect, *target);
    return 0;
  }
  if (args.size() < 3 || !parse_u32(args[2], &id)) return usage();
  const std::string& verb = args[1];
  if (verb == "add") {
    std::optional<std::string> user;
    if (args.size() == 5 && args[3] == "--user") user = args[4];
    else if (args.size() != 3) return usage();
    return status(ws::add_session(id, user));
  }
  if (verb == "logon" && args.size() == 4) {
    if (auto st = ws::logon_session(id, args[3]); !st) return fail(st.error());
    ws::notify_session_change(kLogon, id);
    return 0;
  }
  if (args.size() != 3) return usage();
  kv::Status st;
  uint32_t reason = 0;
  if (verb == "logoff") st = ws::logoff_session(id), reason = kLogoff;
  else if (verb == "lock") st = ws::lock_session(id), reason = kLock;
  else if (verb == "unlock") st = ws::unlock_session(id), reason = kUnlock;
  else return usage();
  if (!st) return fail(st.error());
  ws::notify_session_change(reason, id);
  return 0;
}

int process_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  if (args.size() == 3 && args[1] == "remove") {
    uint32_t pid = 0;
    if (!parse_u32(args[2], &pid)) return usage();
    return status(ws::remove_synthetic_process(pid));
  }
  if (args.size() >= 5 && args[1] == "add") {
    uint32_t session = 0;
    std::optional<std::string> user;
    bool have_session = false;
    for (size_t i = 3; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      if (args[i] == "--session" && parse_u32(args[i + 1], &session)) have_session = true;
      else if (args[i] == "--user") user = args[i + 1];
      else return usage();
    }
    if (!have_session) return usage();
    auto pid = ws::add_synthetic_process(args[2], session, user);
    if (!pid) return fail(pid.error());
    std::printf("%u\n", *pid);
    return 0;
  }
  return usage();
}

int service_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  if (args.size() == 5 && args[1] == "add" && args[3] == "--binary") return status(ws::add_service(args[2], args[4]));
  if (args.size() == 3 && args[1] == "start") {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(kv::Error(ec.message()).context("find the winsim binary"));
    return status(ws::start_service(args[2], self));
  }
  if (args.size() >= 4 && args[1] == "control") {
    static const std::pair<const char*, uint32_t> kControls[] = {
        {"stop", 1}, {"pause", 2}, {"interrogate", 4}, {"shutdown", 5}, {"paramchange", 6}, {"preshutdown", 15}};
    uint32_t control = 0, event_type = 0, session = 0;
    if (args[3] == "sessionchange") {
      if (args.size() != 5 || !parse_u32(args[4], &event_type)) return usage();
      control = 14;
      session = ws::active_console_session();
    } else {
      if (args.size() != 4) return usage();
      for (const auto& [n, c] : kControls)
        if (args[3] == n) control = c;
      if (control == 0) return usage();
    }
    auto result = ws::control_service(args[2], control, event_type, session);
    if (!result) return fail(result.error());
    // Any answer but NO_ERROR is the error the control fails with, as Windows' ControlService
    // reports it: 1061 from a service whose start has not registered its handler yet, the
    // handler's own error for a control it refuses.
    if (*result != 0) return fail(kv::Error::os(*result));
    std::printf("%u\n", *result);
    return 0;
  }
  if (args.size() >= 4 && args.size() <= 5 && args[1] == "hang") {
    const bool ignore_stop = args.size() == 5 && args[4] == "--ignore-stop";
    if (args.size() == 5 && !ignore_stop) return usage();
    if (args[3] == "off") return status(ws::hang_service(args[2], std::nullopt, false));
    if (args[3] == "running") return status(ws::hang_service(args[2], 4u, ignore_stop));
    if (args[3] == "stop_pending") return status(ws::hang_service(args[2], 3u, false));
    return usage();
  }
  return usage();
}

// winsim pnputil show | fault exit|fail VERB CODE | fault clear
int pnputil_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  auto s = ws::read_pnp_state();
  if (args.size() == 2 && args[1] == "show") {
    std::printf("%s\n", ws::pnp_state_json(s).c_str());
    return 0;
  }
  uint64_t n = 0;
  if (args.size() == 3 && args[1] == "fault" && args[2] == "clear") s.faults = {};
  else if (args.size() == 5 && args[1] == "fault" && args[2] == "exit" && parse_u64(args[4], &n)) s.faults.exit_after[args[3]] = static_cast<int>(n);
  else if (args.size() == 5 && args[1] == "fault" && args[2] == "fail" && parse_u64(args[4], &n)) s.faults.fail[args[3]] = static_cast<int>(n);
  else return usage();
  return status(ws::write_pnp_state(s));
}

int firewall_command(const std::vector<std::string>& args) {
  namespace ws = kv::winsim;
  auto s = ws::read_firewall();
  if (args.size() == 2 && args[1] == "show") {
    std::printf("%s\n", ws::firewall_json(s).c_str());
    return 0;
  }
  if (args.size() == 5 && args[1] == "add") {
    s.rules.push_back({args[2], "in", "allow", args[3], args[4], "domain,private", "yes", "no", ""});
    return status(ws::write_firewall(s));
  }
  if (args.size() >= 3 && args[1] == "fault") {
    uint64_t n = 0;
    if (args.size() == 3 && args[2] == "clear") s.faults = {};
    else if (args.size() == 3 && args[2] == "hang") s.faults.hang = true;
    else if (args.size() == 3 && args[2] == "non-utf8") s.faults.non_utf8 = true;
    else if (args.size() == 4 && args[2] == "flood" && parse_u64(args[3], &n)) s.faults.stderr_flood = n;
    else if (args.size() == 5 && args[2] == "exit" && parse_u64(args[4], &n) && n <= 255) s.faults.exit_codes[args[3]] = static_cast<int>(n);
    else return usage();
    return status(ws::write_firewall(s));
  }
  return usage();
}

}  // namespace

// A call of one of the machine's tools (netsh, pnputil, ...) ends here once its answer is
// written: its output flushed, its status returned, without the exit handlers. A host runs
// these tools many times in each mode; in a sanitizer build the leak scan at a normal exit
// reads all of this large program's data and costs about a third of each call. The tools'
// code keeps its leak check where tests run it in process.
[[noreturn]] void end_tool_call(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

int main(int argc, char** argv) {
  // The machine's own tool: what it does is never a call of the host's.
  kv::winsim::exempt_process_from_hold_record();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Started as C:\Windows\System32\netsh.exe: the machine's netsh.
  if (argc > 0) {
    std::string self = argv[0];
    self = self.substr(self.find_last_of("\\/") == std::string::npos ? 0 : self.find_last_of("\\/") + 1);
    for (char& c : self) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (self == "netsh.exe" || self == "netsh") end_tool_call(kv::winsim::netsh_main(args));
    if (self == "pnputil.exe" || self == "pnputil") end_tool_call(kv::winsim::pnputil_main(args));
    if (self == "reg.exe" || self == "reg") end_tool_call(kv::winsim::reg_main(args));
    if (self == "powercfg.exe" || self == "powercfg") end_tool_call(kv::winsim::powercfg_main(args));
    if (self == "manage-bde.exe" || self == "manage-bde") end_tool_call(kv::winsim::manage_bde_main(args));
  }
  if (args.empty()) return usage();
  if (!machine_named(args)) return 2;
  const std::string& cmd = args[0];
  if (cmd == "display" || cmd == "desktop-frame") return kv::winsim::display_command(args);
  if (cmd == "vdd") return kv::winsim::vdd_command(args);
  if (cmd == "display-config") return kv::winsim::display_config_command(args);
  if (cmd == "input") return kv::winsim::input_command(args);
  if (cmd == "power") return kv::winsim::power_command(args);
  if (cmd == "h264") return kv::winsim::h264_command(args);
  if (cmd == "clipboard") return kv::winsim::clipboard_command(args);
  if (cmd == "oplock") return kv::winsim::oplock_command(args);
  if (cmd == "holds") return kv::winsim::hold_command(args);
  if (cmd == "init") {
    auto st = kv::winsim::init_machine();
    return st ? 0 : fail(st.error());
  }
  if (cmd == "env") {
    std::string user(kv::winsim::kDefaultUser);
    if (args.size() == 3 && args[1] == "--user") user = args[2];
    else if (args.size() != 1) return usage();
    std::printf("export WINSIM_ROOT=%s\n", shell_quote(kv::winsim::root().string()).c_str());
    for (const auto& [k, v] : kv::winsim::default_environment(user))
      std::printf("export %s=%s\n", k.c_str(), shell_quote(v).c_str());
    return 0;
  }
  if (cmd == "path") {
    if (args.size() != 2) return usage();
    std::printf("%s\n", kv::winsim::host_path(args[1]).c_str());
    return 0;
  }
  if (cmd == "net" && args.size() == 3 && args[1] == "multicast" && (args[2] == "on" || args[2] == "off")) {
    auto st = kv::winsim::set_multicast_allowed_on_machine(args[2] == "on");
    return st ? 0 : fail(st.error());
  }
  if (cmd == "admin" && args.size() == 3 && (args[1] == "add" || args[1] == "remove")) {
    auto st = kv::winsim::set_administrator(args[2], args[1] == "add");
    return st ? 0 : fail(st.error());
  }
  if (cmd == "session") return session_command(args);
  if (cmd == "process") return process_command(args);
  if (cmd == "service") return service_command(args);
  if (cmd == "firewall") return firewall_command(args);
  if (cmd == "pnputil") return pnputil_command(args);
  if (cmd == "reg" || cmd == "powercfg" || cmd == "bitlocker" || cmd == "tool") return kv::winsim::systools_command(args);
  if (cmd == "adapter" && args.size() >= 3 && args[1] == "set") {
    kv::winsim::AdapterSettings set;
    for (size_t i = 3; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      bool on = false;
      if (args[i] == "--description") set.description = args[i + 1];
      else if (args[i] == "--wireless" && parse_on_off(args[i + 1], &on)) set.wireless = on;
      else return usage();
    }
    return status(kv::winsim::set_adapter_settings(args[2], set));
  }
  if (cmd == "sas" && args.size() == 3 && args[1] == "count") {
    uint32_t id = 0;
    if (!parse_u32(args[2], &id)) return usage();
    std::printf("%llu\n", static_cast<unsigned long long>(kv::winsim::sas_count(id)));
    return 0;
  }
  if (cmd == "scm" && args.size() == 3 && args[1] == "serve") return status(kv::winsim::serve_service(args[2]));
  if (cmd == "drive" && args.size() == 4 && args[1] == "add") {
    const std::string& letter = args[2];
    const auto kind = kv::winsim::parse_drive_kind(args[3]);
    if (!kind || letter.size() != 2 || letter[1] != ':') return usage();
    return status(kv::winsim::add_drive(letter[0], *kind));
  }
  if (cmd == "fault") {
    if (args.size() >= 2 && args[1] == "clear") {
      auto st = kv::winsim::clear_fault_rules();
      return st ? 0 : fail(st.error());
    }
    if (args.size() >= 2 && args[1] == "list") {
      std::ifstream in(kv::winsim::fault_file());
      std::string line;
      while (std::getline(in, line)) std::printf("%s\n", line.c_str());
      return 0;
    }
    if (args.size() >= 3 && args[1] == "add") {
      kv::winsim::FaultRule rule;
      rule.call = args[2];
      bool have_code = false;
      for (size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string& k = args[i];
        const std::string& v = args[i + 1];
        uint64_t n = 0;
        if (k == "--object") rule.object = v;
        else if (k == "--code" && parse_u64(v, &n) && n <= 0xFFFFFFFFull) { rule.code = static_cast<uint32_t>(n); have_code = true; }
        else if (k == "--first" && parse_u64(v, &n) && n >= 1) rule.first = n;
        else if (k == "--count" && parse_u64(v, &n)) rule.count = n;
        else if (k == "--effect" && kv::winsim::valid_fault_effect(v)) rule.effect = v;
        else return usage();
      }
      if (!have_code && rule.effect == "fail") return usage();
      auto st = kv::winsim::add_fault_rule(rule);
      return st ? 0 : fail(st.error());
    }
  }
  if (cmd == "audio") return audio_command(args);
  if (cmd == "aac") return aac_command(args);
  if (cmd == "set" && args.size() == 3) {
    uint64_t n = 0;
    kv::Status st;
    if (args[1] == "qpc-frequency") {
      if (!parse_u64(args[2], &n) || n > static_cast<uint64_t>(INT64_MAX)) return usage();
      st = kv::winsim::set_qpc_frequency(static_cast<int64_t>(n));
    } else if (args[1] == "computer-name") {
      st = kv::winsim::set_computer_name(args[2]);
    } else {
      return usage();
    }
    return st ? 0 : fail(st.error());
  }
  return usage();
}
