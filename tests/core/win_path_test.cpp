// Windows path text: joins, parents, components and absoluteness, each over a table of
// the shapes that differ (drive roots, UNC shares, "\\?\" paths, trailing separators, dots).
#include "core/storage/win_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::test {
namespace {

using storage::winpath::components;
using storage::winpath::is_absolute;
using storage::winpath::join;
using storage::winpath::parent;
using storage::winpath::same_path;
using storage::winpath::split_last;

TEST(WinPath, JoinPutsOneSeparatorBetweenFolderAndName) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\ProgramData", "Kelvara", "C:\\ProgramData\\Kelvara"},
      {"C:\\ProgramData\\", "Kelvara", "C:\\ProgramData\\Kelvara"},
      {"C:/ProgramData/", "Kelvara", "C:/ProgramData/Kelvara"},
      {"C:\\", "x.exe", "C:\\x.exe"},
      {"C:", "x.exe", "C:\\x.exe"},  // a drive alone gets its root separator
      {"\\\\server\\share", "f", "\\\\server\\share\\f"},
      {"\\\\?\\C:\\a", "b", "\\\\?\\C:\\a\\b"},
      {"", "agent", "agent"},
      {"C:\\a", "", "C:\\a\\"},
      {"C:\\a", "b\\c.log", "C:\\a\\b\\c.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(WinPath, ParentOfARootIsNoneAndARootKeepsItsSeparator) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    const char* name;
  } cases[] = {
      {"C:\\ProgramData\\Kelvara\\agent", "C:\\ProgramData\\Kelvara", "agent"},
      {"C:\\agent", "C:\\", "agent"},
      {"C:/agent", "C:/", "agent"},
      {"C:\\agent\\", "C:\\", "agent"},
      {"C:\\a\\\\b\\\\", "C:\\a", "b"},  // doubled and trailing separators
      {"C:\\\\agent", "C:\\", "agent"},
      {"C:\\a\\.", "C:\\a", "."},
      {"C:\\a\\..", "C:\\a", ".."},  // text only: ".." is not resolved
      {"C:agent", "C:", "agent"},  // the drive's current folder
      {"agent", "", "agent"},     // the current folder
      {"a\\b", "a", "b"},
      {"\\agent", "\\", "agent"},
      {"C:\\", std::nullopt, ""},
      {"C:\\\\", std::nullopt, ""},
      {"C:", std::nullopt, ""},
      {"\\", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"\\\\server\\share\\dir\\f", "\\\\server\\share\\dir", "f"},
      {"\\\\server\\share\\f", "\\\\server\\share\\", "f"},
      {"\\\\server\\share", std::nullopt, ""},
      {"\\\\server\\share\\", std::nullopt, ""},
      {"\\\\server", std::nullopt, ""},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "b"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\", "a"},
      {"\\\\?\\C:\\", std::nullopt, ""},
      {"\\\\?\\UNC\\server\\share\\f", "\\\\?\\UNC\\server\\share\\", "f"},
      {"\\\\?\\UNC\\server\\share", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    const auto split = split_last(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    if (c.parent) EXPECT_EQ(split.name, c.name) << c.path;
  }
}

TEST(WinPath, ComponentsAndSamePathIgnoreSeparatorKindRepeatsAndDotSteps) {
  EXPECT_EQ(components("C:\\a//b\\.\\c\\"), (std::vector<std::string_view>{"C:", "a", "b", "c"}));
  EXPECT_EQ(components("\\\\server\\share\\f"), (std::vector<std::string_view>{"server", "share", "f"}));
  EXPECT_EQ(components("."), (std::vector<std::string_view>{"."}));
  EXPECT_TRUE(components("").empty());
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Users\\a\\", "C:/Users//a", true},
      {"C:\\Users\\a\\.\\b", "C:\\Users\\a\\b", true},
      {"C:\\Program Files\\Kelvara\\x.exe", "C:\\Program Files\\Kelvara\\x.exe", true},
      {"C:\\Users\\A", "C:\\Users\\a", false},  // letter case is kept
      {"C:\\a\\..\\b", "C:\\b", false},          // ".." is text, not a step back
      {"C:\\a", "D:\\a", false},
      {"C:\\a\\b", "C:\\a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(WinPath, AbsoluteIsADrivePathOrAShare) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\x", true},        {"c:/x", true},           {"C:\\", true},
      {"\\\\server\\share", true}, {"\\\\?\\C:\\x", true}, {"C:", false},
      {"C:x", false},         {"\\x", false},           {"x\\y", false},
      {"\\\\", false},        {"\\\\\\x", false},        {"1:\\x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute(c.path), c.absolute) << c.path;
}

}  // namespace
}  // namespace kv::test
