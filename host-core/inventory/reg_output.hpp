// Reading what the system's reg, powercfg and manage-bde tools print: their lines, the
// registry value lines of `reg query`, and the numbers reg writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::inventory {

// The output split at line feeds (one carriage return before a line feed dropped; a last
// line without a line feed counts), each line trimmed of Unicode white space.
std::vector<std::string_view> trimmed_lines(std::string_view output);

// The data of the first line of a `reg query KEY /v NAME` output that reads: the value
// name (case matters), white space, a type token that begins with "REG_", white space,
// then the data (trimmed; may be empty). Empty when no line reads so.
std::string reg_value_from_query_output(std::string_view output, std::string_view value_name);

// One value line of a `reg query ... /s /v NAME` output, under the key line above it.
struct RegValueEntry {
  std::string key;    // the whole "HKEY_..." line
  std::string value;  // the tokens after the type, joined by single blanks
  friend bool operator==(const RegValueEntry&, const RegValueEntry&) = default;
};
// Every line whose first token is exactly `value_name`, in output order, paired with the
// key line above it; value lines before the first key line are ignored.
std::vector<RegValueEntry> parse_reg_query_values(std::string_view output, std::string_view value_name);

// A number as reg writes it: "0x" (lower-case x) and hexadecimal digits, or decimal; an
// optional leading '+'; must fit 32 bits. None otherwise ("0X1" included).
std::optional<uint32_t> parse_reg_number(std::string_view text);

// The HiberbootEnabled value of its reg query: none without a line whose first token is
// "HiberbootEnabled"; else its data read by parse_reg_number, non-zero being on (missing or
// unparsable data: off).
std::optional<bool> parse_hiberboot_enabled(std::string_view output);

// Whether some trimmed line of a `powercfg /devicequery` output equals the description,
// ASCII letters compared without case. False for an empty description.
bool powercfg_lists_device(std::string_view output, std::string_view description);

// The network adapter class key (a "HKEY_..." line) whose DriverDesc equals one of the
// descriptions (ASCII letters without case, trimmed), trying the descriptions in order.
std::optional<std::string> find_nic_class_key(std::string_view driver_desc_output,
                                              const std::vector<std::string>& descriptions);
// The trimmed data of `value_name` under that key, from the output of its `/s /v` query.
std::optional<std::string> read_nic_registry_value(std::string_view driver_desc_output, std::string_view value_output,
                                                   std::string_view value_name,
                                                   const std::vector<std::string>& descriptions);
// (a class key matched, its PnPCapabilities or 0 when missing or unparsable).
std::pair<bool, uint32_t> read_nic_pnp_capabilities(std::string_view driver_desc_output,
                                                    std::string_view pnp_output,
                                                    const std::vector<std::string>& descriptions);

}  // namespace kv::inventory
