// A test that runs copies of the store's child process (tests/core/tools/store_child.cpp)
// at once, each as the account its environment names, and reads what they printed.
#pragma once

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/store_fixture.hpp"

namespace kv::test {

// Runs copies of the store's child process at once (each with its own environment
// prefix and arguments) and gives their outputs, line by line.
class ChildProcessTest : public StoreTest {
 protected:
  struct Child {
    std::string env;  // "WINSIM_PROCESS_USER=bob" and the like
    std::vector<std::string> args;
  };
  std::vector<std::vector<std::string>> run_children(const std::vector<Child>& children) {
    std::string cmd;
    for (size_t i = 0; i < children.size(); ++i) {
      cmd += "env " + children[i].env + " '" + KV_STORE_CHILD_BIN + "'";
      for (const auto& a : children[i].args) cmd += " '" + a + "'";
      cmd += " >'" + out(i).string() + "' 2>'" + (root_ / ("child-" + std::to_string(i) + ".err")).string() + "' & ";
    }
    auto r = run_command(cmd + "wait");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> outputs;
    for (size_t i = 0; i < children.size(); ++i) {
      std::istringstream in(read_host_file(out(i)));
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      outputs.push_back(std::move(lines));
    }
    return outputs;
  }
  // The lines of an output that begin with the prefix.
  static std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  static std::vector<std::string> names_in(const std::string& windows_dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host(windows_dir))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool is_uuid(const std::string& s) {
    static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, re);
  }

 private:
  std::filesystem::path out(size_t i) const { return root_ / ("child-" + std::to_string(i) + ".out"); }
};

}  // namespace kv::test
