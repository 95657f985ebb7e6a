/*
 * Every getter here goes through setting(), which keeps one parsed copy of the settings file per
 * process and parses it again only when the file's stamp reports a change. Every setter checks its
 * value first and then goes through write_setting(), which changes one key, replaces the whole
 * file and invalidates the stamp. A value that is missing or unusable reads as its default, so
 * getters have no way to fail.
 */
#include "platform/sim/winsim_machine.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.hpp"
#include "platform/base/utf.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

fs::path machine_settings_file() { return root() / "machine.json"; }

namespace {

// The settings file as this process last read it; re-read when it changed.
struct SettingsCache {
  std::mutex mu;
  FileStamp stamp;
  nlohmann::json settings = nlohmann::json::object();
};

SettingsCache& settings_cache() {
  static SettingsCache* c = new SettingsCache;  // read from threads that outlive main
  return *c;
}

nlohmann::json read_settings(const fs::path& path) {
  // With exceptions turned off, a missing file (parsed as empty text) and broken JSON both give a
  // value that is not an object, and so read as no settings.
  auto j = nlohmann::json::parse(read_machine_file(path).value_or(""), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// One setting as the machine holds it now; null when it is not set.
nlohmann::json setting(const char* key) {
  auto& c = settings_cache();
  std::lock_guard lock(c.mu);
  const std::string path = machine_settings_file().string();
  bool exists = false;
  // The stamp check and the reload share one lock, so no thread can pair a new stamp with old
  // settings.
  if (c.stamp.changed(path, &exists))
    c.settings = exists ? read_settings(path) : nlohmann::json::object();
  auto it = c.settings.find(key);
  // Returned by value, because another thread may replace the cached object once the lock is
  // released.
  return it == c.settings.end() ? nlohmann::json() : *it;
}

// Writes one setting; the other settings stay as they are.
Status write_setting(const std::string& key, nlohmann::json value) {
  const fs::path path = machine_settings_file();
  // Read from the file and not from the cache, so keys that another process has written since are
  // carried over.
  nlohmann::json settings = read_settings(path);
  settings[key] = std::move(value);
  KV_TRY(replace_machine_file(path, settings.dump(2) + "\n"));
  std::lock_guard lock(settings_cache().mu);
  settings_cache().stamp.invalidate();  // this process reads its own write at once
  return ok();
}

}  // namespace

int64_t qpc_frequency() {
  const auto value = setting("qpc_frequency");
  if (!value.is_number_integer()) return kDefaultQpcFrequency;
  const int64_t f = value.get<int64_t>();
  return f >= 1 && f <= kMaxQpcFrequency ? f : kDefaultQpcFrequency;
}

Status set_qpc_frequency(int64_t ticks_per_second) {
  if (ticks_per_second < 1 || ticks_per_second > kMaxQpcFrequency)
    return Error("the performance-counter frequency must lie in 1.." + std::to_string(kMaxQpcFrequency) +
                 " ticks per second, not " + std::to_string(ticks_per_second));
  return write_setting("qpc_frequency", ticks_per_second);
}

std::string computer_name() {
  const auto value = setting("computer_name");
  if (!value.is_string() || value.get<std::string>().empty()) return std::string(kDefaultComputerName);
  return value.get<std::string>();
}

std::string netbios_computer_name() {
  // Upper case (ASCII letters), at most 15 UTF-16 units, never a split character.
  const std::string name = computer_name();
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = utf8_decode(name, i, &cp);
    const size_t width = cp > 0xFFFF ? 2 : 1;
    // A length of 0 must end the loop, since i would not advance. With 14 units taken, a character
    // of width 2 would make 16, so the name ends at 14.
    if (n == 0 || units + width > 15) break;
    for (size_t k = 0; k < n; ++k) {
      const char c = name[i + k];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    units += width;
    i += n;
  }
  return out;
}

Status set_computer_name(std::string_view name) {
  if (name.empty()) return Error("the computer name is empty");
  if (!utf8_valid(name)) return Error("the computer name is not UTF-8");
  // The bytes are taken as unsigned; as signed values, those of multi-byte characters would be
  // negative and fail the check below.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return Error("the computer name holds a control character");
  return write_setting("computer_name", std::string(name));
}

Status ensure_computer_name() {
  if (!setting("computer_name").is_null()) return ok();
  return set_computer_name(kDefaultComputerName);
}

}  // namespace kv::winsim
