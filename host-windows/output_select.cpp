/*
 * Lists the outputs DXGI reports, labels them for the viewer and decides which one is captured.
 * select_capture_output takes a fresh enumeration, removes the automatically excluded output, lets
 * match_output apply the pin and then the preference text, and stores the origin of the result.
 * The labelling path is separate: label_displays joins one adapter's outputs with the table from
 * resolve_monitor_names, and find_output_index and pick_output_for_capture search the entries it
 * makes. The state kept here between calls serves logging: two rate-limited listing lines and the
 * latch for a missing pin, each behind its own mutex.
 */
#include "host-windows/output_select.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host-windows/display_pick.hpp"
#include "host-windows/win_call.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/com.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/winuser.hpp"

namespace kv::displays {

namespace {

constexpr std::string_view kOutputChoiceTarget = kOutputSelectTarget;

// The enumeration lines (the outputs, the monitor names). Viewer input reaches the
// enumerations (a display list, a pointer event measuring the extent), so the same text
// again goes out at most once a second, with the count held back meanwhile; a text unlike
// the last one written goes out at once.
class ListingLine {
 public:
  void reset() {
    std::lock_guard lock(mu_);
    last_.clear();
    every_ = log::EveryInterval(std::chrono::seconds(1));
  }
  void write(std::string text) {
    std::optional<uint64_t> suppressed;
    {
      std::lock_guard lock(mu_);
      // A changed text starts a fresh interval, so it is admitted at once; the count held back for
      // the former text goes with the old interval.
      if (text != last_) {
        last_ = text;
        every_ = log::EveryInterval(std::chrono::seconds(1));
      }
      suppressed = every_.admit(process_clock());
    }
    // Written after the lock is released, so that slow log output does not hold up another
    // enumerating thread.
    if (suppressed) KV_INFO(kOutputChoiceTarget, text, log::suppressed_since_last(*suppressed));
  }

 private:
  std::mutex mu_;
  std::string last_;
  log::EveryInterval every_{std::chrono::seconds(1)};
};
ListingLine& candidates_line() {
  static ListingLine* line = new ListingLine;  // enumerations may run while the process exits
  return *line;
}
ListingLine& monitor_names_line() {
  static ListingLine* line = new ListingLine;
  return *line;
}

// The pin whose absence was last warned about: every capture (re)open selects again, so
// one outage of a pinned output would otherwise warn once per attempt.
struct MissingPinLatch {
  std::mutex mutex;
  std::string warned;  // empty: no outage being reported
};
MissingPinLatch& missing_pin_latch() {
  static MissingPinLatch latch;
  return latch;
}
// True when this outage of `name` has not been warned about yet.
bool first_warning_for_missing_pin(std::string_view name) {
  MissingPinLatch& latch = missing_pin_latch();
  std::lock_guard lock(latch.mutex);
  // Another missing pin replaces the stored name and is warned about in its turn. The name must
  // not be empty: it would equal the cleared latch and never be reported.
  if (ascii_iequals(latch.warned, name)) return false;
  latch.warned = std::string(name);
  return true;
}
void pin_outage_over() {
  MissingPinLatch& latch = missing_pin_latch();
  std::lock_guard lock(latch.mutex);
  latch.warned.clear();
}

// A fixed-size UTF-16 field up to its first NUL, invalid sequences replaced by U+FFFD.
std::string wide_field(const win::WCHAR* w, size_t max) {
  // A field filled to its last character has no NUL, so max bounds the scan; it is the array's
  // length in characters, not bytes.
  size_t n = 0;
  while (n < max && w[n]) ++n;
  return utf16_to_utf8_lossy(std::u16string_view(w, n));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change. The bytes of multi-byte UTF-8 characters are all 0x80 or above and pass
    // through untouched, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // Text that is not valid UTF-8 is treated like an unset variable, so callers fall back to their
  // default; empty text counts as set.
  if (!v || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

// The result is a view into the table, so the table has to outlive it. With repeated device names
// the first entry wins.
std::optional<std::string_view> monitor_name_for(const MonitorNameTable& names, std::string_view device) {
  for (const auto& [d, m] : names) {
    if (ascii_iequals(d, device)) return std::string_view(m);
  }
  return std::nullopt;
}

// One adapter for the log line. An adapter without outputs leaves no trace in the output list and
// shows up only here, with outputs=0.
struct AdapterSummary {
  std::string name;
  uint32_t index = 0;
  uint32_t outputs = 0;
};

template <class Parts, class Render>
std::string joined(const Parts& parts, Render render) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += render(p);
  }
  return out;
}

}  // namespace

Result<std::vector<OutputInfo>> enumerate_dxgi_outputs() {
  win::ComPtr<win::IDXGIFactory1> factory;
  win::HRESULT hr = win::CreateDXGIFactory1(win::IDXGIFactory1::iid, factory.put_void());
  if (win::FAILED(hr)) return host_windows::call_failed("CreateDXGIFactory1", hr);
  std::vector<OutputInfo> outputs;
  std::vector<AdapterSummary> adapters;
  for (uint32_t a = 0;; ++a) {
    win::ComPtr<win::IDXGIAdapter1> adapter;
    hr = factory->EnumAdapters1(a, adapter.put());
    // DXGI_ERROR_NOT_FOUND is how DXGI marks the end of a list, so it ends the loop; another
    // failure discards what was gathered so far, and callers never get a partial list.
    if (hr == win::DXGI_ERROR_NOT_FOUND) break;
    if (win::FAILED(hr)) return host_windows::call_failed("EnumAdapters1", hr);
    win::DXGI_ADAPTER_DESC1 ad{};
    hr = adapter->GetDesc1(&ad);
    if (win::FAILED(hr)) return host_windows::call_failed("GetDesc1", hr);
    const std::string adapter_name = wide_field(ad.Description, 128);
    // Declared outside the loop because its final value is the number of outputs of this adapter.
    uint32_t o = 0;
    for (;; ++o) {
      win::ComPtr<win::IDXGIOutput> output;
      hr = adapter->EnumOutputs(o, output.put());
      if (hr == win::DXGI_ERROR_NOT_FOUND) break;
      if (win::FAILED(hr)) return host_windows::call_failed("EnumOutputs", hr);
      win::DXGI_OUTPUT_DESC od{};
      hr = output->GetDesc(&od);
      if (win::FAILED(hr)) return host_windows::call_failed("IDXGIOutput::GetDesc", hr);
      const auto& r = od.DesktopCoordinates;
      // Widened to 64 bits so that the subtraction cannot overflow. Left -1920 and right 0 give a
      // width of 1920; a zero or negative extent is stored as 0 rather than wrapping to a huge
      // unsigned number.
      const int64_t w = int64_t(r.right) - r.left;
      const int64_t h = int64_t(r.bottom) - r.top;
      outputs.push_back(OutputInfo{adapter_name, wide_field(od.DeviceName, 32), static_cast<uint32_t>(w < 1 ? 0 : w),
                                   static_cast<uint32_t>(h < 1 ? 0 : h), r.left, r.top, a, o});
    }
    adapters.push_back(AdapterSummary{adapter_name, a, o});
  }
  const std::string listed = joined(outputs, [](const OutputInfo& o) {
    return "a" + std::to_string(o.adapter_index) + "/o" + std::to_string(o.output_index) +
           " adapter=" + o.adapter_description + " monitor=" + o.device_name + " extent=" + std::to_string(o.width) +
           "x" + std::to_string(o.height) + " origin=" + std::to_string(o.left) + "," + std::to_string(o.top);
  });
  const std::string axis = joined(adapters, [](const AdapterSummary& a) {
    return "a" + std::to_string(a.index) + " adapter=" + a.name + " outputs=" + std::to_string(a.outputs);
  });
  candidates_line().write("output-candidates n=" + std::to_string(outputs.size()) +
                          " adapters=" + std::to_string(adapters.size()) + " [" + listed + "] adapter-axis=[" + axis + "]");
  return outputs;
}

MonitorNameTable resolve_monitor_names() {
  MonitorNameTable table;
  std::vector<std::string> unresolved;
  for (win::DWORD d = 0;; ++d) {
    win::DISPLAY_DEVICEW device{};
    // EnumDisplayDevicesW requires cb to hold the structure size before the call.
    device.cb = sizeof device;
    if (!win::EnumDisplayDevicesW(nullptr, d, &device, 0)) break;
    const std::string name = wide_field(device.DeviceName, 32);
    const std::u16string wide_name = utf8_to_utf16(name).value_or(u"");
    win::DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof monitor;
    // With a device name the call lists the monitors on that device instead of the devices, and 0
    // asks for the first. A device without one gets no table entry, only a place in the log with
    // its state flags; make_display_label then falls back to the display number.
    if (!win::EnumDisplayDevicesW(wide_name.c_str(), 0, &monitor, 0)) {
      char flags[16];
      std::snprintf(flags, sizeof flags, "%X", device.StateFlags);
      unresolved.push_back(name + "(flags=0x" + flags + ")");
      continue;
    }
    table.emplace_back(name, wide_field(monitor.DeviceString, 128));
  }
  const std::string resolved = joined(table, [](const auto& p) { return p.first + "=" + p.second; });
  const std::string missing = joined(unresolved, [](const std::string& s) { return s; });
  monitor_names_line().write("monitor-names resolved=[" + resolved + "] unresolved=[" + missing + "]");
  return table;
}

std::optional<uint32_t> display_number(std::string_view device_name) {
  // Upper-cased so that the search ignores case. "\\.\DISPLAY12" gives 12, while
  // "\\.\DISPLAY1\Monitor0" gives none, because what follows the last "DISPLAY" is not digits
  // alone.
  const std::string upper = ascii_upper(device_name);
  const size_t at = upper.rfind("DISPLAY");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(upper).substr(at + 7);
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is at most 0xFFFFFFFF when the next digit is added and the
    // 64-bit arithmetic cannot overflow: 4294967295 passes, 4294967296 gives none.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string make_display_label(std::optional<std::string_view> monitor_name, std::string_view device_name,
                               uint32_t width, uint32_t height) {
  const std::string size = "(" + std::to_string(width) + "x" + std::to_string(height) + ")";
  if (monitor_name) {
    const std::string_view trimmed = trim_white_space(*monitor_name);
    // Windows gives the generic name to many different monitors, so it would not tell them apart.
    // It is passed over like a blank name, and DISPLAY2 at 1920 by 1080 becomes "Display 2
    // (1920x1080)".
    if (!trimmed.empty() && !ascii_iequals(trimmed, kGenericMonitorName)) return std::string(trimmed) + " " + size;
  }
  if (auto n = display_number(device_name)) return "Display " + std::to_string(*n) + " " + size;
  return "Display " + size;
}

std::vector<DisplayEntry> label_displays(std::span<const OutputInfo> outputs, uint32_t adapter_index,
                                         const MonitorNameTable& names) {
  std::vector<DisplayEntry> entries;
  for (const OutputInfo& o : outputs) {
    if (o.adapter_index != adapter_index) continue;
    // Windows puts the primary monitor at the origin of the virtual desktop, so the position 0,0
    // identifies it without another query.
    entries.push_back(DisplayEntry{o.device_name, make_display_label(monitor_name_for(names, o.device_name),
                                                                     o.device_name, o.width, o.height),
                                   o.width, o.height, o.left, o.top, o.adapter_index, o.output_index,
                                   o.left == 0 && o.top == 0});
  }
  // Every duplicate is decided on the labels as first built.
  std::vector<bool> duplicate(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = 0; j < entries.size(); ++j) {
      if (i != j && entries[i].label == entries[j].label) duplicate[i] = true;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!duplicate[i]) continue;
    // Two entries labelled "A (1920x1080)" on DISPLAY1 and DISPLAY2 become "A (1920x1080) #1" and
    // "A (1920x1080) #2". Had the first been renamed while still comparing, the second would no
    // longer have found its twin. A device name without a number leaves the label as it is.
    if (auto n = display_number(entries[i].device_name)) entries[i].label += " #" + std::to_string(*n);
  }
  return entries;
}

// Keeps the order of the entries, so a position in the result is also an index into them.
std::vector<std::pair<std::string, bool>> list_output_names(std::span<const DisplayEntry> entries) {
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& e : entries) names.emplace_back(e.label, e.is_primary);
  return names;
}

size_t find_output_index(std::span<const DisplayEntry> entries,
                         std::optional<std::pair<uint32_t, uint32_t>> adapter_output,
                         std::optional<std::string_view> device_name) {
  // A pair that matches nothing does not end the search: the device name still gets its turn, then
  // the primary entry.
  if (adapter_output) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].adapter_index == adapter_output->first && entries[i].output_index == adapter_output->second) {
        return i;
      }
    }
  }
  if (device_name) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (ascii_iequals(entries[i].device_name, *device_name)) return i;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_primary) return i;
  }
  // Also the answer for an empty list, so a caller has to rule that out before indexing with it.
  return 0;
}

// The kept outputs retain their adapter and output indices; these still refer to the DXGI
// enumeration and are not positions in the new list.
std::vector<OutputInfo> outputs_except(std::span<const OutputInfo> outputs, uint32_t adapter_index) {
  std::vector<OutputInfo> out;
  for (const auto& o : outputs) {
    if (o.adapter_index != adapter_index) out.push_back(o);
  }
  return out;
}

std::optional<OutputSelection> match_output(std::span<const OutputInfo> outputs, std::string_view preference,
                                            std::optional<std::string_view> pinned) {
  if (pinned) {
    const std::string_view name = trim_white_space(*pinned);
    // A pin of nothing but white space counts as no pin.
    if (!name.empty()) {
      for (const auto& o : outputs) {
        if (ascii_iequals(o.device_name, name)) {
          // Seeing the pinned output again closes the outage, so its next disappearance is warned
          // about anew.
          pin_outage_over();
          return OutputSelection{o.adapter_index, o.output_index, o.width, o.height, false};
        }
      }
      // Only the warning is limited to once per outage; the fallback to the default choice happens
      // on every call.
      if (first_warning_for_missing_pin(name)) {
        KV_WARN(kOutputChoiceTarget, "output-select: picked monitor " + std::string(name) + " is no longer present (" +
                       std::to_string(outputs.size()) + " candidate(s)) — falling back to the default target");
      }
      return default_output_choice(outputs, preference);
    }
  }
  // Removing the pin ends the outage too: pinning the same absent output again later brings a new
  // warning.
  pin_outage_over();
  return default_output_choice(outputs, preference);
}

std::optional<OutputSelection> default_output_choice(std::span<const OutputInfo> outputs,
                                                     std::string_view preference) {
  if (outputs.empty()) return std::nullopt;
  if (!preference.empty()) {
    const std::string wanted = ascii_lower(preference);
    for (const auto& o : outputs) {
      // Plain substring search in either name, in enumeration order: the first output that matches
      // wins, even if a later one matches more closely. The true in the result marks a choice made
      // by the preference text; a pin and the fallbacks give false.
      if (ascii_lower(o.adapter_description).find(wanted) != std::string::npos ||
          ascii_lower(o.device_name).find(wanted) != std::string::npos) {
        return OutputSelection{o.adapter_index, o.output_index, o.width, o.height, true};
      }
    }
  }
  // The first output stands in when adapter 0 output 0 is not in the list, for instance because
  // select_capture_output has just removed it as excluded.
  const OutputInfo* chosen = &outputs.front();
  for (const auto& o : outputs) {
    if (o.adapter_index == 0 && o.output_index == 0) {
      chosen = &o;
      break;
    }
  }
  return OutputSelection{chosen->adapter_index, chosen->output_index, chosen->width, chosen->height, false};
}

CaptureOutputs select_capture_output() {
  CaptureOutputs result;
  // An enumeration error counts as no outputs and is not logged.
  if (auto listed = enumerate_dxgi_outputs()) result.outputs = std::move(*listed);
  // The exclusion comes before the pin and the preference, so neither of them can choose the
  // excluded output.
  if (const auto excluded = auto_exclusion()) {
    const bool present = std::any_of(result.outputs.begin(), result.outputs.end(),
                                     [&](const OutputInfo& o) { return ascii_iequals(o.device_name, *excluded); });
    if (present) {
      std::erase_if(result.outputs, [&](const OutputInfo& o) { return ascii_iequals(o.device_name, *excluded); });
    } else {
      drop_stale_auto_exclusion(*excluded);
    }
  }
  const std::string preference = preference_text_from_env();
  const std::optional<std::string> pinned = pinned_display();
  result.selection = match_output(result.outputs, preference, pinned);
  if (result.selection) {
    // The origin is taken from the list entry with the selection's index pair, which is unique
    // within one enumeration. Without a selection the stored origin is left alone.
    for (const auto& o : result.outputs) {
      if (o.adapter_index == result.selection->adapter_index && o.output_index == result.selection->output_index) {
        set_selected_output_origin({o.left, o.top});
        break;
      }
    }
  }
  return result;
}

// The bool tells whether an entry was found. The number is then its index; otherwise it is how
// many entries were tried against the match list. A requested device that is not among the entries
// falls through to the match list.
std::pair<bool, size_t> pick_output_for_capture(std::span<const DisplayEntry> entries,
                                                std::optional<std::string_view> requested_name,
                                                std::string_view match_list, const MonitorNameTable& names) {
  if (requested_name) {
    if (entries.empty()) return {false, 0};
    for (size_t i = 0; i < entries.size(); ++i) {
      if (ascii_iequals(entries[i].device_name, *requested_name)) return {true, i};
    }
  }
  // Stays 0 when the list holds no token, since no entry is tried then; after a search without a
  // match it equals entries.size().
  size_t examined = 0;
  if (!vdd_match_list_is_empty(match_list)) {
    for (size_t i = 0; i < entries.size(); ++i, ++examined) {
      // A monitor without a resolved name becomes empty text. No token is empty, so such an entry
      // can match by its label only.
      const std::string_view monitor = monitor_name_for(names, entries[i].device_name).value_or("");
      if (vdd_match_list_matches(match_list, monitor, entries[i].label)) return {true, i};
    }
  }
  return {false, examined};
}

std::string vdd_match_list_from_env() {
  return env_text(kVddMatchVariable).value_or(default_vdd_match_list());
}

std::string default_vdd_match_list() { return std::string(kDefaultVddMatchList); }

// Unlike vdd_match_list_from_env there is no built-in list to fall back on: without the variable
// the preference is empty, and default_output_choice goes straight to adapter 0 output 0.
std::string preference_text_from_env() { return env_text(kVddMatchVariable).value_or(""); }

std::vector<std::string> match_list_tokens(std::string_view match_list) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    // " Foo | |BAR" yields "foo" and "bar". The piece after the last bar is handled before the
    // loop ends, so text without a bar gives one token.
    const size_t bar = match_list.find('|', start);
    const std::string_view piece =
        trim_white_space(match_list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    // Empty pieces have to go: every string contains the empty string, so a single stray "|" would
    // make vdd_match_list_matches accept every monitor.
    if (!piece.empty()) tokens.push_back(ascii_lower(piece));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return tokens;
}

bool vdd_match_list_is_empty(std::string_view match_list) { return match_list_tokens(match_list).empty(); }

bool vdd_match_list_matches(std::string_view match_list, std::string_view name, std::string_view description) {
  const std::string n = ascii_lower(name);
  const std::string d = ascii_lower(description);
  for (const auto& token : match_list_tokens(match_list)) {
    if (n.find(token) != std::string::npos || d.find(token) != std::string::npos) return true;
  }
  return false;
}

// The index counts adapters as EnumAdapters1 does, like OutputInfo::adapter_index. A new factory
// is created here, so an index from an earlier enumeration fits only while the set and order of
// adapters are unchanged.
std::optional<uint64_t> adapter_luid(uint32_t adapter_index) {
  win::ComPtr<win::IDXGIFactory1> factory;
  if (win::FAILED(win::CreateDXGIFactory1(win::IDXGIFactory1::iid, factory.put_void()))) return std::nullopt;
  win::ComPtr<win::IDXGIAdapter1> adapter;
  if (win::FAILED(factory->EnumAdapters1(adapter_index, adapter.put())) || !adapter) return std::nullopt;
  win::DXGI_ADAPTER_DESC1 ad{};
  if (win::FAILED(adapter->GetDesc1(&ad))) return std::nullopt;
  return win::luid_value(ad.AdapterLuid);
}

void reset_enumeration_lines_for_tests() {
  candidates_line().reset();
  monitor_names_line().reset();
}

}  // namespace kv::displays
