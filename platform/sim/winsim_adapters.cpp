/*
 * Keeps per-adapter overrides in one JSON object and returns them as a map in which a missing
 * member stays unset. A change reads the whole map, merges one adapter into it and writes
 * everything back, so other adapters keep their settings.
 */
#include "platform/sim/winsim_adapters.hpp"

#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

std::filesystem::path adapters_file() { return root() / "machine" / "adapters.json"; }

std::map<std::string, AdapterSettings> read_adapter_settings() {
  std::map<std::string, AdapterSettings> out;
  const auto text = read_machine_file(adapters_file());
  if (!text) return out;
  // Parsing with exceptions off turns bad text into a discarded value, which is not an object, so
  // a malformed file reads as no settings. Members of the wrong type are ignored one by one.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [name, v] : j.items()) {
    if (!v.is_object()) continue;
    AdapterSettings s;
    if (v.contains("description") && v["description"].is_string()) s.description = v["description"].get<std::string>();
    if (v.contains("wireless") && v["wireless"].is_boolean()) s.wireless = v["wireless"].get<bool>();
    out[name] = s;
  }
  return out;
}

Status set_adapter_settings(const std::string& name, const AdapterSettings& settings) {
  auto all = read_adapter_settings();
  // A new name gets an empty entry here, which is saved even when neither setting is given.
  auto& s = all[name];
  if (settings.description) s.description = settings.description;
  if (settings.wireless) s.wireless = settings.wireless;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [n, v] : all) {
    nlohmann::json e = nlohmann::json::object();
    // Unset members are left out, not written as null or a default, so the next read returns them
    // unset too.
    if (v.description) e["description"] = *v.description;
    if (v.wireless) e["wireless"] = *v.wireless;
    j[n] = e;
  }
  std::error_code ec;
  std::filesystem::create_directories(adapters_file().parent_path(), ec);
  return replace_machine_file(adapters_file(), j.dump(2) + "\n");
}

}  // namespace kv::winsim
