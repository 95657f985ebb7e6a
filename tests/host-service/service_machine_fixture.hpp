// A machine on which the test process plays the service: LocalSystem in session 0, with
// the spawn probe installed at C:\Program Files\Kelvara Test\spawn probe.exe and named as
// the running image, so every child the service code starts is the probe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

inline constexpr const char* kProbeImage = "C:\\Program Files\\Kelvara Test\\spawn probe.exe";

class ServiceMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    set_env("WINSIM_PROCESS_USER", "SYSTEM");
    set_env("WINSIM_PROCESS_SESSION", "0");
    set_env("KELVARA_SERVICE_LOG", "C:\\ProgramData\\Kelvara\\test-service.log");
    const auto image = winsim::host_path(kProbeImage);
    std::filesystem::create_directories(image.parent_path());
    std::filesystem::create_symlink(KV_SPAWN_PROBE_BIN, image);
    winsim::set_module_file_name_for_tests(std::string(kProbeImage));
    sink_ = std::make_shared<log::MemorySink>();
    log::install(sink_);
  }

  std::vector<std::string> lines() { return sink_->lines(); }
  // The log lines that hold `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  // The probe's record, once it has written it.
  static std::optional<nlohmann::json> probe_record(uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = read_probe_record(pid)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // `ps -o <field>= -p <pid>`, trimmed; empty once the process is gone or a zombie.
  static std::string ps(uint32_t pid, const std::string& field) {
    auto state = run_command("ps -o stat= -p " + std::to_string(pid));
    if (state.status != 0 || state.out.empty() || state.out[0] == 'Z') return "";
    std::string out = run_command("ps -o " + field + "= -p " + std::to_string(pid)).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }
  static bool alive(uint32_t pid) { return !ps(pid, "pid").empty(); }
  static bool gone_within(uint32_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!alive(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The environment a process started with, as /proc shows it.
  static std::map<std::string, std::string> proc_environ(uint32_t pid) {
    const std::string raw = read_host_file("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> vars;
    for (size_t start = 0; start < raw.size();) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      const std::string entry = raw.substr(start, end - start);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
      start = end + 1;
    }
    return vars;
  }

  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace kv::test
