// Per-adapter settings of the simulated machine that Linux cannot show: the description
// the driver would report and whether the link is 802.11. They live in
// <root>/machine/adapters.json, keyed by interface name (`winsim adapter set NAME
// [--description TEXT] [--wireless on|off]`); GetAdaptersAddresses reads them. An
// interface without settings keeps its name as description and its Linux link type.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct AdapterSettings {
  std::optional<std::string> description;
  std::optional<bool> wireless;
};

std::filesystem::path adapters_file();
std::map<std::string, AdapterSettings> read_adapter_settings();
// Merges the given settings into those of `name` (an unset member keeps its value).
Status set_adapter_settings(const std::string& name, const AdapterSettings& settings);

}  // namespace kv::winsim
