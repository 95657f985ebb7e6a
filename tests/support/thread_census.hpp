// This process's threads as the OS lists them (/proc/self/task), for tests that show a
// thread is not kept per request.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace kv::test {

// Every thread of the process, or only those whose OS name (the first 15 bytes of the name
// they were given) is `name`'s.
inline size_t count_threads(const std::string& name = {}) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name.substr(0, 15)) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace kv::test
