// Windows path text: joins, parents, components, comparison and absoluteness, each over a
// table of the shapes that differ (drive roots, UNC shares, "\\?\" paths, trailing
// separators, dots, letter case).
#include "core/storage/win_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::test {
namespace {

using storage::winpath::compare_paths;
using storage::winpath::components;
using storage::winpath::drive_letter;
using storage::winpath::is_absolute;
using storage::winpath::join;
using storage::winpath::last_component;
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
    if (c.parent) {
      EXPECT_EQ(split.name, c.name) << c.path;
    }
    EXPECT_EQ(last_component(c.path), c.parent ? c.name : "") << c.path;
  }
}

TEST(WinPath, DriveLetterIsTheLeadingLetterInUpperCase) {
  struct Case {
    const char* path;
    std::optional<char> letter;
  } cases[] = {
      {"C:\\x", 'C'}, {"c:/x", 'C'}, {"d:", 'D'}, {"z:x", 'Z'}, {"1:\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt}, {"\\x", std::nullopt}, {"C", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_letter(c.path), c.letter) << c.path;
}

TEST(WinPath, ComponentsAndSamePathIgnoreSeparatorKindRepeatsAndDotSteps) {
  EXPECT_EQ(components("C:\\a//b\\.\\c\\"), (std::vector<std::string_view>{"C:", "a", "b", "c"}));
  EXPECT_EQ(components("\\\\server\\share\\f"), (std::vector<std::string_view>{"server", "share", "f"}));
  EXPECT_EQ(components("."), (std::vector<std::string_view>{"."}));
  EXPECT_TRUE(components("").empty());
  // compare_paths says 0 exactly where same_path holds, and the same either way round.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Users\\a\\", "C:/Users//a", true},
      {"C:\\Users\\a\\.\\b", "C:\\Users\\a\\b", true},
      {"C:\\Program Files\\Kelvara\\x.exe", "C:\\Program Files\\Kelvara\\x.exe", true},
      // Letters compare without case, as the file system compares names.
      {"C:\\Users\\A", "C:\\Users\\a", true},
      {"C:\\Program Files\\Kelvara\\kelvara-host-service.exe", "c:\\PROGRAM FILES\\kelvara\\Kelvara-Host-Service.EXE",
       true},
      {"c:\\x", "C:\\x", true},
      {"\\\\?\\C:\\Users\\\u00c9lodie", "\\\\?\\c:\\users\\\u00e9LODIE", true},  // Latin-1
      {"C:\\\u0416\u0435\u043d\u044f", "C:\\\u0436\u0415\u041d\u042f", true},            // Cyrillic
      {"\\\\Server\\Share\\f", "\\\\server\\share\\F", true},
      {"C:\\Stra\u00dfe", "C:\\STRASSE", false},  // no folding that changes a name's length
      {"C:\\\u0131", "C:\\I", false},               // the dotless i stands alone
      {"C:\\a\\..\\b", "C:\\b", false},          // ".." is text, not a step back
      {"C:\\a", "D:\\a", false},
      {"C:\\a\\b", "C:\\a", false},
      {"C:\\ab", "C:\\a", false},
      // A rooted path is never the same as a relative one, nor a drive's root its current folder.
      {"\\a", "a", false},
      {"/a", "a", false},
      {"\\a", "\\A", true},
      {"C:\\a", "C:a", false},
      {"C:\\", "C:", false},
      {"C:\\a", "\\a", false},
      {"\\\\server\\share", "server\\share", false},
      {"\\\\server\\share", "\\server\\share", false},
      {"\\\\?\\C:\\a", "C:\\a", false},  // text: the verbatim form is not resolved
      {"", "", true},
      {"", "\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    const int ab = compare_paths(c.a, c.b), ba = compare_paths(c.b, c.a);
    EXPECT_EQ(ab == 0, c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(ab, -ba) << c.a << " vs " << c.b;
  }
}

// Paths sort as Windows lists names: without case (each UTF-16 unit upper-cased), and
// component by component, so "a" comes before "a b" although "\\" sorts after " ".
TEST(WinPath, ComparePathsOrdersWithoutCaseComponentByComponent) {
  const char* const ascending[] = {
      "C:\\Users\\a\\x", "C:\\Users\\a b\\x", "C:\\Users\\alice", "C:\\Users\\Bob", "C:\\Users\\bob\\x",
      "C:\\Users\\Zed",    "C:\\Users\\_z",     "C:\\Users\\\u00e9", "D:\\a",
  };
  for (size_t i = 0; i < std::size(ascending); ++i)
    for (size_t j = 0; j < std::size(ascending); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_paths(ascending[i], ascending[j]), want) << ascending[i] << " vs " << ascending[j];
    }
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
