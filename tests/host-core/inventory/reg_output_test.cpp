// How reg, powercfg and the adapter class query outputs are read.
#include "host-core/inventory/reg_output.hpp"

#include <gtest/gtest.h>


namespace kv::inventory {
namespace reg_output_test {

// A value line belongs to the nearest key line above it, so the DriverDesc that precedes every key
// gives no entry. A line that ends after its type still gives an entry, with empty data, while the
// lower-case driverdesc line and the closing search summary add none.
TEST(RegOutput, QueryValuesPairEachLineWithItsKey) {
  const std::string out =
      "    DriverDesc    REG_SZ    before any key\r\n"
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0001\r\n    DriverDesc    REG_SZ    Intel(R) Ethernet Connection I219-V\r\n"
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0002\r\n    DriverDesc    REG_SZ\r\n    driverdesc    REG_SZ    other case\r\n"
      "\r\nEnd of search: 2 match(es) found.\r\n";
  const auto entries = parse_reg_query_values(out, "DriverDesc");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (RegValueEntry{"HKEY_LOCAL_MACHINE\\Class\\0001", "Intel(R) Ethernet Connection I219-V"}));
  EXPECT_EQ(entries[1], (RegValueEntry{"HKEY_LOCAL_MACHINE\\Class\\0002", ""}));
}

// A lower-case 0x selects hexadecimal, outer blanks are dropped, and a plus sign may stand before
// the digits, even after the 0x. " 0x18 " is 1*16 + 8 = 24. The result must fit 32 bits:
// 4294967295 is the last accepted number, and 4294967296, like 0x100000000, gives no value instead
// of wrapping to 0.
TEST(RegOutput, Numbers) {
  const struct {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0x2", 2u},           {" 0x18 ", 24u},      {"24", 24u},         {"+7", 7u},
      {"0x+1f", 31u},        {"0xFFFFFFFF", 0xFFFFFFFFu}, {"4294967295", 0xFFFFFFFFu}, {"0x100000000", std::nullopt},
      {"4294967296", std::nullopt}, {"0X1", std::nullopt}, {"0x", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt},  {"1 2", std::nullopt}, {"0xg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reg_number(c.text), c.value) << c.text;
}

TEST(RegOutput, HiberbootAndPowercfgLines) {
  const std::string key = "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power\r\n";
  EXPECT_EQ(parse_hiberboot_enabled(key + "    HiberbootEnabled    REG_DWORD    0x1\r\n"), true);
  EXPECT_EQ(parse_hiberboot_enabled(key + "    HiberbootEnabled    REG_DWORD    0x0\r\n"), false);
  // A HiberbootEnabled line with missing or unreadable data counts as off. The undetermined result
  // is kept for output that has no such line at all, including one whose name merely begins the
  // same way.
  EXPECT_EQ(parse_hiberboot_enabled(key + "    HiberbootEnabled    REG_DWORD\r\n"), false);
  EXPECT_EQ(parse_hiberboot_enabled(key + "    HiberbootEnabled    REG_DWORD    yes\r\n"), false);
  EXPECT_EQ(parse_hiberboot_enabled(key + "    HiberbootEnabledX    REG_DWORD    0x1\r\n"), std::nullopt);
  EXPECT_EQ(parse_hiberboot_enabled(""), std::nullopt);

  // The second device is in lower case with blanks around it, so the matches below show that case
  // and outer blanks are ignored while the rest of the line must be equal.
  const std::string list = "Intel(R) Ethernet Connection I219-V\r\n  realtek pcie gbe family controller  \r\n";
  EXPECT_TRUE(powercfg_lists_device(list, "Realtek PCIe GbE Family Controller"));
  EXPECT_TRUE(powercfg_lists_device(list, "INTEL(R) ETHERNET CONNECTION I219-V"));
  EXPECT_FALSE(powercfg_lists_device(list, "Ethernet Connection"));  // contained, not equal
  // An empty description matches nothing, not even a blank line of the list; otherwise an adapter
  // without a description would look listed.
  EXPECT_FALSE(powercfg_lists_device(list, ""));
  EXPECT_FALSE(powercfg_lists_device("\r\n", ""));
}

TEST(RegOutput, NicClassKeyFollowsTheDescriptionOrder) {
  // The second description has an extra leading blank and is in lower case, yet it has to match
  // "Realtek GbE" below. The order of the descriptions asked for decides, not the order of the
  // keys: 0001 comes first here, but 0007 wins because its adapter is asked for earlier.
  const std::string desc =
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0001\r\n    DriverDesc    REG_SZ    Wi-Fi 6 AX201\r\n"
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0007\r\n    DriverDesc    REG_SZ     realtek gbe \r\n";
  const std::string pnp =
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0001\r\n    PnPCapabilities    REG_DWORD    0x18\r\n"
      "\r\nHKEY_LOCAL_MACHINE\\Class\\0007\r\n    PnPCapabilities    REG_DWORD    0x10\r\n";
  // The primary's description has no class entry: the next listed adapter's key is used.
  EXPECT_EQ(find_nic_class_key(desc, {"Intel I219-V", "Realtek GbE", "Wi-Fi 6 AX201"}),
            "HKEY_LOCAL_MACHINE\\Class\\0007");
  // An empty description is skipped as a candidate and matches no class entry.
  EXPECT_EQ(find_nic_class_key(desc, {"", "Nothing"}), std::nullopt);
  // The first half of the pair says whether a class key was found, the second is the number under
  // that key in the other output.
  EXPECT_EQ(read_nic_pnp_capabilities(desc, pnp, {"Realtek GbE"}), std::make_pair(true, 0x10u));
  EXPECT_EQ(read_nic_pnp_capabilities(desc, pnp, {"Wi-Fi 6 AX201"}), std::make_pair(true, 0x18u));
  // A key without the value gives true and 0, which stays distinct from the false and 0 of an
  // adapter that has no class key.
  EXPECT_EQ(read_nic_pnp_capabilities(desc, "", {"Wi-Fi 6 AX201"}), std::make_pair(true, 0u));
  EXPECT_EQ(read_nic_pnp_capabilities(desc, pnp, {"Other"}), std::make_pair(false, 0u));
  // The general reader hands back the data as text, so the 0x10 is not converted.
  EXPECT_EQ(read_nic_registry_value(desc, pnp, "PnPCapabilities", {"Realtek GbE"}), "0x10");
}

}  // namespace reg_output_test
}  // namespace kv::inventory
