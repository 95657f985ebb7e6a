/*
 * Turns the printed text of system tools into values without running anything. Text is first cut
 * into lines, then read either as one value line whose data keeps its inner spacing, or as tokens
 * paired with the registry key line above them. The adapter functions build on the second way: a
 * driver description selects a class key, and that key selects the value in another query's
 * output. Lines and tokens are views into the caller's text, which must outlive them, while
 * registry results are returned as copies.
 */
#include "host-core/inventory/reg_output.hpp"

#include "platform/base/utf.hpp"

namespace kv::inventory {

namespace {

// Lines at line feeds, a carriage return before the line feed dropped, nothing trimmed.
std::vector<std::string_view> raw_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Empty output gives no lines, and a final line feed adds no empty line: "a\r\nb\n" gives "a"
  // and "b".
  while (start < output.size()) {
    size_t lf = output.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = output.size();
    std::string_view line = output.substr(start, lf - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// Where the first white-space character of `text` starts (npos: none).
size_t find_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = utf8_decode(text, i, &cp);
    // A byte that does not decode is stepped over as ordinary text, which also keeps the loop
    // moving.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_white_space(cp)) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string_view trim_start(std::string_view text) {
  // Trims both ends just to learn where the text begins, then cuts the original there, so trailing
  // white space survives. The empty case returns early because the pointer difference needs a view
  // into `text`.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

// The white-space separated tokens of a text.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  // The text starts with a visible character on each round, so no token is empty.
  for (text = trim_white_space(text); !text.empty(); text = trim_start(text)) {
    const size_t ws = find_white_space(text);
    out.push_back(text.substr(0, ws));
    if (ws == std::string_view::npos) break;
    text = text.substr(ws);
  }
  return out;
}

bool ascii_lower_equal_trimmed(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_iequals(a, b);
}

std::optional<uint32_t> parse_digits(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // 64 bits wide so that one more digit cannot overflow before the range check: "4294967296" is
  // refused at its last digit.
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * base + d;
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::vector<std::string_view> trimmed_lines(std::string_view output) {
  auto lines = raw_lines(output);
  for (auto& l : lines) l = trim_white_space(l);
  return lines;
}

std::string reg_value_from_query_output(std::string_view output, std::string_view value_name) {
  // Uses untrimmed lines so that the white space after the type survives. A value with empty data
  // then ends the search with an empty string instead of being passed over.
  for (std::string_view line : raw_lines(output)) {
    line = trim_start(line);
    if (line.substr(0, value_name.size()) != value_name || line.size() < value_name.size()) continue;
    const std::string_view rest = trim_start(line.substr(value_name.size()));
    const size_t ws = find_white_space(rest);
    if (ws == std::string_view::npos) continue;
    const std::string_view type = rest.substr(0, ws);
    // This also rejects longer names that share the prefix: looking for "Start" in "StartType
    // REG_SZ x" leaves "Type" where the type should be.
    if (type.size() < 4 || type.substr(0, 4) != "REG_") continue;
    return std::string(trim_white_space(rest.substr(ws)));
  }
  return {};
}

std::vector<RegValueEntry> parse_reg_query_values(std::string_view output, std::string_view value_name) {
  std::vector<RegValueEntry> entries;
  std::optional<std::string> key;
  for (std::string_view line : trimmed_lines(output)) {
    if (line.empty()) continue;
    if (line.size() >= 5 && line.substr(0, 5) == "HKEY_") {
      // The key stays in force for the value lines that follow, until the next key line.
      key = std::string(line);
      continue;
    }
    const auto t = tokens(line);
    if (t.empty() || t[0] != value_name || !key) continue;
    std::string value;
    // Token 0 is the name and token 1 the type, which is not checked. Runs of white space in the
    // data shrink to one blank.
    for (size_t i = 2; i < t.size(); ++i) {
      if (!value.empty()) value += ' ';
      value += t[i];
    }
    entries.push_back({*key, std::move(value)});
  }
  return entries;
}

std::optional<uint32_t> parse_reg_number(std::string_view text) {
  text = trim_white_space(text);
  // If the hexadecimal reading fails, the decimal one below stops at the "x" and gives none.
  // "0x10" reads as 16 and "10" as 10.
  if (text.substr(0, 2) == "0x")
    if (auto hex = parse_digits(text.substr(2), 16)) return hex;
  return parse_digits(text, 10);
}

std::optional<bool> parse_hiberboot_enabled(std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    const auto t = tokens(line);
    // The first line that carries the name decides; later ones are not looked at.
    if (t.empty() || t[0] != "HiberbootEnabled") continue;
    if (t.size() < 3) return false;
    const auto n = parse_reg_number(t[2]);
    return n.value_or(0) != 0;
  }
  return std::nullopt;
}

bool powercfg_lists_device(std::string_view output, std::string_view description) {
  if (description.empty()) return false;
  // The whole line must match, so "Adapter" is not found in a line reading "Adapter #2".
  for (std::string_view line : trimmed_lines(output))
    if (ascii_lower_equal_trimmed(line, description)) return true;
  return false;
}

std::optional<std::string> find_nic_class_key(std::string_view driver_desc_output,
                                              const std::vector<std::string>& descriptions) {
  const auto entries = parse_reg_query_values(driver_desc_output, "DriverDesc");
  // Descriptions form the outer loop, so an earlier description wins even when its key stands
  // later in the output.
  for (const auto& d : descriptions) {
    if (d.empty()) continue;
    for (const auto& e : entries)
      if (ascii_lower_equal_trimmed(trim_white_space(e.value), d)) return e.key;
  }
  return std::nullopt;
}

std::optional<std::string> read_nic_registry_value(std::string_view driver_desc_output, std::string_view value_output,
                                                   std::string_view value_name,
                                                   const std::vector<std::string>& descriptions) {
  const auto key = find_nic_class_key(driver_desc_output, descriptions);
  if (!key) return std::nullopt;
  // The two outputs are joined by the exact text of the key line, so both queries must have been
  // made on the same root key.
  for (const auto& e : parse_reg_query_values(value_output, value_name))
    if (e.key == *key) return std::string(trim_white_space(e.value));
  return std::nullopt;
}

std::pair<bool, uint32_t> read_nic_pnp_capabilities(std::string_view driver_desc_output,
                                                    std::string_view pnp_output,
                                                    const std::vector<std::string>& descriptions) {
  if (!find_nic_class_key(driver_desc_output, descriptions)) return {false, 0};
  const auto v = read_nic_registry_value(driver_desc_output, pnp_output, "PnPCapabilities", descriptions);
  // The flag tells a missing adapter from a missing value: {true, 0} means that the key was found
  // but gave no usable number.
  return {true, v ? parse_reg_number(*v).value_or(0) : 0};
}

}  // namespace kv::inventory
