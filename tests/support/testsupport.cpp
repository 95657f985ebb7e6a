#include "tests/support/testsupport.hpp"
#include "tests/support/build_keys.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/base/log.hpp"
#include "platform/win/process.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_processes.hpp"
#include "kv_test_update_key.hpp"
#include "kv_test_vdd_cert.hpp"

namespace kv::test {

namespace fs = std::filesystem;

void MachineTest::set_env(const std::string& name, const char* value) {
  const char* old = std::getenv(name.c_str());
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
}

void MachineTest::SetUp() {
  // A death test's child runs the test again from its start and ends inside it, never
  // reaching TearDown: its machine goes inside the parent's, which the parent removes.
  // Under TMPDIR when it names a folder (the test runner's scratch folder for the run).
  std::string tmpl = "/tmp/kv-winsim-XXXXXX";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && fs::is_directory(tmp))
    tmpl = std::string(tmp) + "/kv-winsim-XXXXXX";
  if (const char* parent = std::getenv("WINSIM_ROOT");
      parent && !GTEST_FLAG_GET(internal_run_death_test).empty() && fs::is_directory(parent))
    tmpl = std::string(parent) + "/death-test-child-XXXXXX";
  const char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  // Names the test a machine left behind belongs to.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    write_host_file(root_ / "test-name", std::string(info->test_suite_name()) + "." + info->name() + "\n");
  set_env("WINSIM_ROOT", root_.c_str());
  for (const auto& [k, v] : winsim::default_environment()) set_env(k, v.c_str());
  set_env("KELVARA_SERVICE_LOG", nullptr);
  set_env("NO_COLOR", "1");
  winsim::reset_fault_counters();
  auto st = winsim::init_machine();
  ASSERT_TRUE(st.ok()) << st.error().one_line();
}

namespace {

// Ends every process the test's machine created and waits (a little) until they are gone.
void end_machine_processes() {
  const auto killed = winsim::kill_live_machine_processes();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const uint32_t pid : killed) {
    while (winsim::linux_process_start_time(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ended children whose handles were closed are recorded by a background thread: done
  // before the machine is removed, so it never writes into a folder being removed.
  (void)winsim::wait_for_ended_orphans(std::chrono::seconds(5));
}

// A sanitizer report in any child's output fails the test.
void check_child_outputs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(winsim::process_table_dir(), ec)) {
    if (entry.path().extension() != ".out") continue;
    const std::string text = read_host_file(entry.path());
    if (text.find("ERROR: AddressSanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << "a sanitizer reported in " << entry.path() << ":\n" << text;
  }
}

}  // namespace

void MachineTest::TearDown() {
  end_machine_processes();
  check_child_outputs();
  winsim::set_module_file_name_for_tests(std::nullopt);
  log::uninstall_for_tests();
  winsim::reset_fault_counters();
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  saved_env_.clear();
  if (::testing::Test::HasFailure()) return;
  // A process that ended a moment ago may still be writing its last lines into the machine
  // (a loaded machine delays them): removal then meets a folder that is not empty; try again
  // for a while.
  std::error_code ec;
  for (int tries = 0; tries < 20; ++tries) {
    ec.clear();
    fs::remove_all(root_, ec);
    if (!ec && !fs::exists(root_, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

CommandResult run_command(const std::string& shell_command) {
  char out_t[] = "/tmp/kv-cmd-out-XXXXXX";
  char err_t[] = "/tmp/kv-cmd-err-XXXXXX";
  const int out_fd = ::mkstemp(out_t);
  const int err_fd = ::mkstemp(err_t);
  ::close(out_fd);
  ::close(err_fd);
  const std::string full = "(" + shell_command + ") >" + out_t + " 2>" + err_t + " </dev/null";
  const int raw = std::system(full.c_str());
  CommandResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_host_file(out_t);
  r.err = read_host_file(err_t);
  ::unlink(out_t);
  ::unlink(err_t);
  return r;
}

ScratchDir::ScratchDir(const std::string& name) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && fs::is_directory(tmp))
    tmpl = std::string(tmp) + "/" + name + "-XXXXXX";
  if (const char* made = ::mkdtemp(tmpl.data())) path_ = made;
  else ADD_FAILURE() << "could not make a scratch folder " << tmpl << ": " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

fs::path source_dir() { return KV_SOURCE_DIR; }
fs::path binary_dir() { return KV_BINARY_DIR; }

const char* built_file(const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string>* paths = new std::map<std::string, std::string>;
  std::lock_guard lock(mu);
  auto [it, made] = paths->try_emplace(relative);
  if (made) it->second = (binary_dir() / relative).string();
  return it->second.c_str();
}

std::string update_secret_key() {
  const std::string_view relative = KV_TEST_UPDATE_SECRET_KEY;
  return relative.empty() ? std::string() : std::string(built_file(KV_TEST_UPDATE_SECRET_KEY));
}

fs::path vdd_test_certificate() {
  const std::string_view relative = KV_VDD_TEST_CERT;
  return relative.empty() ? fs::path() : fs::path(built_file(KV_VDD_TEST_CERT));
}

std::string read_host_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_host_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void stage(const std::string& text) { std::cout << "stage: " << text << std::endl; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace kv::test
