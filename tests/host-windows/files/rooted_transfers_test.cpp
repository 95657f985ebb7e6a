// Pulls, pushes, creation and removal through the file provider: what reaches the disk,
// what is left behind, and what is never written through.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host-core/fs_provider/transfers.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_crash.hpp"
#include "tests/host-windows/files/files_fixture.hpp"

namespace rooted_transfers_test {

namespace fsp = kv::fs_provider;
using kv::proto::FsDeleteOutcome;
using kv::proto::FsErrorCode;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class RootedTransfers : public kv::test::FilesTest {
 protected:
  // Pushes `content` in two chunks into home\<rel_dir> as `name`; answers the final name.
  std::string push(kv::files::FileProvider& provider, const std::string& rel_dir, const std::string& name,
                   const std::string& content, uint32_t id) {
    auto handle = provider.start_inbound_transfer("home", rel_dir, name, id);
    if (!handle.ok()) {
      ADD_FAILURE() << "start: " << static_cast<int>(handle.error());
      return {};
    }
    const size_t half = content.size() / 2;
    EXPECT_TRUE((*handle)->write_chunk(bytes_of(content.substr(0, half))).ok());
    EXPECT_TRUE((*handle)->write_chunk(bytes_of(content.substr(half))).ok());
    auto done = (*handle)->commit();
    if (!done.ok()) {
      ADD_FAILURE() << "commit: " << static_cast<int>(done.error());
      return {};
    }
    return *done;
  }
  // `ls -a` of a folder, one name a line.
  static std::string ls(const std::string& windows_dir) {
    auto r = kv::test::run_command("ls -a '" + host(windows_dir).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::string sha256(const std::string& windows_path) {
    auto r = kv::test::run_command("sha256sum '" + host(windows_path).string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
  }
};

TEST_F(RootedTransfers, PushSurvivesPowerLoss) {
  kv::files::WindowsFileProvider provider;
  const std::string content(200'000, 'k');
  EXPECT_EQ(push(provider, "Documents", "movie.bin", content, 7), "movie.bin");
  EXPECT_EQ(logged("[KL-HOST-FS] transfer start (in) root_id=\"home\""), 1u);
  (void)kv::winsim::simulate_power_loss();
  EXPECT_EQ(get(home("Documents\\movie.bin")), content);
  auto marker = kv::test::run_command("getfattr --only-values -n user.Zone.Identifier '" +
                                      host(home("Documents\\movie.bin")).string() + "'");
  ASSERT_EQ(marker.status, 0) << marker.err;
  EXPECT_EQ(marker.out, "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(marker.out.size(), 26u);
  EXPECT_EQ(ls(home("Documents")), ".\n..\nmovie.bin\nreport.pdf\n");

  // With neither root nor folder: Downloads when the home has one, else the home.
  auto to_home = provider.start_inbound_transfer("", "", "a.txt", 8);
  ASSERT_TRUE(to_home.ok());
  ASSERT_TRUE((*to_home)->write_chunk(bytes_of("into home")).ok());
  EXPECT_EQ((*to_home)->commit().value(), "a.txt");
  EXPECT_EQ(get(home("a.txt")), "into home");
  std::filesystem::create_directories(host(home("Downloads")));
  auto handle = provider.start_inbound_transfer("", "", "b.txt", 9);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE((*handle)->commit().ok());
  EXPECT_TRUE(exists(home("Downloads\\b.txt")));
}

TEST_F(RootedTransfers, AbortLeavesNothing) {
  kv::files::WindowsFileProvider provider;
  const std::string before = ls(home("Documents"));
  {
    auto handle = provider.start_inbound_transfer("home", "Documents", "report.pdf", 11);
    ASSERT_TRUE(handle.ok());
    EXPECT_TRUE(exists(home("Documents\\report (2).pdf")));
    EXPECT_TRUE(exists(home("Documents\\.report (2).pdf.11.klpart")));
    EXPECT_TRUE((*handle)->write_chunk(bytes_of("partial")).ok());
    (*handle)->abort();
    EXPECT_EQ(ls(home("Documents")), before);
    auto late = (*handle)->write_chunk(bytes_of("late"));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), FsErrorCode::IoError);
  }
  {
    auto handle = provider.start_inbound_transfer("home", "Documents", "report.pdf", 12);
    ASSERT_TRUE(handle.ok());
    EXPECT_TRUE((*handle)->write_chunk(bytes_of("dropped")).ok());
  }  // dropped uncommitted
  EXPECT_EQ(ls(home("Documents")), before);

  // Aborted, then dropped only after another push took and committed the same name: the
  // drop leaves that file alone.
  {
    auto first = provider.start_inbound_transfer("home", "Documents", "report.pdf", 14);
    ASSERT_TRUE(first.ok());
    (*first)->abort();
    EXPECT_EQ(push(provider, "Documents", "report.pdf", "second push", 15), "report (2).pdf");
  }
  EXPECT_EQ(get(home("Documents\\report (2).pdf")), "second push");
  ASSERT_TRUE(std::filesystem::remove(host(home("Documents\\report (2).pdf"))));

  // A name whose temporary sibling would be too long: refused, and its reservation gone.
  const std::string long_name = std::string(250, 'x') + ".txt";
  auto refused = provider.start_inbound_transfer("home", "Documents", long_name, 13);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FsErrorCode::IoError);
  EXPECT_EQ(ls(home("Documents")), before);
}

TEST_F(RootedTransfers, PlantedLinkAtTemporaryName) {
  kv::files::WindowsFileProvider provider;
  const std::string victim = std::string(kOutside) + "\\victim.txt";
  const std::string digest = sha256(victim);
  // The viewer picks the transfer id, so it knows the temporary name in advance.
  link(home("Documents\\.notes.txt.42.klpart"), victim);
  EXPECT_EQ(push(provider, "Documents", "notes.txt", "pushed notes", 42), "notes.txt");
  EXPECT_EQ(sha256(victim), digest);
  EXPECT_EQ(get(victim), "outside the home");
  EXPECT_EQ(get(home("Documents\\notes.txt")), "pushed notes");
  EXPECT_FALSE(exists(home("Documents\\.notes.txt.42.klpart")));
}

TEST_F(RootedTransfers, Collisions) {
  kv::files::WindowsFileProvider provider;
  EXPECT_EQ(push(provider, "Documents", "report.pdf", "second", 1), "report (2).pdf");
  EXPECT_EQ(push(provider, "Documents", "report.pdf", "third", 2), "report (3).pdf");
  EXPECT_EQ(get(home("Documents\\report.pdf")), "report body");
  EXPECT_EQ(get(home("Documents\\report (2).pdf")), "second");
  EXPECT_EQ(push(provider, "Documents", ".profile", "p1", 3), ".profile");
  EXPECT_EQ(push(provider, "Documents", ".profile", "p2", 4), ".profile (2)");
  EXPECT_EQ(push(provider, "Documents", "a.tar.gz", "t1", 5), "a.tar.gz");
  EXPECT_EQ(push(provider, "Documents", "a.tar.gz", "t2", 6), "a.tar (2).gz");

  // Creating: an existing folder is used as it is; an empty file takes a free name.
  EXPECT_EQ(provider.create_entry("home", "Documents", kv::proto::FsCreateKind::Dir).value(), "Documents");
  EXPECT_EQ(logged("created=false"), 1u);
  EXPECT_EQ(provider.create_empty_file("home", "Documents/report.pdf").value(), "report (4).pdf");
  EXPECT_EQ(provider.create_empty_file("home", "Documents/.hidden").value(), ".hidden");
  EXPECT_EQ(provider.create_entry("home", "Documents/New", kv::proto::FsCreateKind::Dir).value(), "New");
  auto over_file = provider.create_entry("home", "Documents/report.pdf", kv::proto::FsCreateKind::Dir);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error(), FsErrorCode::NotADirectory);
  auto in_store = provider.create_entry("home", "AppData/Roaming/kelvara-agent/x", kv::proto::FsCreateKind::Dir);
  ASSERT_FALSE(in_store.ok());
  EXPECT_EQ(in_store.error(), FsErrorCode::PermissionDenied);
  EXPECT_FALSE(exists(std::string(kUserStore) + "\\x"));
}

TEST_F(RootedTransfers, Pull) {
  kv::files::WindowsFileProvider provider;
  link(home("Documents\\link.pdf"), home("Documents\\report.pdf"));
  auto dir = provider.start_outbound_transfer("home", "Documents");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), FsErrorCode::NotADirectory);
  auto store = provider.start_outbound_transfer("home", "AppData/Roaming/kelvara-agent/noise-private-key");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), FsErrorCode::PermissionDenied);

  auto handle = provider.start_outbound_transfer("home", "Documents/report.pdf");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(logged("[KL-HOST-FS] transfer start (out) root_id=\"home\" bytes=11"), 1u);
  auto& h = **handle;
  EXPECT_EQ(h.size(), 11u);
  EXPECT_EQ(h.read_chunk(7, 4).value(), bytes_of("body"));
  EXPECT_TRUE(h.read_chunk(7, 0).value().empty());
  EXPECT_FALSE(h.read_chunk(8, 4).ok());   // runs past the end
  EXPECT_FALSE(h.read_chunk(20, 1).ok());  // starts past it
  // Appended to after the pull started: every later read fails, even of bytes read before.
  put(home("Documents\\report.pdf"), "report body, longer now");
  EXPECT_FALSE(h.is_unchanged());
  auto stale = h.read_chunk(0, 4);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), FsErrorCode::IoError);

  // The pull of a link, and of a file that the open reaches through a link out of its
  // root: both refused, whatever the path looked like when it was checked.
  auto table = provider.table();
  const std::string root = table.roots.front().path;
  auto link_pull = fsp::open_validated_path(fsp::canonicalize(kHome).value() + "\\Documents\\link.pdf", root,
                                            table.deny);
  ASSERT_FALSE(link_pull.ok());
  EXPECT_EQ(link_pull.error(), FsErrorCode::OutsideRoot);
  link(home("swapped"), kOutside);
  auto swapped = fsp::open_validated_path(fsp::canonicalize(kHome).value() + "\\swapped\\victim.txt", root,
                                          table.deny);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(logged("[KL-HOST-FS] refused: the path changed between validate and open"), 1u);
}

TEST_F(RootedTransfers, Remove) {
  kv::files::WindowsFileProvider provider;
  put(home("Documents\\Full\\x.txt"), "x");
  std::filesystem::create_directories(host(home("Documents\\Empty")));
  link(home("Documents\\junction"), kOutside);

  EXPECT_EQ(provider.remove_entry("home", "Documents/Full").value(), FsDeleteOutcome::RefusedNotEmpty);
  EXPECT_TRUE(exists(home("Documents\\Full\\x.txt")));
  auto junction = provider.remove_entry("home", "Documents/junction");
  ASSERT_FALSE(junction.ok());
  EXPECT_EQ(junction.error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(logged("[KL-HOST-FS] refused: a removal named a link"), 1u);
  EXPECT_TRUE(exists(home("Documents\\junction")));
  auto root = provider.remove_entry("home", "");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), FsErrorCode::OutsideRoot);
  auto store = provider.remove_entry("home", "AppData/Roaming/kelvara-agent/noise-private-key");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), FsErrorCode::PermissionDenied);

  // The recycle bin refuses: nothing is removed, and nothing deleted for good.
  ASSERT_TRUE(kv::winsim::add_fault_rule({"SHFileOperationW", "report.pdf", 5, 1, 1}).ok());
  EXPECT_EQ(provider.remove_entry("home", "Documents/report.pdf").value(), FsDeleteOutcome::RefusedTrashUnavailable);
  EXPECT_EQ(get(home("Documents\\report.pdf")), "report body");
  EXPECT_EQ(logged("[KL-HOST-FS] trash unavailable — nothing removed"), 1u);

  EXPECT_EQ(provider.remove_entry("home", "Documents/report.pdf").value(), FsDeleteOutcome::Deleted);
  EXPECT_FALSE(exists(home("Documents\\report.pdf")));
  EXPECT_EQ(get("C:\\$Recycle.Bin\\$R1-report.pdf"), "report body");
  EXPECT_EQ(provider.remove_entry("home", "Documents/Empty").value(), FsDeleteOutcome::Deleted);
  EXPECT_FALSE(exists(home("Documents\\Empty")));
  EXPECT_EQ(logged("[KL-HOST-FS] removal done root_id=\"home\" outcome=deleted count=1"), 2u);
}

// The destination is checked again before every write and before the commit: a folder
// swapped for a link to somewhere outside the home after the reservation is never
// written into, and nothing is deleted through the link either.
TEST_F(RootedTransfers, PushIntoAFolderSwappedForALinkIsAbandoned) {
  std::filesystem::create_directories(host(home("Downloads")));
  put(std::string(kOutside) + "\\late.txt", "outside, same name as the push");
  const auto swap_downloads = [](const std::string& parked) {
    std::filesystem::rename(host(home("Downloads")), host(home(parked)));
    link(home("Downloads"), kOutside);
  };
  const auto unswap = [](const std::string& parked) {
    std::filesystem::remove(host(home("Downloads")));
    std::filesystem::rename(host(home(parked)), host(home("Downloads")));
  };
  kv::files::WindowsFileProvider provider;

  // Swapped between two writes: the second write is refused.
  auto first = provider.start_inbound_transfer("", "", "swap.txt", 11);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->write_chunk(bytes_of("part one")).ok());
  swap_downloads("Parked1");
  auto write = (*first)->write_chunk(bytes_of("part two"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), FsErrorCode::OutsideRoot);
  EXPECT_FALSE((*first)->commit().ok());
  (*first)->abort();
  EXPECT_FALSE(exists(std::string(kOutside) + "\\swap.txt"));
  EXPECT_EQ(logged("[KL-HOST-FS] refused: the destination moved outside its root"), 1u);
  unswap("Parked1");

  // Swapped after the last write: the commit is refused and the same-named file outside
  // stays as it was.
  auto second = provider.start_inbound_transfer("", "", "late.txt", 12);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)->write_chunk(bytes_of("all of it")).ok());
  swap_downloads("Parked2");
  auto commit = (*second)->commit();
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error(), FsErrorCode::OutsideRoot);
  (*second)->abort();
  EXPECT_EQ(get(std::string(kOutside) + "\\late.txt"), "outside, same name as the push");
  EXPECT_EQ(ls(kOutside).find("klpart"), std::string::npos) << ls(kOutside);
}

// Before every write and the commit the temporary name must still name the open file: once
// the file was renamed away and another file took its name, nothing more is written, and
// the commit never renames that other file over the reservation.
TEST_F(RootedTransfers, ATemporaryNameThatNoLongerNamesTheOpenFileIsNeverUsed) {
  kv::files::WindowsFileProvider provider;
  auto handle = provider.start_inbound_transfer("home", "Documents", "moved.txt", 21);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE((*handle)->write_chunk(bytes_of("first part")).ok());
  std::filesystem::rename(host(home("Documents\\.moved.txt.21.klpart")), host(home("Documents\\renamed.bin")));
  put(home("Documents\\.moved.txt.21.klpart"), "another program's file");

  auto write = (*handle)->write_chunk(bytes_of("second part"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), FsErrorCode::OutsideRoot);
  EXPECT_FALSE((*handle)->commit().ok());
  (*handle)->abort();
  EXPECT_EQ(get(home("Documents\\.moved.txt.21.klpart")), "another program's file");
  EXPECT_EQ(get(home("Documents\\renamed.bin")), "first part");
  EXPECT_EQ(get(home("Documents\\moved.txt")), "");
  EXPECT_EQ(logged("[KL-HOST-FS] refused: the destination moved outside its root"), 1u);

  // Renamed after the last write: the commit is refused the same way.
  auto late = provider.start_inbound_transfer("home", "Documents", "late.txt", 22);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE((*late)->write_chunk(bytes_of("all of it")).ok());
  std::filesystem::rename(host(home("Documents\\.late.txt.22.klpart")), host(home("Documents\\late-away.bin")));
  put(home("Documents\\.late.txt.22.klpart"), "not the push");
  auto commit = (*late)->commit();
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error(), FsErrorCode::OutsideRoot);
  EXPECT_EQ(get(home("Documents\\late.txt")), "");
  EXPECT_EQ(get(home("Documents\\.late.txt.22.klpart")), "not the push");
}

// Receipts of a process that ended without finishing them are cleared: the temporary file,
// and the reservation while it is still the empty file it was. Nothing else goes: a
// reservation the user wrote into since, a link now at a temporary name (and what it
// points at), and the receipts of a process still running.
TEST_F(RootedTransfers, ClearingCutOffReceiptsTouchesNothingElse) {
  const std::string notes = home("AppData\\Local\\receipt-notes");
  fsp::set_inbound_notes_dir(notes);
  const std::string docs = fsp::canonicalize(home("Documents")).value();
  // A process that starts receipts and ends at once, as if killed: no destructor runs.
  const auto cut_off = [&](const std::vector<std::pair<std::string, uint32_t>>& files, int hold_fd) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<fsp::InboundFile*> open;
      for (const auto& [name, id] : files) {
        auto reserved = fsp::reserve_unique_file(docs, name);
        if (!reserved) ::_exit(2);
        auto file = fsp::create_partial_file(*reserved, id);
        if (!file) ::_exit(3);
        const std::string part = "partial " + name;
        if (!fsp::write_inbound_chunk(*file, bytes_of(part))) ::_exit(4);
        open.push_back(new fsp::InboundFile(std::move(*file)));
      }
      char byte = 0;
      if (hold_fd >= 0) (void)!::read(hold_fd, &byte, 1);
      ::_exit(0);
    }
    return child;
  };
  const pid_t ended = cut_off({{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}}, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = cut_off({{"d.txt", 4}}, hold[0]);
  ASSERT_TRUE(kv::test::eventually([&] { return exists(home("Documents\\.d.txt.4.klpart")); }));

  put(home("Documents\\b.txt"), "the user's own words");
  std::filesystem::remove(host(home("Documents\\.c.txt.3.klpart")));
  link(home("Documents\\.c.txt.3.klpart"), std::string(kOutside) + "\\victim.txt");

  const fsp::AbandonedInbound cleared = fsp::clear_abandoned_inbound_files();
  EXPECT_EQ(cleared.notes, 3u);
  EXPECT_EQ(cleared.removed, 4u);  // a's part and reservation, b's part, c's reservation
  EXPECT_EQ(cleared.left, 1u);     // d's process still runs
  EXPECT_EQ(ls(home("Documents")), ".\n..\n.c.txt.3.klpart\n.d.txt.4.klpart\nb.txt\nd.txt\nreport.pdf\n");
  EXPECT_EQ(get(home("Documents\\b.txt")), "the user's own words");
  EXPECT_EQ(get(std::string(kOutside) + "\\victim.txt"), "outside the home");

  // Once that process has ended its receipt goes too, and the notes with it.
  ASSERT_EQ(::write(hold[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  ::close(hold[0]);
  ::close(hold[1]);
  const fsp::AbandonedInbound later = fsp::clear_abandoned_inbound_files();
  EXPECT_EQ(later.notes, 1u);
  EXPECT_EQ(later.removed, 2u);
  EXPECT_EQ(ls(home("Documents")), ".\n..\n.c.txt.3.klpart\nb.txt\nreport.pdf\n");
  EXPECT_TRUE(std::filesystem::is_empty(host(notes)));
  fsp::set_inbound_notes_dir("");
}

using FsTransfers = RootedTransfers;

// A push into a drive's root cut off with its process leaves its temporary file and its
// reservation directly in "\\?\C:\"; the next start clears both, as it does in any other
// folder, and a start after that finds nothing left.
TEST_F(FsTransfers, APushCutOffInADriveRootIsClearedAtTheNextStart) {
  const std::string notes = home("AppData\\Local\\receipt-notes");
  fsp::set_inbound_notes_dir(notes);
  const std::string root = fsp::canonicalize("C:\\").value();
  ASSERT_EQ(root, "\\\\?\\C:\\");
  const pid_t child = ::fork();
  if (child == 0) {
    auto reserved = fsp::reserve_unique_file(root, "pushed.txt");
    if (!reserved) ::_exit(2);
    auto file = fsp::create_partial_file(*reserved, 5);
    if (!file) ::_exit(3);
    if (!fsp::write_inbound_chunk(*file, bytes_of("the first half"))) ::_exit(4);
    (void)new fsp::InboundFile(std::move(*file));  // cut off: nothing is aborted
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(get("C:\\.pushed.txt.5.klpart"), "the first half");
  ASSERT_EQ(get("C:\\pushed.txt"), "");

  const fsp::AbandonedInbound cleared = fsp::clear_abandoned_inbound_files();
  EXPECT_EQ(cleared.notes, 1u);
  EXPECT_EQ(cleared.removed, 2u);
  EXPECT_EQ(cleared.left, 0u);
  EXPECT_FALSE(exists("C:\\.pushed.txt.5.klpart"));
  EXPECT_FALSE(exists("C:\\pushed.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(host(notes)));

  const fsp::AbandonedInbound later = fsp::clear_abandoned_inbound_files();
  EXPECT_EQ(later.notes, 0u);
  EXPECT_EQ(later.left, 0u);
  fsp::set_inbound_notes_dir("");
}

}  // namespace rooted_transfers_test
