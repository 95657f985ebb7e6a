/*
 * Fits a bundle document to its size limits, nulls the values it may not carry and reports the
 * first rule it breaks. Cutting and nulling change the caller's document in place, and both leave
 * their trace in its missing list and status. Nulling and validation judge values through the same
 * classify_bundle_value, so a value that was nulled passes the later validation. The cut drops
 * events before it touches the series, and measures the text again after each pass.
 */
#include "host-runtime/evidence/bundle_check.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "host-runtime/evidence/bundle.hpp"
#include "host-runtime/evidence/helpers.hpp"

namespace kv::evidence {

namespace {

using json = nlohmann::json;

// The order is free, as the list is searched from the front; a top-level member the builder gains
// must be added here or validation refuses the document.
constexpr std::array<std::string_view, 11> kTopLevel = {"clock",   "dict",    "events", "missing",
                                                        "provenance", "recent_sessions", "schema", "section",
                                                        "series",  "snapshot", "status"};
constexpr std::array<std::string_view, 4> kFreeTextKeys = {"chip", "os_version", "hardware_model",
                                                           "model_identifier"};

// Spelled out as ranges so the locale has no say and every byte from 0x80 up fails, which keeps
// non-ASCII text out of all the classes.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Pred>
bool all_of(std::string_view s, size_t min, size_t max, Pred ok) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

bool token_class(std::string_view s) {
  return all_of(s, 1, 48, [](char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_'; });
}
// Goes beyond a token only for strings of 49 to 64 bytes; a shorter one of these characters, such
// as a 36-byte UUID, is already a token.
bool identifier_class(std::string_view s) { return all_of(s, 8, 64, [](char c) { return alnum(c) || c == '-'; }); }
bool free_text_class(std::string_view s) {
  return all_of(s, 1, 48, [](char c) {
    return alnum(c) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}
bool path_class(std::string_view s) {
  return all_of(s, 1, 96, [](char c) { return alnum(c) || c == '*' || c == '.' || c == '[' || c == ']' || c == '_'; });
}
bool member_name(std::string_view s) { return all_of(s, 1, 48, [](char c) { return alnum(c) || c == '_'; }); }

// The quoted form of a name or path in a message.
std::string quoted_name(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because as a signed char a byte from 0x80 up would be negative, count as below 0x20
  // and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// From snapshot.host.chip this gives chip, so the free-text keys count at every depth.
std::string_view last_component(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The "dropped_windows" of an entry as a count, 0 when it is not a non-negative integer.
uint64_t dropped_of(const json& entry) {
  auto it = entry.find("dropped_windows");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return 0;
}

}  // namespace

void note_over_cap_truncation(json& doc, std::string_view path, uint32_t count) {
  auto missing = doc.find("missing");
  if (missing == doc.end() || !missing->is_array()) return;
  // One entry gathers all passes over the same path: 100 windows cut by 10, then 9, then 8 are
  // recorded as 27 dropped.
  for (json& e : *missing) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    auto r = e.find("reason");
    if (p == e.end() || !p->is_string() || p->get<std::string>() != path) continue;
    if (r == e.end() || !r->is_string() || r->get<std::string>() != "over_cap_truncated") continue;
    const uint64_t prev = dropped_of(e);
    e["dropped_windows"] = prev > UINT64_MAX - count ? UINT64_MAX : prev + count;
    return;
  }
  missing->push_back(missing_entry_json({std::nullopt, std::string(path), count, MissingReason::OverCapTruncated}));
  auto status = doc.find("status");
  if (status != doc.end() && status->is_string() && status->get<std::string>() == "present") *status = "partial";
}

std::string serialize_bundle_with_cap(json& doc, const BundleSizeMeasure& size) {
  while (true) {
    std::string text = dump_compact(doc);
    // The raw length is tested first, so text above 1 MiB is not handed to the size measure. The
    // second test means at most: 262,144 passes and 262,145 does not.
    if (text.size() <= kBundleRawLimit && size(text) < kBundleSizeLimit + 1) return text;
    if (!doc.is_object() || doc.empty()) return text;
    auto events = doc.find("events");
    if (events != doc.end() && events->is_array() && !events->empty()) {
      const uint32_t n = saturate_u32(events->size());
      *events = json::array();
      note_over_cap_truncation(doc, "events", n);
      continue;
    }
    auto series = doc.find("series");
    if (series == doc.end() || !series->is_object()) return text;
    auto windows = series->find("window_ms");
    if (windows == series->end() || !windows->is_array() || windows->empty()) return text;
    // At least one window goes per pass, or 7 windows would give a cut of 0 and the loop would
    // never end.
    const size_t k = std::max<size_t>(windows->size() / 10, 1);
    for (auto& [name, values] : series->items()) {
      if (!values.is_array()) continue;
      // An array shorter than the cut is emptied; arrays as long as window_ms lose the same front
      // part and stay aligned with it.
      const size_t cut = std::min(values.size(), k);
      values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    note_over_cap_truncation(doc, "series", saturate_u32(k));
  }
}

std::optional<std::string> classify_bundle_value(const json& v, const std::string& path) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return std::nullopt;
    // Even 2.0 is refused when it is held as a float, since the stored type decides and not the
    // value.
    case json::value_t::number_float:
      return path + ": non-integer number " + v.dump();
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (token_class(s) || identifier_class(s)) return std::nullopt;
      const std::string_view last = last_component(path);
      if (std::find(kFreeTextKeys.begin(), kFreeTextKeys.end(), last) != kFreeTextKeys.end() && free_text_class(s)) {
        return std::nullopt;
      }
      // The message gives the path but not the refused text. The literal is split because a hex
      // escape takes in all hex digits after it, so the 7 would otherwise become part of the
      // escape.
      return path + ": string outside the \xC2\xA7" "7.1 classes";
    }
    case json::value_t::array:
      for (const json& e : v) {
        if (auto m = classify_bundle_value(e, path)) return m;
      }
      return std::nullopt;
    case json::value_t::object:
      for (const auto& [name, value] : v.items()) {
        if (!member_name(name)) return path + ": key outside the \xC2\xA7" "7.1 classes";
        if (auto m = classify_bundle_value(value, path + "." + name)) return m;
      }
      return std::nullopt;
    default:
      return path + ": string outside the \xC2\xA7" "7.1 classes";
  }
}

namespace {

// Walks a value as classify_bundle_value judges it; `path` is the classes' path (arrays
// share their element's path), `where` the path a missing entry names (with indexes).
void null_outside(json& v, const std::string& path, const std::string& where, std::vector<std::string>& rejected) {
  if (v.is_array()) {
    // Only the reported path gains the index: an element's member is judged as snapshot.list.chip
    // and reported as snapshot.list[2].chip.
    for (size_t i = 0; i < v.size(); ++i) null_outside(v[i], path, where + "[" + std::to_string(i) + "]", rejected);
    return;
  }
  if (v.is_object()) {
    // Names are gathered first and erased after the loop, as erasing during the walk would
    // invalidate its iterator.
    std::vector<std::string> dropped;
    for (auto item : v.items()) {
      const std::string& name = item.key();
      if (!member_name(name)) {
        dropped.push_back(name);
        continue;
      }
      null_outside(item.value(), path + "." + name, where + "." + name, rejected);
    }
    for (const auto& name : dropped) v.erase(name);
    if (!dropped.empty()) rejected.push_back(where);
    return;
  }
  if (classify_bundle_value(v, path)) {
    // Null belongs to the classes, so the member stays in place and a second run finds nothing to
    // reject here.
    v = nullptr;
    rejected.push_back(where);
  }
}

}  // namespace

void null_values_outside_the_classes(json& doc) {
  if (!doc.is_object()) return;
  std::vector<std::string> rejected;
  for (auto item : doc.items()) {
    const std::string& name = item.key();
    // Left as they are here, though validation still judges all three; the missing list is also
    // what this function appends to.
    if (name == "schema" || name == "missing" || name == "section") continue;
    // Marks where this member's rejections begin, so the check below renames only its own, for
    // instance a nested path longer than 96 bytes.
    const size_t before = rejected.size();
    null_outside(item.value(), name, name, rejected);
    // A path the missing list cannot carry is named by its top-level member.
    for (size_t i = before; i < rejected.size(); ++i)
      if (!path_class(rejected[i])) rejected[i] = name;
  }
  if (rejected.empty()) return;
  auto missing = doc.find("missing");
  if (missing == doc.end() || !missing->is_array()) return;
  for (auto& path : rejected)
    missing->push_back(missing_entry_json({std::nullopt, std::move(path), std::nullopt, MissingReason::RejectedByValidation}));
  auto status = doc.find("status");
  if (status != doc.end() && status->is_string() && status->get<std::string>() == "present") *status = "partial";
}

std::optional<std::string> validate_evidence_bundle(const json& doc) {
  if (!doc.is_object()) return std::string("section is not an object");
  for (const auto& [name, value] : doc.items()) {
    if (std::find(kTopLevel.begin(), kTopLevel.end(), name) == kTopLevel.end()) {
      return "unknown top-level key " + quoted_name(name);
    }
  }
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_string() ||
      (schema->get<std::string>() != "kl-bundle/2" && schema->get<std::string>() != "kl-bundle/3")) {
    return std::string("schema must be kl-bundle/2");
  }
  for (const auto& [name, value] : doc.items()) {
    if (name == "schema") continue;
    if (name != "missing") {
      if (auto m = classify_bundle_value(value, name)) return m;
      continue;
    }
    if (!value.is_array()) return std::string("missing is not an array");
    for (const json& entry : value) {
      if (!entry.is_object()) return std::string("missing entry is not an object");
      for (const auto& [member, v] : entry.items()) {
        // Paths have a class of their own because brackets and the star are outside the token
        // class and a path may run to 96 bytes.
        if (member == "path") {
          if (!v.is_string()) return std::string("missing.path is not a string");
          if (!path_class(v.get_ref<const std::string&>())) {
            return "missing.path " + quoted_name(v.get_ref<const std::string&>()) + " is outside the path class";
          }
          continue;
        }
        if (auto m = classify_bundle_value(v, "missing." + member)) return m;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kv::evidence
