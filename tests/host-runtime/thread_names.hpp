// Whether a thread of this process carries a name (/proc/self/task/*/comm, which holds at
// most 15 characters of it).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace kv::test {

inline bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (auto* e = readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && name.rfind(n, 0) == 0 && !n.empty()) found = true;
  }
  closedir(d);
  return found;
}

}  // namespace kv::test
