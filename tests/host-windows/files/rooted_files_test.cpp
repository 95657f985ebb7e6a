// Which files a viewer reaches: resolution of (root, path) pairs, listings, and the roots
// a provider serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/storage/state_store.hpp"
#include "host-core/fs_provider/extra_roots.hpp"
#include "host-core/fs_provider/resolve.hpp"
#include "host-windows/files/extra_roots_dir.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/file_attributes.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/security.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "platform/sim/winsim_sessions.hpp"
#include "tests/host-windows/files/files_fixture.hpp"

namespace rooted_files_test {

namespace fsp = kv::fs_provider;
using kv::proto::FsErrorCode;
using kv::proto::FsRootKind;

// Each test makes its own provider, after the stores, drives, links or environment that the
// provider is to find are in place. Only winsim() is added to the base fixture: it builds a
// command line, which Roots runs to attach drives.
class RootedFiles : public kv::test::FilesTest {
 protected:
  // The winsim command of the build, with this test's machine.
  static std::string winsim(const std::string& args) { return std::string(KV_WINSIM_BIN) + " " + args; }
};

// One row gives a root id and a path as the viewer sends them. A row with no code must resolve to
// `resolved`; a row with a code must fail with exactly that code.
struct ResolveCase {
  const char* root;
  const char* path;
  std::optional<FsErrorCode> code;  // none: resolves
  const char* resolved;             // the Windows path it resolves to, when it does
  const char* log;                  // the refusal logged, or ""
};

// Runs each row against one provider's table and checks the result together with the log, because
// the error code alone does not tell the two kinds of OutsideRoot apart.
TEST_F(RootedFiles, Resolve) {
  // The link points back at its own parent, so Documents/again/again/report.pdf goes through it
  // twice and must still come out as Documents\report.pdf.
  link(home("Documents\\again"), home("Documents"));  // a link inside the root
  link(home("escape"), kOutside);                     // a link out of it
  // The target is also under the home, so the root check alone would let it through. The row for
  // to-store/agent-token therefore shows that the deny list is applied to where a link leads, not
  // to the path as sent.
  link(home("to-store"), kUserStore);                 // a link into a store
  std::filesystem::create_directories(host(home("AppData\\Local\\Temp")));
  // The machine-wide identity came from another user's store, which still holds it.
  put("C:\\Users\\bob\\Store\\noise-private-key", "bob's key");
  // The line ending must not become part of the denied path, or the rows for bob's store would not
  // match. Only the store is denied: the row for its parent, Users/bob, resolves.
  put(std::string(kMachineStore) + "\\.identity-origin-user", "C:\\Users\\bob\\Store\r\n");
  // Gives the upper-case PROGRAMDATA row a file that exists, so its refusal is not just a missing
  // name.
  put(std::string(kMachineStore) + "\\noise-private-key", "the machine's key");
  kv::files::WindowsFileProvider provider;
  // Made after the table, and in another case than its deny entry, which was taken as it
  // is written: the entry still matches, as the file system's names compare without case.
  put("C:\\PROGRAM FILES (X86)\\Tool\\tool.exe", "tool");

  // The rows keep pointers from c_str() into these two strings, so both must stay alive and
  // unchanged while the table is in use.
  const std::string outside = "[KL-HOST-FS] refused: resolves outside its root";
  const std::string denied = "[KL-HOST-FS] refused: deny-listed prefix";
  // Malformed input (dot segments, "~", stray or doubled slashes, a backslash, a colon) gives
  // OutsideRoot with nothing logged, while a link leading out gives the same code with a log line.
  // A malformed root id such as "ho/me" is OutsideRoot too, but a well-formed unknown one is
  // NotFound. Root ids compare with case, so "Home" is not found, though names inside a root
  // ignore case.
  const ResolveCase cases[] = {
      {"home", "", std::nullopt, kHome, ""},
      {"home", "Documents/report.pdf", std::nullopt, "C:\\Users\\alice\\Documents\\report.pdf", ""},
      {"home", "Documents/again/again/report.pdf", std::nullopt, "C:\\Users\\alice\\Documents\\report.pdf", ""},
      {"vol0", "Users/alice/Documents", std::nullopt, "C:\\Users\\alice\\Documents", ""},
      {"home", "AppData/Roaming/kelvara-agent/noise-private-key", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"home", "AppData/Roaming/kelvara-agent", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"home", "AppData/Roaming/app.kelvara.desktop/host-extra-roots", FsErrorCode::PermissionDenied, "",
       denied.c_str()},
      {"home", "to-store/agent-token", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "ProgramData/Kelvara/agent", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "Users/bob/Store/noise-private-key", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "Users/bob", std::nullopt, "C:\\Users\\bob", ""},
      {"vol0", "Program Files (x86)/Tool/tool.exe", FsErrorCode::PermissionDenied, "", denied.c_str()},
      // Names in another case reach the same entries, and the same refusals.
      {"home", "DOCUMENTS/Report.PDF", std::nullopt, "C:\\Users\\alice\\Documents\\report.pdf", ""},
      {"vol0", "users/ALICE/documents", std::nullopt, "C:\\Users\\alice\\Documents", ""},
      {"home", "APPDATA/ROAMING/KELVARA-AGENT/NOISE-PRIVATE-KEY", FsErrorCode::PermissionDenied, "",
       denied.c_str()},
      {"home", "appdata/roaming/Kelvara-Agent/agent-token", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"home", "AppData/Roaming/APP.KELVARA.DESKTOP/host-extra-roots", FsErrorCode::PermissionDenied, "",
       denied.c_str()},
      {"vol0", "PROGRAMDATA/KELVARA/AGENT/NOISE-PRIVATE-KEY", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "programdata/kelvara/Agent", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "USERS/BOB/STORE/noise-private-key", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "program files (x86)/TOOL/TOOL.EXE", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"vol0", "WINDOWS/system32", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"home", "ESCAPE/victim.txt", FsErrorCode::OutsideRoot, "", outside.c_str()},
      {"vol0", "Windows/System32", FsErrorCode::PermissionDenied, "", denied.c_str()},
      {"home", "escape", FsErrorCode::OutsideRoot, "", outside.c_str()},
      {"home", "escape/victim.txt", FsErrorCode::OutsideRoot, "", outside.c_str()},
      {"home", "..", FsErrorCode::OutsideRoot, "", ""},
      {"home", "Documents/../AppData", FsErrorCode::OutsideRoot, "", ""},
      {"home", "./Documents", FsErrorCode::OutsideRoot, "", ""},
      {"home", "~", FsErrorCode::OutsideRoot, "", ""},
      {"home", "/Documents", FsErrorCode::OutsideRoot, "", ""},
      {"home", "Documents/", FsErrorCode::OutsideRoot, "", ""},
      {"home", "Documents//report.pdf", FsErrorCode::OutsideRoot, "", ""},
      {"home", "Documents\\report.pdf", FsErrorCode::OutsideRoot, "", ""},
      {"home", "C:/Windows", FsErrorCode::OutsideRoot, "", ""},
      {"", "", FsErrorCode::OutsideRoot, "", ""},
      {"ho/me", "", FsErrorCode::OutsideRoot, "", ""},
      {"Home", "", FsErrorCode::NotFound, "", ""},
      {"vol9", "", FsErrorCode::NotFound, "", ""},
      {"home", "missing.txt", FsErrorCode::NotFound, "", ""},
      {"home", "Documents/report.pdf/inside", FsErrorCode::NotFound, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    // The sink keeps its lines from row to row, so each row is judged by how many lines it adds.
    const size_t before = lines().size();
    // Calls the resolver directly rather than through list_directory, whose own "directory listed"
    // line would upset the count.
    auto r = fsp::resolve_rooted_path(provider.table(), c.root, c.path);
    if (c.code) {
      // ASSERT rather than EXPECT, so that error() is not read from a result that holds a path.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.code);
    } else {
      ASSERT_TRUE(r.ok()) << static_cast<int>(r.error());
      // The expected path goes through canonicalize as well, so a row can hold a plain Windows
      // path whatever form the resolver returns.
      EXPECT_EQ(*r, fsp::canonicalize(c.resolved).value());
    }
    const auto after = lines();
    // Tests the first character: an empty string means that the row must log nothing.
    if (*c.log) {
      // Exactly one line per refusal. The ASSERT also guarantees that back() below has a line to
      // return.
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_NE(after.back().find(c.log), std::string::npos) << after.back();
      // The line must name the root id as the viewer sent it, in quotes.
      EXPECT_NE(after.back().find(std::string("root_id=\"") + c.root + "\""), std::string::npos) << after.back();
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

// Fills one folder with entries that differ in kind, attribute and link target, then checks order,
// flags, sizes and times from a single listing of it.
TEST_F(RootedFiles, List) {
  namespace flag = kv::proto::fs_entry_flags;
  const std::string docs = home("Documents");
  put(docs + "\\b.txt", "bb");
  // Hidden by its leading dot alone, as no attribute is set on it; secret.txt below gets the
  // attribute instead. Both must come out with the same flag.
  put(docs + "\\.profile", "p");
  put(docs + "\\secret.txt", "s");
  // This name and "a:b" exist on disk but are missing from the expected list. Resolve shows that
  // "~" is refused as a path, so a viewer could not ask for such an entry.
  put(docs + "\\~", "tilde");
  put(docs + "\\a:b", "colon");
  std::filesystem::create_directories(host(docs + "\\Zeta"));
  std::filesystem::create_directories(host(docs + "\\Alpha"));
  // Four links, one for each outcome: out of the root, inside it, to nothing, and into a denied
  // store. Only aa-in may come back without the bad-link flag.
  link(docs + "\\aa-out", kOutside);
  link(docs + "\\aa-in", docs + "\\Alpha");
  link(docs + "\\aa-dangling", docs + "\\nowhere");
  link(docs + "\\aa-store", kUserStore);
  ASSERT_TRUE(kv::win::set_file_attributes(docs + "\\secret.txt", kv::win::FILE_ATTRIBUTE_HIDDEN).ok());
  ASSERT_TRUE(kv::win::set_file_attributes(docs + "\\b.txt", kv::win::FILE_ATTRIBUTE_READONLY).ok());
  kv::files::WindowsFileProvider provider;

  auto entries = provider.list_directory("home", "Documents");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Directories come first, then everything else by name. A link sorts with the files even when it
  // leads to a directory, as aa-in does. Of the twelve entries on disk ten are listed.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", ".profile", "aa-dangling", "aa-in", "aa-out",
                                             "aa-store", "b.txt", "report.pdf", "secret.txt"}));
  // Returns a copy. A missing name records a failure and yields a default entry, so the checks
  // that follow still run.
  auto find = [&](const std::string& n) {
    for (const auto& e : *entries)
      if (e.name == n) return e;
    ADD_FAILURE() << n;
    return kv::proto::FsEntry{};
  };
  EXPECT_EQ(find("Alpha").kind, kv::proto::FsEntryKind::Directory);
  EXPECT_EQ(find(".profile").flags, flag::kHidden);
  EXPECT_EQ(find("secret.txt").flags, flag::kHidden);
  EXPECT_EQ(find("b.txt").flags, flag::kReadOnly);
  EXPECT_EQ(find("b.txt").size, 2u);
  EXPECT_EQ(find("aa-in").kind, kv::proto::FsEntryKind::Link);
  EXPECT_EQ(find("aa-in").flags, 0);
  EXPECT_EQ(find("aa-out").flags, flag::kBadLink);
  EXPECT_EQ(find("aa-dangling").flags, flag::kBadLink);
  // The store lies inside the root, yet the link counts as bad because its target is denied.
  EXPECT_EQ(find("aa-store").flags, flag::kBadLink);
  EXPECT_EQ(find("aa-store").size, 0u);
  // The epoch of file_clock is up to the library, so the time is converted to the system clock
  // before it is cut to whole milliseconds since 1970.
  const auto mtime = std::filesystem::last_write_time(host(docs + "\\report.pdf"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                      .count();
  EXPECT_EQ(find("report.pdf").mtime_ms, ms);
  // Must be checked here, before the further listings below can add lines of their own.
  EXPECT_EQ(logged("[KL-HOST-FS] directory listed"), 1u);

  // The store's entry in its parent's listing is marked, and browsing into it refused.
  auto roaming = provider.list_directory("home", "AppData/Roaming");
  ASSERT_TRUE(roaming.ok());
  // Both stores set up by the fixture are in this folder. The mask lets other flags be set beside
  // the deny mark.
  for (const auto& e : *roaming) EXPECT_EQ(e.flags & flag::kDenyListed, flag::kDenyListed) << e.name;
  auto store = provider.list_directory("home", "AppData/Roaming/kelvara-agent");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), FsErrorCode::PermissionDenied);
  auto file = provider.list_directory("home", "Documents/report.pdf");
  ASSERT_FALSE(file.ok());
  // The path resolves, so the failure comes from listing a file. Going through a file to a name
  // below it is NotFound instead, as a row in Resolve shows.
  EXPECT_EQ(file.error(), FsErrorCode::NotADirectory);
}

// Follows one provider as drives and the extra-roots setting change, to show which calls refresh
// its table and which use the one it has.
TEST_F(RootedFiles, Roots) {
  // The CD drive is not served and uses up no number: E: becomes vol1, not vol2.
  ASSERT_EQ(kv::test::run_command(winsim("drive add D: cdrom")).status, 0);
  ASSERT_EQ(kv::test::run_command(winsim("drive add E: removable")).status, 0);
  // Makes the Fonts folder exist, so the "fonts" root below is left out for being denied and not
  // for being missing.
  put("C:\\Windows\\Fonts\\a.ttf", "font");
  put("C:\\Data\\file.txt", "f");
  kv::files::WindowsFileProvider provider;
  EXPECT_TRUE(provider.is_available());
  EXPECT_TRUE(provider.can_create());
  EXPECT_TRUE(provider.can_delete());

  using Root = kv::proto::FsRoot;
  auto roots = provider.list_roots();
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ(*roots, (std::vector<Root>{{"home", "Home", FsRootKind::Home, true},
                                       {"vol0", "C:", FsRootKind::Volume, true},
                                       {"vol1", "E:", FsRootKind::Removable, true}}));
  EXPECT_EQ(logged("[KL-HOST-FS] roots listed roots=3"), 1u);

  // The operator's extra roots (in the pinned store) show at the next listing; one that
  // is missing, a file or under a deny-listed prefix is left out; one named "home" is
  // listed but never found.
  ASSERT_TRUE(kv::storage::write_state_key(
                  "host-extra-roots",
                  R"([{"id":"data","path":"C:\\Data","note":1},["gone","C:\\Nowhere"],)"
                  R"(["file","C:\\Data\\file.txt"],["fonts","C:\\Windows\\Fonts"],["home","C:\\Data"]])")
                  .ok());
  // The same provider reads the setting again here. It accepts both shapes of entry, an object
  // with id and path or a two-item array, and ignores the unknown "note" field. Of the five
  // entries only "data" and the second "home" remain.
  roots = provider.list_roots();
  ASSERT_TRUE(roots.ok());
  // Extra roots stand between the home and the volumes. Their label is the last part of the path,
  // not the id, so both read "Data".
  EXPECT_EQ(*roots, (std::vector<Root>{{"home", "Home", FsRootKind::Home, true},
                                       {"data", "Data", FsRootKind::WellKnown, true},
                                       {"home", "Data", FsRootKind::WellKnown, true},
                                       {"vol0", "C:", FsRootKind::Volume, true},
                                       {"vol1", "E:", FsRootKind::Removable, true}}));
  auto listed = provider.list_directory("data", "");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);  // file.txt, victim.txt

  // Removed from the setting: listing still works until a refreshing call, then NotFound.
  ASSERT_TRUE(kv::storage::write_state_key("host-extra-roots", "[]").ok());
  EXPECT_TRUE(provider.list_directory("data", "").ok());
  // create_entry refreshes the table before it looks up the root, so the removed root is already
  // gone and no folder is made.
  auto created = provider.create_entry("data", "new", kv::proto::FsCreateKind::Dir);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), FsErrorCode::NotFound);
  EXPECT_FALSE(exists("C:\\Data\\new"));
  // The call that worked above now fails, because create_entry has replaced the table it uses.
  auto gone = provider.list_directory("data", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), FsErrorCode::NotFound);

  // A malformed setting gives no extra roots at all.
  for (const char* bad : {R"([{"id":"data"}])", R"([{"id":"a","id":"b","path":"C:\\Data"}])",
                          R"([["data","C:\\Data"]] x)", R"([{"id":1,"path":"C:\\Data"}])"})
    EXPECT_TRUE(fsp::parse_extra_roots_json(bad).empty()) << bad;
}

// USERPROFILE is unset first, so HOME supplies the home root; with both unset there is no home
// root and the list starts at vol0. A new provider is made after each change.
TEST_F(RootedFiles, HomeFromEnvironment) {
  set_env("USERPROFILE", nullptr);
  set_env("HOME", "C:\\Data");
  auto roots = kv::files::WindowsFileProvider().list_roots();
  ASSERT_TRUE(roots.ok());
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ(roots->front().id, "home");
  // A listed root carries no path, so the folder behind "home" is read from the table.
  EXPECT_EQ(kv::files::WindowsFileProvider().table().roots.front().path, fsp::canonicalize("C:\\Data").value());

  set_env("HOME", nullptr);
  roots = kv::files::WindowsFileProvider().list_roots();
  ASSERT_TRUE(roots.ok());
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ(roots->front().id, "vol0");
}

// A profile belongs to its user, SYSTEM and Administrators: what one user's worker serves
// (it runs as that user) never reaches another user's profile, neither for a pull, a
// listing nor a push, while each reaches its own.
TEST_F(RootedFiles, AnotherUsersProfileIsUnreachable) {
  ASSERT_TRUE(kv::winsim::add_session(2, std::string("bob")).ok());  // bob's first logon makes his profile
  put("C:\\Users\\bob\\Documents\\secret.txt", "bob's secret");

  // The list Windows gives a profile, inherited by what is inside.
  for (const char* user : {"alice", "bob"}) {
    // Only the descriptor is asked for, hence the four null outputs. Windows allocates it, and the
    // text made from it, for the caller, who frees both with LocalFree.
    kv::win::PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string profile = *kv::utf8_to_utf16(std::string("C:\\Users\\") + user);
    ASSERT_EQ(kv::win::GetNamedSecurityInfoW(profile.c_str(), kv::win::SE_FILE_OBJECT,
                                             kv::win::DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                             &sd),
              kv::win::ERROR_SUCCESS);
    kv::win::LPWSTR text = nullptr;
    ASSERT_TRUE(kv::win::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, kv::win::SDDL_REVISION_1, kv::win::DACL_SECURITY_INFORMATION, &text, nullptr));
    // P protects the list, so nothing is inherited from C:\Users. OICI passes each entry on to
    // files and folders inside, and FA is full access, here for SYSTEM, Administrators and the
    // profile's own user.
    EXPECT_EQ(*kv::utf16_to_utf8(text),
              "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kv::winsim::account_sid(user) + ")");
    kv::win::LocalFree(text);
    kv::win::LocalFree(sd);
  }

  struct Reach {
    const char* user;
    const char* own;    // a file in the user's own profile, from vol0
    const char* other;  // one in the other user's
  };
  // The rows mirror each other: the file one user is refused is the one the other pulls. That
  // shows the file exists and that the user, not the path, decides.
  const Reach reaches[] = {
      {"alice", "Users/alice/Documents/report.pdf", "Users/bob/Documents/secret.txt"},
      {"bob", "Users/bob/Documents/secret.txt", "Users/alice/Documents/report.pdf"},
  };
  for (const auto& r : reaches) {
    SCOPED_TRACE(r.user);
    // Both variables are set before the provider is made: the first picks the user the simulated
    // process runs as, the second moves the home root to that user's profile.
    set_env("WINSIM_PROCESS_USER", r.user);
    set_env("USERPROFILE", (std::string("C:\\Users\\") + r.user).c_str());
    kv::files::WindowsFileProvider provider;
    // Cuts the last part off twice: Users/bob/Documents/secret.txt gives Users/bob/Documents, then
    // Users/bob.
    const std::string other_dir = std::string(r.other).substr(0, std::string(r.other).rfind('/'));
    const std::string other_profile = other_dir.substr(0, other_dir.rfind('/'));

    auto own = provider.start_outbound_transfer("vol0", r.own);
    EXPECT_TRUE(own.ok());
    // Goes through vol0, which spans both profiles, so the root check has no reason to refuse and
    // the refusal must come from the profile's access list.
    auto pull = provider.start_outbound_transfer("vol0", r.other);
    ASSERT_FALSE(pull.ok());
    EXPECT_EQ(pull.error(), FsErrorCode::PermissionDenied);
    auto listing = provider.list_directory("vol0", other_profile);
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error(), FsErrorCode::PermissionDenied);
    auto push = provider.start_inbound_transfer("vol0", other_dir, "planted.txt", 7);
    ASSERT_FALSE(push.ok());
    EXPECT_EQ(push.error(), FsErrorCode::PermissionDenied);
    // Looks at the host's files directly, not through the provider, so a file that was planted
    // would show even though this user may not read the folder.
    EXPECT_FALSE(exists("C:\\" + std::string(other_dir) + "/planted.txt"));
    auto made = provider.create_entry("vol0", other_dir + "/new-folder", kv::proto::FsCreateKind::Dir);
    EXPECT_FALSE(made.ok());
    auto removed = provider.remove_entry("vol0", r.other);
    EXPECT_FALSE(removed.ok());
    // The next round needs this too: bob's own pull uses the very file that alice has just tried
    // to remove.
    EXPECT_TRUE(exists("C:\\" + std::string(r.other)));
  }
  set_env("WINSIM_PROCESS_USER", nullptr);
}

// Plain TEST, as these functions work on text and numbers alone and need no simulated machine.
TEST(RootedPaths, ContainmentAndTime) {
  struct Case {
    const char* path;
    const char* prefix;
    bool inside;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Users\\alice\\Documents", "\\\\?\\C:\\Users\\alice", true},
      {"\\\\?\\C:\\Users\\alice", "\\\\?\\C:\\Users\\alice", true},
      {"\\\\?\\C:\\Users\\alice2", "\\\\?\\C:\\Users\\alice", false},  // not a string prefix test
      // Names compare as the file system compares them: ordinal, without case.
      {"\\\\?\\C:\\Users\\Alice\\x", "\\\\?\\C:\\Users\\alice", true},
      {"\\\\?\\C:\\PROGRAMDATA\\KELVARA\\AGENT\\NOISE-PRIVATE-KEY", "\\\\?\\C:\\ProgramData\\Kelvara\\agent", true},
      {"\\\\?\\C:\\Users\\alice\\Documents", "\\\\?\\C:\\USERS\\ALICE", true},
      {"\\\\?\\C:\\Users\\\u00c9lodie\\\u00c5r", "\\\\?\\C:\\users\\\u00e9LODIE", true},
      {"\\\\?\\C:\\Users\\\u0416\u0435\u043d\u044f", "\\\\?\\C:\\Users\\\u0436\u0415\u041d\u042f", true},
      {"\\\\?\\C:\\Users\\Strasse", "\\\\?\\C:\\Users\\Stra\u00dfe", false},  // no folding beyond case
      {"\\\\?\\C:\\Users\\alice2", "\\\\?\\C:\\USERS\\ALICE", false},
      {"\\\\?\\C:\\Users", "\\\\?\\C:\\Users\\alice", false},
      {"\\\\?\\D:\\Users\\alice", "\\\\?\\C:\\Users\\alice", false},
      {"\\\\?\\C:\\Program Files (x86)\\Tool", "C:\\Program Files (x86)", true},  // verbatim and plain
      {"\\\\?\\c:\\Windows\\System32", "C:/Windows", true},
      {"\\\\?\\C:\\ProgramData", "C:\\Windows\\..\\ProgramData\\.", true},  // lexical form
      {"\\\\?\\C:\\anything", "\\\\?\\C:\\", true},
      {"/tmp/outside", "\\\\?\\C:\\", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fsp::path_starts_with(c.path, c.prefix), c.inside) << c.path << " | " << c.prefix;
  // "." is dropped, ".." takes "b" away, slashes turn into backslashes and the verbatim prefix is
  // added.
  EXPECT_EQ(fsp::lexical_canonical("C:/a/./b/../c"), "\\\\?\\C:\\a\\c");

  // A FILETIME counts 100-nanosecond ticks from 1601; this is the count at the start of 1970, so
  // it maps to 0.
  constexpr uint64_t kEpoch = 116444736000000000ull;
  EXPECT_EQ(fsp::filetime_to_unix_ms(kEpoch), 0);
  // 12,345,678 ticks at 10,000 to the millisecond are 1234.5678 ms, cut to 1234.
  EXPECT_EQ(fsp::filetime_to_unix_ms(kEpoch + 12'345'678), 1234);
  // Before 1970 the result is negative and is cut toward zero, to -1234 and not -1235. The input
  // is unsigned, so a plain unsigned subtraction would wrap here.
  EXPECT_EQ(fsp::filetime_to_unix_ms(kEpoch - 12'345'678), -1234);
  EXPECT_EQ(fsp::filetime_to_unix_ms(0), -11644473600000);
}

// Walks through which folder supplies the extra roots. The fixture's desktop file holds "[]",
// which counts as listing none, so the agent's folder wins once it has a list; when both have one,
// the desktop app's folder wins.
TEST_F(RootedFiles, ExtraRootsDirectory) {
  const std::string agent = "C:\\Users\\alice\\AppData\\Roaming\\kelvara-agent";
  const std::string list = R"([["data","C:\\Data"]])";
  // Neither lists roots: the desktop app's folder.
  EXPECT_EQ(kv::files::resolve_extra_roots_dir(agent), kDesktopStore);
  put(agent + "\\host-extra-roots", list);
  EXPECT_EQ(kv::files::resolve_extra_roots_dir(agent), agent);
  put(std::string(kDesktopStore) + "\\host-extra-roots", list);
  EXPECT_EQ(kv::files::resolve_extra_roots_dir(agent), kDesktopStore);
}

}  // namespace rooted_files_test
