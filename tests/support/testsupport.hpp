// Test fixtures: a fresh simulated machine per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

// Polls `condition` every 5 ms until it holds or `limit` of real time has passed; true when it
// held. For events of other processes and threads that normally come quickly.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Prints "stage: <text>" on standard output: where a long end-to-end test has got to.
void stage(const std::string& text);

// Gives the test its own machine root (WINSIM_ROOT) with drive C: laid down and the
// machine's default environment set in this process (and so in its children). The
// previous environment comes back when the test ends. When the test ends, every live
// process the machine created is killed, and a sanitizer report ("ERROR: AddressSanitizer"
// or "runtime error:") in any child's <root>/proc/<pid>.out fails the test.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path root_;

  // Sets or (with nullptr) removes a variable for the rest of this test.
  void set_env(const std::string& name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Runs a shell command; returns its exit status and fills stdout / stderr.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult run_command(const std::string& shell_command);

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// <build>/<relative>, for the programs and files of the build that the tests use: their
// names come in relative to the build (kv_test_programs in cmake/kv.cmake), so that a test's
// compiled code is the same in every checkout and the compiler cache serves another's.
const char* built_file(const char* relative);

// A new folder of this test alone under TMPDIR (the run's scratch folder), removed with
// everything in it when the object goes. The build folder is shared by every run of the
// suite, so files a test writes for itself go here, never there.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_host_file(const std::filesystem::path& p);
void write_host_file(const std::filesystem::path& p, const std::string& content);

}  // namespace kv::test
