// Whole-program runs on a machine of the test's own: the winsim command, the service's log
// and the process table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

// Gives whole-program tests three views of the simulated machine: the supervisor's log, the
// process table and the records left by probes. The waiting helpers poll against a limit and
// report a timeout through their return value, so callers must check it. Log lines found by
// waiting can be passed on to the field and stamp parsers.
class E2eMachine : public MachineTest {
 protected:
  static CommandResult winsim_cmd(const std::string& args) {
    return run_command(std::string(KV_WINSIM_BIN) + " " + args);
  }
  std::string supervisor_log() { return read_host_file(root_ / "drive_c/ProgramData/Kelvara/supervisor.log"); }
  // Lines of the supervisor log that hold `text`, once there are `count` of them.
  std::vector<std::string> wait_log(const std::string& text, size_t count = 1,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> found;
    // The whole log is read again on each pass, hence the clearing; otherwise old lines would
    // count twice. After a timeout the result may hold fewer than `count` lines.
    do {
      found.clear();
      const std::string log = supervisor_log();
      size_t start = 0;
      // Only text ending in a newline counts, so a half-written last line waits for a later pass.
      for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = log.substr(start, nl - start);
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return found;
  }
  static std::string field(const std::string& line, const std::string& name) {
    // The leading space keeps `pid` from matching inside a longer name. Quoted values keep their
    // quotes, and a missing field gives an empty string.
    const std::regex re(" " + name + "=(\"[^\"]*\"|[^ \n]*)");
    std::smatch m;
    return std::regex_search(line, m, re) ? m[1].str() : std::string();
  }
  // Microseconds since the epoch of a log line's UTC stamp.
  static int64_t stamp_us(const std::string& line) {
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
      return -1;
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm then reads
    // the fields as UTC, whatever the local zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1'000'000 + micros;
  }
  static bool alive(uint32_t pid) {
    const auto state = run_command("ps -o stat= -p " + std::to_string(pid));
    // A zombie still has a ps entry until its parent reaps it, but it has already ended.
    return state.status == 0 && !state.out.empty() && state.out[0] != 'Z';
  }
  static bool gone_within(uint32_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!alive(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Live helpers of the machine now.
  static size_t live_helpers() {
    size_t n = 0;
    for (const auto& row : winsim::process_rows())
      n += winsim::process_row_live(row) && row.command_line.find(" --helper ") != std::string::npos;
    return n;
  }
  static std::optional<nlohmann::json> probe_record(uint32_t pid) {
    // 1500 tries with 20 ms pauses wait about 30 seconds.
    for (int i = 0; i < 1500; ++i) {
      if (auto r = read_probe_record(pid)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

}  // namespace kv::test
