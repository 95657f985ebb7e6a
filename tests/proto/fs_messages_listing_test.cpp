// A real directory of 5,000 entries, listed through the Windows file calls and sent page by
// page as list replies, comes back exactly as `ls -A` lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/sim/winsim.hpp"
#include "proto/fs_messages.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::proto {
namespace {

// Runs a large directory through the whole listing path and checks that nothing is lost, repeated
// or reordered. The test creates 5,000 entries, turns each listed name into an FsEntry with
// entry_for, then builds, encodes and decodes one page at a time, finding the next start from the
// cursor it received. The collected entries are compared with the listing that was sent, with the
// names printed by ls on the host and with the set of names created.
class FsListing : public kv::test::MachineTest {};

// What a file provider would make of one directory entry.
FsEntry entry_for(const std::string& dir, const std::string& name) {
  auto info = win::file_metadata(dir + "\\" + name);
  EXPECT_TRUE(info.ok()) << name;
  FsEntry e;
  e.name = name;
  e.kind = info->is_directory ? FsEntryKind::Directory : FsEntryKind::File;
  e.size = info->is_directory ? 0 : info->size;
  // Integer division drops the part below a millisecond: 1,999,999 ns becomes 1 ms.
  e.mtime_ms = info->modified_unix_ns / 1000000;
  // Hidden is decided by a leading dot alone; front() needs a non-empty name.
  e.flags = name.front() == '.' ? fs_entry_flags::kHidden : 0;
  return e;
}

TEST_F(FsListing, FiveThousandEntriesPageByPageMatchLsA) {
  const std::string dir = "C:\\Users\\alice\\Documents\\many";
  ASSERT_TRUE(win::create_directory_all(dir).ok());
  std::set<std::string> made;
  for (int k = 0; k < 5000; ++k) {
    std::string name;
    switch (k % 5) {
      case 0: name = "file-" + std::to_string(k) + ".txt"; break;
      case 1: name = ".hidden-" + std::to_string(k); break;
      case 2: name = "\xE6\x96\x87\xE6\x9B\xB8-" + std::to_string(k) + ".md"; break;  // "文書-"
      // These long names supply most of the bytes, which forces the listing onto several pages.
      case 3: name = std::to_string(k) + "-" + std::string(180, 'L'); break;
      case 4: name = "folder " + std::to_string(k); break;
    }
    if (k % 5 == 4) {
      ASSERT_TRUE(win::create_directory(dir + "\\" + name).ok()) << name;
    } else {
      // Sizes cycle from 0 to 96, so empty files are included.
      ASSERT_TRUE(win::write_file(dir + "\\" + name, std::string(static_cast<size_t>(k % 97), 'x'), false).ok());
    }
    made.insert(name);
  }

  auto names = win::list_directory(dir);
  ASSERT_TRUE(names.ok()) << names.error().one_line();
  std::vector<FsEntry> listing;
  for (const auto& n : *names) listing.push_back(entry_for(dir, n));
  ASSERT_EQ(listing.size(), 5000u);

  // Page by page, each continuing after the entry the previous cursor names.
  std::vector<FsEntry> received;
  size_t start = 0;
  int pages = 0;
  while (true) {
    const auto page = build_fs_list_reply("", 1, "home", "Documents/many", std::span<const FsEntry>(listing).subspan(start));
    const auto bytes = encode_fs_list_body(page.reply);
    ASSERT_TRUE(bytes.ok()) << to_string(bytes.error());
    ASSERT_LE(bytes->size(), 56000u);
    const auto reply = decode_fs_list_reply(*bytes);
    ASSERT_TRUE(reply.ok()) << to_string(reply.error());
    received.insert(received.end(), reply->entries.begin(), reply->entries.end());
    ++pages;
    if (!reply->truncated) {
      EXPECT_EQ(start + page.consumed, listing.size());
      break;
    }
    // Searching from the start finds the right place because names in one directory are unique.
    // The cursor names the last entry sent, so the next page begins one after it.
    const auto at = std::find_if(listing.begin(), listing.end(),
                                 [&](const FsEntry& e) { return e.name == reply->next_cursor; });
    ASSERT_NE(at, listing.end());
    const size_t next = static_cast<size_t>(at - listing.begin()) + 1;
    EXPECT_EQ(next, start + page.consumed);
    start = next;
    // Ends the test if paging never reaches a final page.
    ASSERT_LT(pages, 100);
  }
  // The entries encode to roughly 300,000 bytes, more than five bodies of 56,000.
  EXPECT_GT(pages, 5);
  EXPECT_EQ(received, listing);

  // The independent view of the same directory.
  const auto host = winsim::host_path(dir);
  const auto ls = kv::test::run_command("LC_ALL=C ls -A '" + host.string() + "'");
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<std::string> expected;
  std::istringstream lines(ls.out);
  // Splitting on newlines works because none of the created names contains one.
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  std::vector<std::string> got;
  for (const auto& e : received) got.push_back(e.name);
  // The two listings may come in different orders, so both are sorted before comparing.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), 5000u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), made);

  // Kinds and sizes came through too.
  for (const auto& e : received) {
    if (e.name.rfind("folder ", 0) == 0) {
      EXPECT_EQ(e.kind, FsEntryKind::Directory) << e.name;
    } else {
      EXPECT_EQ(e.kind, FsEntryKind::File) << e.name;
    }
  }
  // k = 95 is a multiple of 5, so it is a "file-" entry, and 95 % 97 leaves a size of 95.
  const auto sample = std::find_if(received.begin(), received.end(), [](const FsEntry& e) { return e.name == "file-95.txt"; });
  ASSERT_NE(sample, received.end());
  EXPECT_EQ(sample->size, 95u);
}

}  // namespace
}  // namespace kv::proto
