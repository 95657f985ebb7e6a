// The virtual display driver's installation and removal against the simulated machine's
// certificate stores, device tree and pnputil stand-in, with certificates made by openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host-service/vdd_install.hpp"
#include "platform/win/process.hpp"
#include "platform/base/clock.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_devices.hpp"
#include "tests/host-service/cli_machine_fixture.hpp"
#include "tests/support/build_keys.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::service {
namespace vdd_install_test {

namespace fs = std::filesystem;

// The executable path handed to every install and remove call here. The package is looked for in
// the `vdd` folder beside this path, wherever the running module is.
constexpr const char* kProtected = "C:\\Program Files\\Kelvara\\kelvara-host-service.exe";
// Where `install` lays the package. It has to stay the `vdd` folder directly under kProtected's
// folder, because find_vdd_package is given the parent and looks for `vdd` itself.
constexpr const char* kStaged = "C:\\Program Files\\Kelvara\\vdd";

// Sets up the driver options over the simulated machine, so that a test steers the outcome through
// `interface_opens_` and `options_`, then reads the result from the stores' files, the pnputil
// state, the log and the printed text.
class VddInstall : public test::CliMachineTest {
 protected:
  void SetUp() override {
    CliMachineTest::SetUp();
    // The options keep a pointer to the fixture's clock, so waits are recorded for take_sleeps
    // instead of slept through.
    options_.clock = &clock_;
    // The callback reads the member at the moment it is asked, so a test can flip
    // `interface_opens_` between an install and a removal without building the options again.
    options_.control_opens = [this] { return interface_opens_; };
  }
  // The four files in `folder`, the certificate's bytes taken from `cer`.
  static void lay_package(const fs::path& folder, const fs::path& cer, const std::string& suffix_case = "") {
    fs::create_directories(folder);
    auto name = [&](std::string n) {
      // Only the exact value "upper" changes the names; anything else leaves them in mixed case.
      // The cast to unsigned char is needed because toupper is undefined for a negative char.
      if (suffix_case == "upper")
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return folder / n;
    };
    // The inf, dll and cat are placeholder text; of the four files just the certificate has real
    // content.
    test::write_host_file(name("KelvaraVdd.inf"), "[Version]\r\nClass=Display\r\nProvider=\"Kelvara\"\r\n");
    test::write_host_file(name("KelvaraVdd.dll"), "MZ driver");
    test::write_host_file(name("KelvaraVdd.cat"), "catalog");
    // Overwriting lets one test lay the package several times in the same folder; without it the
    // second `install` of a test would throw here.
    fs::copy_file(cer, name("KelvaraVdd.cer"), fs::copy_options::overwrite_existing);
  }
  // An openssl-made certificate in the test's own folder.
  fs::path make_cert(const std::string& name, const std::string& subject, bool pem = false) {
    const fs::path der = root_ / (name + ".der");
    // `-nodes` leaves the key unencrypted, so openssl asks for no passphrase, and `2>&1` puts its
    // complaints into `r.out` for the failure message.
    const auto r = test::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                     (root_ / (name + ".key")).string() + "' -subj '/CN=" + subject +
                                     "' -days 30 -outform DER -out '" + der.string() + "' 2>&1");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a path cannot do.
    EXPECT_EQ(r.status, 0) << r.out;
    if (!pem) return der;
    return to_pem(der, name);
  }
  fs::path to_pem(const fs::path& der, const std::string& name) {
    const fs::path out = root_ / (name + ".pem");
    const auto r = test::run_command("openssl x509 -inform DER -in '" + der.string() + "' -outform PEM -out '" +
                                     out.string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
  }
  static std::string fingerprint(const fs::path& der) {
    return test::run_command("openssl x509 -inform DER -in '" + der.string() + "' -noout -fingerprint -sha256").out;
  }
  static fs::path stores() { return winsim::root() / "machine" / "certstores"; }
  // sha256sum of every certificate file in both stores (empty when there is none).
  static std::string store_sums() {
    // Sorting makes the text independent of directory order, so two equal sums mean the same file
    // names with the same bytes. `xargs -r` runs nothing on an empty list, where sha256sum would
    // otherwise hash its empty input, and a failed `cd` also gives an empty string.
    return test::run_command("cd '" + stores().string() + "' 2>/dev/null && find . -type f | sort | xargs -r sha256sum")
        .out;
  }
  static std::vector<fs::path> store_files(const std::string& store) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a store folder that does not exist yet gives an empty list instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(stores() / store, ec)) out.push_back(e.path());
    return out;
  }
  // Lays a fresh package on every call, so anything planted in the staged folder's four names
  // beforehand is overwritten. It uses the live function, which returns the Status, where
  // install_vdd_driver prints its outcome.
  Status install(const fs::path& cer) {
    lay_package(winsim::host_path(kStaged), cer);
    auto pkg = find_vdd_package("C:\\Program Files\\Kelvara");
    if (!pkg) return Error("no package");
    return install_vdd_driver_live(*pkg, kProtected, options_);
  }

  ManualClock clock_;
  bool interface_opens_ = true;
  VddOptions options_;
};

TEST_F(VddInstall, FindsTheFourFilesIgnoringCase) {
  const fs::path cer = test::vdd_test_certificate();
  lay_package(winsim::host_path("C:\\a\\vdd"), cer, "upper");
  auto pkg = find_vdd_package("C:\\a");
  ASSERT_TRUE(pkg.has_value());
  // The path comes back with the spelling found on disk, not the one searched for.
  EXPECT_EQ(pkg->cat, "C:\\a\\vdd\\KELVARAVDD.CAT");
  lay_package(winsim::host_path("C:\\b\\vdd"), cer);
  fs::remove(winsim::host_path("C:\\b\\vdd\\KelvaraVdd.cat"));
  // Three of the four files plus a name that merely begins with the fourth: the match must be on
  // the whole name.
  test::write_host_file(winsim::host_path("C:\\b\\vdd\\KelvaraVdd.cat.old"), "x");
  EXPECT_FALSE(find_vdd_package("C:\\b").has_value());
  EXPECT_FALSE(find_vdd_package("C:\\nowhere").has_value());
}

TEST_F(VddInstall, TrustsOnlyThePinnedDerCertificate) {
  const fs::path right = test::vdd_test_certificate();
  // A SHA-256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(pinned_vdd_certificate_sha256().size(), 64u);
  // Each case passes the checks that come before the one it is meant to fail. The PEM file would
  // not match the pin either, so its message shows that the form is checked before the pin.
  struct Case {
    std::string name;
    fs::path cer;
    std::string pin;  // empty: the build's
    std::string error;
  } cases[] = {
      {"pem", to_pem(right, "right"), "", "is not a DER certificate (expected a SEQUENCE)"},
      {"unpinned", make_cert("unpinned", "Kelvara Virtual Display Driver"), "",
       "is not the virtual display driver certificate this build trusts"},
      {"wrong subject", make_cert("other", "Someone Else"), "", "is not the virtual display driver certificate"},
  };
  // A certificate pinned but made out to another subject is refused too.
  const fs::path other = root_ / "other.der";
  // This must follow the `cases` initialiser, whose make_cert("other") writes other.der. sha256sum
  // prints 64 digits and then the file name; `cut` keeps the digits and substr drops the newline.
  const auto other_pin = test::run_command("sha256sum '" + other.string() + "' | cut -c1-64").out.substr(0, 64);
  cases[2].pin = other_pin;
  cases[2].error = "is not a certificate for \"Kelvara Virtual Display Driver\" (subject \"Someone Else\")";
  // Every refusal below is compared with this snapshot: a refused certificate must leave both
  // stores as they were.
  const std::string before = store_sums();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.pinned_certificate_sha256 = c.pin;
    const auto st = install(c.cer);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().one_line().find(c.error), std::string::npos) << st.error().one_line();
    EXPECT_EQ(store_sums(), before);
    // The refusal comes before the driver package is touched, so pnputil must not have run at all.
    EXPECT_TRUE(winsim::read_pnp_state().pnputil_calls.empty());
  }
  // The last case left other.der's pin in the options, under which the right certificate would be
  // refused below.
  options_.pinned_certificate_sha256.clear();
  // The staged certificate is read as any file another account might have put there: one
  // over the certificate cap, or a link (here to the right certificate), is refused unread.
  const fs::path huge = root_ / "huge.der";
  // One byte over the cap, filled with 0x30, the DER tag of a SEQUENCE, so the first byte looks
  // right and the size is what gets it refused.
  test::write_host_file(huge, std::string(kMaxVddCertificateBytes + 1, '\x30'));
  struct Refused {
    const char* name;
    std::function<void()> plant;
    const char* error;
  } refused[] = {
      {"over the cap", [&] { fs::copy_file(huge, winsim::host_path(std::string(kStaged) + "\\KelvaraVdd.cer"),
                                           fs::copy_options::overwrite_existing); },
       "is too large"},
      {"a link", [&] {
         const fs::path cer = winsim::host_path(std::string(kStaged) + "\\KelvaraVdd.cer");
         // create_symlink fails on a name that exists, so the laid certificate goes first. The
         // link leads to the pinned certificate, so its content gives no ground for refusal.
         fs::remove(cer);
         fs::create_symlink(right, cer);
       },
       "is a link or junction"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    lay_package(winsim::host_path(kStaged), right);
    r.plant();
    auto pkg = find_vdd_package("C:\\Program Files\\Kelvara");
    ASSERT_TRUE(pkg.has_value());
    // Called directly, because `install` would lay the package again and undo the plant.
    const auto st = install_vdd_driver_live(*pkg, kProtected, options_);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().one_line().find(r.error), std::string::npos) << st.error().one_line();
    EXPECT_EQ(store_sums(), before);
    // Needed after the link case: the next lay_package would copy the right certificate through
    // the link onto itself, which copy_file reports as an error.
    fs::remove(winsim::host_path(std::string(kStaged) + "\\KelvaraVdd.cer"));
  }
  const auto st = install(right);
  ASSERT_TRUE(st.ok()) << st.error().report();
  for (const char* store : {"ROOT", "TrustedPublisher"}) {
    const auto files = store_files(store);
    ASSERT_EQ(files.size(), 1u) << store;
    // Compared by fingerprint, since the store chooses its own file names.
    EXPECT_EQ(fingerprint(files[0]), fingerprint(right));
  }
  EXPECT_NE(logged().find("[KL-VDD-INSTALL] certificate imported"), std::string::npos);
}

TEST_F(VddInstall, PnputilExitCodes) {
  const fs::path cer = test::vdd_test_certificate();
  // 3010: added, a reboot is needed: success.
  ASSERT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " pnputil fault exit add-driver 3010").status, 0);
  auto st = install(cer);
  ASSERT_TRUE(st.ok()) << st.error().report();
  auto pnp = winsim::read_pnp_state();
  ASSERT_EQ(pnp.store.size(), 1u);
  ASSERT_EQ(pnp.devices.size(), 1u);
  EXPECT_EQ(pnp.devices[0].hardware_ids, std::vector<std::string>{"Root\\KelvaraVdd"});
  EXPECT_EQ(pnp.devices[0].driver, pnp.store[0].published);
  EXPECT_EQ(pnp.pnputil_calls.at(0),
            (std::vector<std::string>{"/add-driver", "C:\\Program Files\\Kelvara\\vdd\\KelvaraVdd.inf", "/install"}));
  // 1: fails with the label, the code and the trimmed output.
  ASSERT_EQ(test::run_command(std::string(KV_WINSIM_BIN) + " pnputil fault fail add-driver 1").status, 0);
  st = install(cer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "pnputil /add-driver exited 1: Failed to add-driver: simulated failure.");
}

TEST_F(VddInstall, SecondInstallRebindsTheOneNode) {
  const fs::path cer = test::vdd_test_certificate();
  ASSERT_TRUE(install(cer).ok());
  ASSERT_TRUE(install(cer).ok());
  EXPECT_EQ(winsim::read_pnp_state().devices.size(), 1u);
  EXPECT_NE(logged().find("devnode already present — rebinding the driver"), std::string::npos);
  // Importing the same certificate again must not add a second file.
  EXPECT_EQ(store_files("ROOT").size(), 1u);
}

TEST_F(VddInstall, InterfaceThatNeverOpensFailsAfterTenSeconds) {
  interface_opens_ = false;
  const auto st = install(test::vdd_test_certificate());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "the driver installed but its control interface did not open within 10 s");
  const auto sleeps = clock_.take_sleeps();
  // 40 waits of 250 ms make the 10 s of the message, all on the manual clock.
  EXPECT_EQ(sleeps.size(), 40u);
  for (const auto& s : sleeps) EXPECT_EQ(s.duration, std::chrono::milliseconds(250));
  EXPECT_NE(logged().find("opened=false"), std::string::npos) << logged();
}

TEST_F(VddInstall, RemovalTakesEverythingAndIsCleanTwice) {
  ASSERT_TRUE(install(test::vdd_test_certificate()).ok());
  // A certificate of another subject in ROOT is not ours to remove.
  const fs::path other = make_cert("bystander", "Someone Else");
  // Copied straight into the store, because an install would refuse this subject.
  fs::copy_file(other, stores() / "ROOT" / "BYSTANDER.cer");
  // The removal asks the control interface afterwards, and one that still opened would be reported
  // as a problem.
  interface_opens_ = false;
  bool found = false;
  auto st = remove_vdd_driver_live(kProtected, options_, &found);
  ASSERT_TRUE(st.ok()) << st.error().report();
  EXPECT_TRUE(found);
  const auto pnp = winsim::read_pnp_state();
  EXPECT_TRUE(pnp.devices.empty());
  EXPECT_TRUE(pnp.store.empty());
  EXPECT_EQ(store_files("ROOT"), std::vector<fs::path>{stores() / "ROOT" / "BYSTANDER.cer"});
  EXPECT_TRUE(store_files("TrustedPublisher").empty());
  EXPECT_FALSE(fs::exists(winsim::host_path(kStaged)));
  // `found` is still true from the first removal, so the second has to write false itself.
  st = remove_vdd_driver_live(kProtected, options_, &found);
  EXPECT_TRUE(st.ok()) << st.error().report();
  EXPECT_FALSE(found) << "a second removal found a driver";
  // The operator is told that there was nothing to remove, not that a driver was removed.
  printed_.clear();
  remove_vdd_driver(kProtected, options_);
  EXPECT_EQ(printed_, "kelvara-host-service: no virtual display driver installed; nothing to remove\n");
  // A listing of the driver packages that failed looked at nothing: no "nothing to remove".
  {
    auto pnp_state = winsim::read_pnp_state();
    pnp_state.faults.fail["enum-drivers"] = 5;
    ASSERT_TRUE(winsim::write_pnp_state(pnp_state).ok());
    printed_.clear();
    remove_vdd_driver(kProtected, options_);
    EXPECT_NE(printed_.find("kelvara-host-service: WARNING virtual display driver removal was incomplete: pnputil "
                            "/enum-drivers exited"),
              std::string::npos)
        << printed_;
    // Read afresh, because the state also records the pnputil calls; writing back the earlier copy
    // would drop those the removal has just made.
    pnp_state = winsim::read_pnp_state();
    pnp_state.faults.fail.clear();
    ASSERT_TRUE(winsim::write_pnp_state(pnp_state).ok());
    printed_.clear();
  }
  // A control interface that still answers is a problem; so is a node that will not go.
  interface_opens_ = true;
  // The removals took the staged folder and the driver, so both are laid again, with the interface
  // open so that the install can succeed.
  ASSERT_TRUE(install(test::vdd_test_certificate()).ok());
  ASSERT_TRUE(winsim::add_fault_rule({"DiUninstallDevice", "ROOT\\DISPLAY", 5, 1, 0, "fail"}).ok());
  remove_vdd_driver(kProtected, options_);
  EXPECT_NE(printed_.find("kelvara-host-service: WARNING virtual display driver removal was incomplete: devnode: "
                          "DiUninstallDevice"),
            std::string::npos)
      << printed_;
  // Both problems stand in one warning, joined by "; ": a node that fails to go does not stop the
  // removal from checking the interface.
  EXPECT_NE(printed_.find("; the control interface still opens after removal\n"), std::string::npos) << printed_;
}

TEST_F(VddInstall, InstallsOnlyFromTheProtectedFolder) {
  // A package beside the running executable, in a folder its user can write, is not used.
  winsim::set_module_file_name_for_tests("C:\\Users\\alice\\Downloads\\kelvara-host-service.exe");
  lay_package(winsim::host_path("C:\\Users\\alice\\Downloads\\vdd"), test::vdd_test_certificate());
  install_vdd_driver(kProtected, options_);
  EXPECT_EQ(printed_,
            "kelvara-host-service: no virtual display driver package found; the virtual display is not installed\n");
  EXPECT_TRUE(store_files("ROOT").empty());
  // The module name still points to Downloads, so the success below comes from the package now in
  // the protected folder.
  lay_package(winsim::host_path(kStaged), test::vdd_test_certificate());
  printed_.clear();
  install_vdd_driver(kProtected, options_);
  EXPECT_EQ(printed_, "kelvara-host-service: virtual display driver installed\n");
}

TEST(VddListing, PublishedNamesOfTheDriversBlocks) {
  // The cases in order: just the block with the driver's own inf counts, with CRLF line ends;
  // "oem" needs no digits after it but allows no letters; names differing in case are one, kept in
  // the first spelling; a longer original name does not match; an empty listing gives nothing.
  struct Case {
    std::string listing;
    std::vector<std::string> names;
  } cases[] = {
      {"Published Name: oem12.inf\r\nOriginal Name: kelvaravdd.inf\r\n\r\nPublished Name: oem3.inf\r\nOriginal Name: "
       "other.inf\r\n",
       {"oem12.inf"}},
      {"Published Name: oem.inf\nOriginal Name: KelvaraVdd.inf\n\nPublished Name: oemx.inf\nOriginal Name: "
       "KelvaraVdd.inf\n",
       {"oem.inf"}},
      {"Published Name: OEM7.INF\nOriginal Name: KELVARAVDD.INF\n\nPublished Name: oem7.inf\nOriginal Name: "
       "kelvaravdd.inf\n",
       {"OEM7.INF"}},
      {"Published Name: oem1.inf\nOriginal Name: KelvaraVdd.inf.bak\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_published_vdd_infs(c.listing), c.names) << c.listing;
  // The length is given because the list holds NULs, at which a plain constructor would stop: 9 +
  // 1 for the first id, 15 + 1 for the second, one NUL to end the list and the literal's own
  // terminator make 28.
  const std::u16string ids = std::u16string(u"PCI\\VEN_1\0root\\kelvaravdd\0\0", 28);
  EXPECT_TRUE(hardware_ids_contain(ids, "Root\\KelvaraVdd"));
  // A longer id that begins with the wanted one must not match.
  EXPECT_FALSE(hardware_ids_contain(std::u16string(u"Root\\KelvaraVddX\0\0", 18), "Root\\KelvaraVdd"));
}

}  // namespace vdd_install_test
}  // namespace kv::service
