// Reading the simulated machine's JSON state files: a member, or the fallback when it is
// missing or of another type.
#pragma once

#include <nlohmann/json.hpp>

namespace kv::winsim {

template <class T>
T get_or(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace kv::winsim
