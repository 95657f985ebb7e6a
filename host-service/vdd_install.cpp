/*
 * Copies a virtual display driver package into the vdd folder beside the protected binary,
 * installs it from there and takes it out again. Copying has two phases: every file is first read
 * into a temporary sibling under a deadline, and only then are they put in place. The install
 * checks the certificate before it touches the machine stores, then adds the package, creates or
 * rebinds the device node and polls until the control interface opens. Removal goes through nodes,
 * packages, certificates and the staged folder in turn, collecting problems instead of stopping at
 * the first. The two outer entry points turn a failure into a warning, so their callers carry on.
 */
#include "host-service/vdd_install.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/untrusted_read.hpp"
#include "core/identity/identity_legs.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/cli_output.hpp"
#include "host-service/protected_binary.hpp"
#include "host-service/staged_copy.hpp"
#include "host-windows/vdd_control.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/setupapi.hpp"
#include "platform/win/wincrypt.hpp"

namespace kv::service {

namespace {

// The order is that of the slots in package_in, which pairs the two arrays by index: inf, dll,
// cat, cer.
constexpr std::array<std::string_view, 4> kPackageFiles = {"KelvaraVdd.inf", "KelvaraVdd.dll", "KelvaraVdd.cat",
                                                           "KelvaraVdd.cer"};
// Kept out of kPackageFiles because it is optional: a package without it still counts as complete.
constexpr std::string_view kNotices = "THIRD-PARTY-NOTICES.txt";
// ROOT lets the certificate's chain verify, and TrustedPublisher lets its signed driver install
// without a publisher prompt. Installing and removing both walk this list, so a store added here
// is also cleaned up.
constexpr std::array<std::string_view, 2> kCertificateStores = {"ROOT", "TrustedPublisher"};
// Bounds the find-and-delete loop of the removal, which would otherwise depend on the store
// running out of matches.
constexpr int kMaxCertificatesPerStore = 64;
// A size in bytes, so the buffer holds 1024 UTF-16 units.
constexpr win::DWORD kHardwareIdBytes = 2048;

// High nibble first, so the byte 0x30 becomes "30". The digits are lower case, and the pin is
// lowered to match before the two are compared.
std::string lower_hex(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Changes A to Z alone, whatever the locale; the bytes of non-ASCII UTF-8 characters pass through
// as they are.
std::string vdd_ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// EVP_Digest sets n to 32 for SHA-256, which gives 64 hex digits.
std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return lower_hex(md, n);
}

// The certificate's subject common name; none when the bytes are not one DER certificate
// or it has no common name.
std::optional<std::string> certificate_common_name(const std::vector<uint8_t>& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and der.data()
  // stays the start.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  std::optional<std::string> cn;
  // Bytes left over after the certificate leave p short of the end; the name then stays empty and
  // the file is refused.
  if (p == der.data() + der.size()) {
    const X509_NAME* name = X509_get_subject_name(cert);
    // Starting at -1 searches from the first entry, so the first common name counts when there are
    // several.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    unsigned char* utf8 = nullptr;
    if (at >= 0) {
      // The call allocates the UTF-8 buffer, which OPENSSL_free must release; on failure the
      // length is negative and the pointer is still null, which OPENSSL_free accepts. The string
      // is built from the length, so a zero byte inside the name is kept and cannot make a longer
      // name compare equal to the expected one.
      const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
      if (len >= 0) cn = std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  X509_free(cert);
  return cn;
}

// For C:\App\host.exe this is C:\App\vdd; a path without a parent gives the relative folder "vdd".
// Preparing, installing and removing all get the folder here, so they agree on it.
std::string staged_dir(std::string_view protected_path) {
  const auto parent = storage::winpath::parent(protected_path);
  return parent ? storage::winpath::join(*parent, "vdd") : std::string("vdd");
}

// Opens a package file as every file another account may have put there is opened (no
// link at its name or above it, only a regular file within the cap, nobody writing it while
// it is open) on the worker's thread, and copies it into a temporary sibling of its place
// in dest_dir, so the file staged and checked is the one opened.
Result<StagedCopy> stage_one(async::DeadlineSequence& worker, const std::string& from, std::string_view dest_dir,
                             std::chrono::milliseconds deadline) {
  const std::string name = storage::winpath::last_component(from);
  if (name.empty()) return Error("package file name");
  const std::string to = storage::winpath::join(dest_dir, name);
  const std::string context = "copy " + from + " -> " + to;
  // The lambda holds its own copy of the path, so the work on the other thread does not lean on
  // this call's stack.
  auto in = worker.call<std::shared_ptr<win::File>>(
      [from]() -> Result<std::shared_ptr<win::File>> {
        auto file = storage::open_untrusted_file(from, kMaxVddPackageFileBytes, "driver package file");
        if (!file) return std::move(file).error().error;
        return std::make_shared<win::File>(std::move(*file));
      },
      deadline, "read " + from);
  // Once the worker has given up, its error goes back as it is; other errors gain the "copy a ->
  // b" context.
  if (!in) return worker.gave_up() ? std::move(in).error() : std::move(in).error().context(context);
  return stage_copy(worker, std::move(*in), from, to, kMaxVddPackageFileBytes, context, "the driver package file",
                    deadline);
}

// The package's files (and the notices, when there) copied beside their places in dest.
// A refused notices file is left out; a read that did not end in time fails it all.
Result<std::vector<StagedCopy>> stage_package_files(async::DeadlineSequence& worker, const VddPackage& package,
                                                    std::string_view dest, std::chrono::milliseconds deadline) {
  std::vector<StagedCopy> copies;
  // These four are required: the first that cannot be staged ends the call, and the copies made so
  // far go with the vector.
  for (const std::string* f : {&package.inf, &package.dll, &package.cat, &package.cer}) {
    // A file that already lies at its destination is not copied onto itself. This is the case for
    // the whole package when install_vdd_driver finds it in the staged folder.
    if (storage::winpath::same_path(*f, storage::winpath::join(dest, storage::winpath::last_component(*f)))) continue;
    KV_TRY_ASSIGN(StagedCopy copy, stage_one(worker, *f, dest, deadline));
    copies.push_back(std::move(copy));
  }
  const std::string notices = storage::winpath::join(package.dir, kNotices);
  if (!storage::winpath::same_path(notices, storage::winpath::join(dest, kNotices))) {
    auto copy = stage_one(worker, notices, dest, deadline);
    if (copy) copies.push_back(std::move(*copy));
    else if (worker.gave_up()) return std::move(copy).error();
  }
  return copies;
}

// The names in dir\vdd through the guarded walk; not-found when there is no such folder.
Result<std::vector<std::string>> list_package_folder(std::string_view dir) {
  return storage::guarded::list_directory(storage::winpath::join(dir, "vdd"));
}

// Names are matched without regard to ASCII case, but the path keeps the spelling found on disk.
std::optional<VddPackage> package_in(std::string_view dir, const std::vector<std::string>& names) {
  VddPackage pkg;
  pkg.dir = storage::winpath::join(dir, "vdd");
  std::string* slots[] = {&pkg.inf, &pkg.dll, &pkg.cat, &pkg.cer};
  for (size_t i = 0; i < kPackageFiles.size(); ++i) {
    for (const auto& n : names) {
      if (n.size() == kPackageFiles[i].size() && ascii_iequals(n, kPackageFiles[i])) {
        *slots[i] = storage::winpath::join(pkg.dir, n);
        break;
      }
    }
    // One missing file makes the whole package count as absent, so no later step meets a partly
    // filled VddPackage.
    if (slots[i]->empty()) return std::nullopt;
  }
  return pkg;
}

Clock& clock_of(const VddOptions& o) { return o.clock ? *o.clock : process_clock(); }

// The driver's control interface opens now: opened and closed again at once.
bool control_interface_opens() {
  auto device = displays::open_vdd_control_device();
  if (!device) return false;
  (void)displays::close_vdd_control_device(std::move(*device));
  return true;
}

// A check supplied in the options replaces the real open, for installing and removing alike.
bool control_opens(const VddOptions& o) { return o.control_opens ? o.control_opens() : control_interface_opens(); }

// Reads the thread's last error, so call it straight after the failing Windows call: a log line or
// a handle close in between may overwrite the code.
Error vdd_last_error() { return Error::os(win::GetLastError()); }

// Calls `each` for every present Display node; a failure to list comes back.
template <class F>
Status for_each_display_node(F&& each) {
  // DIGCF_PRESENT limits the list to nodes present now. The set must be destroyed after the loop,
  // so the loop body leaves by break or continue and never by return.
  win::HDEVINFO set = win::SetupDiGetClassDevsW(&win::GUID_DEVCLASS_DISPLAY, nullptr, nullptr, win::DIGCF_PRESENT);
  if (set == win::INVALID_HANDLE_VALUE) return vdd_last_error().context("SetupDiGetClassDevs(Display)");
  for (win::DWORD i = 0;; ++i) {
    win::SP_DEVINFO_DATA data{};
    // SetupAPI rejects the structure unless cbSize is filled in first.
    data.cbSize = sizeof data;
    if (!win::SetupDiEnumDeviceInfo(set, i, &data)) break;
    std::vector<uint8_t> buf(kHardwareIdBytes);
    win::DWORD type = 0, required = 0;
    // A node whose hardware IDs cannot be read, for instance because it has none, is passed over
    // and the listing goes on.
    if (!win::SetupDiGetDeviceRegistryPropertyW(set, &data, win::SPDRP_HARDWAREID, &type, buf.data(), kHardwareIdBytes,
                                                &required))
      continue;
    // The registry size is in bytes. The minimum keeps the copy inside the buffer, and halving
    // drops an odd last byte: 41 bytes give 20 units, and 40 bytes are copied.
    const size_t bytes = std::min<size_t>(required, kHardwareIdBytes);
    std::u16string multi(bytes / 2, u'\0');
    std::memcpy(multi.data(), buf.data(), multi.size() * 2);
    // The set and data are valid only during the call, since the set is destroyed after the loop;
    // `each` must not keep them.
    if (hardware_ids_contain(multi, kVddHardwareId)) each(set, data);
  }
  (void)win::SetupDiDestroyDeviceInfoList(set);
  return ok();
}

// Returns an open store that the caller must close, or null with *error filled in. The
// open-existing flag makes a missing store an error instead of creating it.
win::HCERTSTORE open_machine_cert_store(std::string_view store, Error* error) {
  const auto wide = utf8_to_utf16(store).value_or(u"");
  win::HCERTSTORE h = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         win::CERT_SYSTEM_STORE_LOCAL_MACHINE | win::CERT_STORE_OPEN_EXISTING_FLAG,
                                         wide.c_str());
  if (!h) *error = vdd_last_error().context("open LocalMachine\\" + std::string(store));
  return h;
}

}  // namespace

// Any failure to list the folder counts as no package here; prepare_vdd_package instead tells a
// missing folder from one that could not be read.
std::optional<VddPackage> find_vdd_package(std::string_view dir) {
  auto names = list_package_folder(dir);
  if (!names) return std::nullopt;
  return package_in(dir, *names);
}

Status copy_vdd_package(const VddPackage& package, std::string_view dest) {
  if (auto st = storage::guarded::create_directory_all(dest); !st)
    return std::move(st).context("create " + std::string(dest));
  async::DeadlineSequence worker;
  // All the files are staged before the first is put in place, so a source that cannot be read
  // leaves the files already in dest as they were.
  KV_TRY_ASSIGN(std::vector<StagedCopy> copies, stage_package_files(worker, package, dest, async::kUserFileDeadline));
  for (auto& copy : copies) KV_TRY(put_in_place(copy, "copy " + copy.source() + " -> " + copy.dest()));
  return ok();
}

// made_ is built from the member to_, because the parameter has been moved from by then; to_ must
// therefore be declared before made_ in the class.
PreparedVddPackage::PreparedVddPackage(std::string from, std::string to)
    : from_(std::move(from)), to_(std::move(to)), made_(std::make_unique<FolderMadeFor>(to_)) {}

// The moves are spelled out because the class declares its own destructor, which suppresses the
// implicit ones, and prepare_vdd_package returns the object by value.
PreparedVddPackage::PreparedVddPackage(PreparedVddPackage&&) noexcept = default;
PreparedVddPackage& PreparedVddPackage::operator=(PreparedVddPackage&&) noexcept = default;

// The staged copies are dropped before the members are destroyed, so they go ahead of the
// FolderMadeFor object whatever the order of declaration.
PreparedVddPackage::~PreparedVddPackage() { files_.clear(); }

// Ends in one of three ways: no package, an error, or a prepared package whose files still wait
// beside their final places. The caller must hand the last to commit_vdd_package for the files to
// take effect.
VddPreparation prepare_vdd_package(async::DeadlineSequence& worker, std::string_view source_dir, std::string_view protected_path,
                                   std::chrono::milliseconds deadline) {
  const std::string dir(source_dir);
  auto names = worker.call<std::vector<std::string>>([dir] { return list_package_folder(dir); }, deadline,
                                                     "list " + storage::winpath::join(dir, "vdd"));
  if (!names) {
    // Giving up is tested first: a listing that did not finish says nothing about whether the
    // folder exists, so it is an error and not a missing package.
    if (!worker.gave_up() && storage::is_not_found(names.error())) return NoVddPackage{};
    return std::move(names).error().context("list the driver package beside the installer");
  }
  const auto pkg = package_in(source_dir, *names);
  if (!pkg) return NoVddPackage{};
  // Built before the folder is created, so the FolderMadeFor object exists before
  // create_directory_all can change anything.
  PreparedVddPackage prepared(pkg->dir, staged_dir(protected_path));
  if (auto st = storage::guarded::create_directory_all(prepared.to_); !st)
    return std::move(st).error().context("create " + prepared.to_);
  auto copies = stage_package_files(worker, *pkg, prepared.to_, deadline);
  if (!copies) return std::move(copies).error();
  prepared.files_ = std::move(*copies);
  return prepared;
}

Result<std::string> commit_vdd_package(PreparedVddPackage& package) {
  // keep() is reached only when every file is in place; a failure returns before it.
  for (auto& copy : package.files_) KV_TRY(put_in_place(copy, "copy " + copy.source() + " -> " + copy.dest()));
  package.made_->keep();
  return package.to_;
}

// Preparation and commit in one call with a worker of its own, for a caller with no other timed
// work to share it with.
VddStaging stage_vdd_package(std::string_view source_dir, std::string_view protected_path) {
  async::DeadlineSequence worker;
  VddPreparation prepared = prepare_vdd_package(worker, source_dir, protected_path, async::kUserFileDeadline);
  if (auto* none = std::get_if<NoVddPackage>(&prepared)) return *none;
  if (auto* error = std::get_if<Error>(&prepared)) return std::move(*error);
  // The two other outcomes have returned above, so std::get finds the alternative it names and
  // cannot throw.
  auto staged = commit_vdd_package(std::get<PreparedVddPackage>(prepared));
  if (!staged) return std::move(staged).error();
  return std::move(*staged);
}

ToolRun run_pnputil(const std::vector<std::string>& args) {
  ToolRun run = run_system_tool("pnputil.exe", args);
  if (!run.ran) run.error = "spawn pnputil: " + run.error;
  return run;
}

// Expects a run from run_pnputil, whose error text already names pnputil when the tool could not
// be started.
Status check_pnputil_exit(const ToolRun& run, std::string_view label) {
  if (!run.ran) return Error(run.error);
  const std::string output(trim_white_space(utf8_lossy(run.out) + utf8_lossy(run.err)));
  KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] pnputil " + std::string(label), log::field("code", run.exit_code),
          log::field("output", output));
  // Exit codes 259 and 3010 count as success beside 0, so an install or removal step that ends
  // with one of them goes on.
  if (run.exit_code == 0 || run.exit_code == 259 || run.exit_code == 3010) return ok();
  // The code is shown as a signed number: 0xFFFFFFFF reads as -1.
  return Error("pnputil " + std::string(label) + " exited " + std::to_string(static_cast<int32_t>(run.exit_code)) +
               ": " + output);
}

// Adds whatever certificate it is given, so the caller must have checked the bytes first, as
// install_vdd_driver_live does with the pin and the subject.
Status add_certificate_to_machine_store(const std::vector<uint8_t>& der, std::string_view store) {
  Error error("");
  win::HCERTSTORE h = open_machine_cert_store(store, &error);
  if (!h) return error;
  Status st = ok();
  // Replacing an existing entry lets the install be repeated without failing on the certificate or
  // adding it twice.
  if (!win::CertAddEncodedCertificateToStore(h, win::X509_ASN_ENCODING, der.data(), static_cast<win::DWORD>(der.size()),
                                             win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    st = vdd_last_error().context("add certificate to LocalMachine\\" + std::string(store));
  } else {
    KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] certificate imported", log::field("store", store),
            log::field("bytes", der.size()));
  }
  (void)win::CertCloseStore(h, 0);
  return st;
}

// Walks a list of zero-terminated strings that ends with an empty one. For "A\0B\0\0" it compares
// units 0 to 1 and 2 to 3, then finds start and end both at 4 and stops. Whole IDs are compared,
// so a longer ID that begins with the name does not match.
bool hardware_ids_contain(std::u16string_view multi, std::string_view name) {
  for (size_t start = 0; start < multi.size();) {
    size_t end = multi.find(u'\0', start);
    // A list without its last terminator is still read: the rest of the text is its last entry.
    if (end == std::u16string_view::npos) end = multi.size();
    if (end == start) return false;
    if (ascii_iequals(utf16_to_utf8_lossy(multi.substr(start, end - start)), name)) return true;
    start = end + 1;
  }
  return false;
}

Result<bool> vdd_devnode_present() {
  bool found = false;
  // A failed listing comes back as an error and not as "absent"; otherwise the install could
  // create a second node beside one it failed to see.
  KV_TRY(for_each_display_node([&](win::HDEVINFO, win::SP_DEVINFO_DATA&) { found = true; }));
  return found;
}

// Windows finds the devices by hardware ID, so the node must already be registered when this is
// called.
Status bind_vdd_driver(std::string_view inf) {
  const auto hwid = utf8_to_utf16(kVddHardwareId).value_or(u"");
  const auto path = utf8_to_utf16(inf).value_or(u"");
  win::BOOL reboot = 0;
  // INSTALLFLAG_FORCE puts this INF's driver on the device even when the present one ranks higher.
  // A needed restart is logged and does not make the bind fail.
  if (!win::UpdateDriverForPlugAndPlayDevicesW(nullptr, hwid.c_str(), path.c_str(), win::INSTALLFLAG_FORCE, &reboot))
    return vdd_last_error().context("UpdateDriverForPlugAndPlayDevices");
  KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] driver bound to the devnode", log::field("reboot_required", reboot != 0),
          log::field("inf", inf));
  return ok();
}

// The order matters: the element is first made in memory, then given its hardware ID, then
// registered. The bind at the end looks the device up by that ID.
Status create_vdd_devnode(std::string_view inf) {
  win::HDEVINFO set = win::SetupDiCreateDeviceInfoList(&win::GUID_DEVCLASS_DISPLAY, nullptr);
  if (set == win::INVALID_HANDLE_VALUE) return vdd_last_error().context("SetupDiCreateDeviceInfoList");
  Status st = ok();
  win::SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  std::u16string ids = utf8_to_utf16(kVddHardwareId).value_or(u"");
  // The registry value is a multi-string: the first zero ends the ID and the second ends the list.
  // Both are counted in the size, so an ID of 10 units is written as 24 bytes.
  ids.push_back(u'\0');
  ids.push_back(u'\0');
  // DICD_GENERATE_ID treats "Display" as a base name, and Windows appends a unique instance number
  // to it.
  if (!win::SetupDiCreateDeviceInfoW(set, u"Display", &win::GUID_DEVCLASS_DISPLAY, nullptr, nullptr,
                                     win::DICD_GENERATE_ID, &data)) {
    st = vdd_last_error().context("SetupDiCreateDeviceInfo");
  } else if (!win::SetupDiSetDeviceRegistryPropertyW(set, &data, win::SPDRP_HARDWAREID,
                                                     reinterpret_cast<const win::BYTE*>(ids.data()),
                                                     static_cast<win::DWORD>(ids.size() * 2))) {
    st = vdd_last_error().context("set HardwareID");
  } else if (!win::SetupDiCallClassInstaller(win::DIF_REGISTERDEVICE, set, &data)) {
    st = vdd_last_error().context("DIF_REGISTERDEVICE");
  }
  (void)win::SetupDiDestroyDeviceInfoList(set);
  // The set is freed on success and failure alike, and each error was captured before that call
  // could overwrite the last error.
  if (!st) return st;
  // If the bind fails the node stays registered; a later install finds it present and only rebinds
  // it.
  return bind_vdd_driver(inf);
}

// Reads the values and ignores their labels, so the language of the pnputil output does not
// matter. In a block with the lines "Published Name: oem12.inf" and one whose value is
// kVddInfName, the result is oem12.inf.
std::vector<std::string> parse_published_vdd_infs(std::string_view listing) {
  std::vector<std::string> blocks;
  size_t start = 0;
  for (;;) {
    // Blank lines are looked for in both line-ending styles. "\r\n\r\n" does not contain "\n\n",
    // so each piece is split a second time for it.
    const size_t at = listing.find("\n\n", start);
    const std::string_view piece = listing.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    for (size_t s = 0;;) {
      const size_t crlf = piece.find("\r\n\r\n", s);
      blocks.emplace_back(piece.substr(s, crlf == std::string_view::npos ? std::string_view::npos : crlf - s));
      if (crlf == std::string_view::npos) break;
      s = crlf + 4;
    }
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  std::vector<std::string> published;
  for (const auto& block : blocks) {
    std::vector<std::string> values;
    // The last line has no newline, so nl becomes the block's size and s ends up one past it,
    // which stops the loop.
    for (size_t s = 0; s <= block.size();) {
      size_t nl = block.find('\n', s);
      if (nl == std::string::npos) nl = block.size();
      std::string_view line(block.data() + s, nl - s);
      // The value is what follows the last colon. When only white space follows it, the text
      // before the colon is taken: "oem12.inf :" also gives oem12.inf.
      const size_t colon = line.rfind(':');
      if (colon != std::string_view::npos) {
        const std::string_view after = line.substr(colon + 1);
        line = trim_white_space(after).empty() ? line.substr(0, colon) : after;
      }
      values.emplace_back(trim_white_space(line));
      s = nl + 1;
    }
    bool about_driver = false;
    // A separate pass over the block, because the published name can stand before the line that
    // shows whose driver it is.
    for (const auto& v : values) about_driver = about_driver || ascii_iequals(v, kVddInfName);
    if (!about_driver) continue;
    for (const auto& v : values) {
      const std::string l = vdd_ascii_lower(v);
      // "oem" and ".inf" take 7 characters, so the length test also keeps the subtraction below
      // from wrapping. "oem12.inf" has 9 and leaves the 2 digits "12"; a name with anything but
      // digits there is skipped.
      if (l.size() < 7 || !l.starts_with("oem") || !l.ends_with(".inf")) continue;
      const std::string digits = l.substr(3, l.size() - 7);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      bool seen = false;
      for (const auto& p : published) seen = seen || ascii_iequals(p, v);
      if (!seen) published.push_back(v);
    }
  }
  return published;
}

// Only the file names are taken from the package after the copy; the later steps read the staged
// files. The first failure returns at once without undoing the steps before it.
Status install_vdd_driver_live(const VddPackage& package, std::string_view protected_path, const VddOptions& options) {
  const std::string dest = staged_dir(protected_path);
  KV_TRY(copy_vdd_package(package, dest));
  const std::string cer_name = storage::winpath::last_component(package.cer);
  if (cer_name.empty()) return Error("cer name");
  const std::string cer_path = storage::winpath::join(dest, cer_name);
  auto text = storage::guarded::read_file(cer_path, kMaxVddCertificateBytes);
  if (!text) return std::move(text).error().context("read " + cer_path);
  // The file is read once, and these same bytes are hashed, parsed and imported, so a later change
  // to the file cannot slip in between check and import.
  const std::vector<uint8_t> der(text->begin(), text->end());
  // 0x30 is the DER tag of a SEQUENCE, with which a certificate begins. A PEM text file starts
  // with '-' (0x2D) and gets this clearer message instead of a digest mismatch.
  if (der.empty() || der[0] != 0x30) return Error(cer_path + " is not a DER certificate (expected a SEQUENCE)");
  // Only the one certificate this build ships may become a root of trust for the machine.
  const std::string pin = vdd_ascii_lower(options.pinned_certificate_sha256.empty()
                                          ? std::string(pinned_vdd_certificate_sha256())
                                          : options.pinned_certificate_sha256);
  const std::string digest = sha256_hex(der);
  // An empty pin refuses every certificate; it does not switch the check off.
  if (pin.empty() || digest != pin)
    return Error(cer_path + " is not the virtual display driver certificate this build trusts (SHA-256 " + digest + ")");
  const auto cn = certificate_common_name(der);
  if (!cn || *cn != kVddCertificateSubject)
    return Error(cer_path + " is not a certificate for " + debug_quote(kVddCertificateSubject) + " (subject " +
                 (cn ? debug_quote(*cn) : std::string("unreadable")) + ")");
  // Both stores are filled before pnputil runs, because Windows verifies the signature of the
  // package's catalog when the package is added.
  for (const auto store : kCertificateStores) KV_TRY(add_certificate_to_machine_store(der, store));

  const std::string inf_name = storage::winpath::last_component(package.inf);
  if (inf_name.empty()) return Error("inf name");
  const std::string inf = storage::winpath::join(dest, inf_name);
  KV_TRY(check_pnputil_exit(run_pnputil({"/add-driver", inf, "/install"}), "/add-driver"));
  KV_TRY_ASSIGN(const bool present, vdd_devnode_present());
  // A node that is already there is reused, so repeating the install does not add a second display
  // device.
  if (present) {
    KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] devnode already present — rebinding the driver");
    KV_TRY(bind_vdd_driver(inf));
  } else {
    KV_TRY(create_vdd_devnode(inf));
  }
  Clock& clock = clock_of(options);
  const auto started = clock.mono_now();
  bool opened = false;
  for (;;) {
    // The limit is tested before each attempt, so none starts once kVddInterfaceWait has passed,
    // though the last sleep may run past it. The monotonic clock keeps a change of the system time
    // from stretching or cutting the wait.
    if (clock.mono_now() - started >= kVddInterfaceWait) break;
    if (control_opens(options)) {
      opened = true;
      break;
    }
    clock.sleep_for(kVddInterfacePoll);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - started);
  KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] virtual display driver installed; control interface open check",
          log::field("opened", opened), log::field("elapsed_ms", static_cast<uint64_t>(elapsed.count())));
  if (!opened) return Error("the driver installed but its control interface did not open within 10 s");
  return ok();
}

void install_vdd_driver(std::string_view protected_path, const VddOptions& options) {
  // Only the staged copy in the protected folder: a folder beside whatever executable
  // runs this may be one a user can write.
  std::vector<std::string> searched;
  // The package found here already lies in the staged folder, so copy_vdd_package has nothing to
  // copy. The files must have been staged there by an earlier step.
  if (auto dir = storage::winpath::parent(protected_path)) searched.push_back(*dir);
  for (const auto& dir : searched) {
    const auto pkg = find_vdd_package(dir);
    if (!pkg) continue;
    if (auto st = install_vdd_driver_live(*pkg, protected_path, options); !st) {
      KV_WARN(kVddTarget, "[KL-VDD-INSTALL] virtual display driver install FAILED (Remote Login continues without it)",
              log::field("error", st.error()));
      cli_print("WARNING the virtual display driver could not be installed: " + st.error().one_line());
      return;
    }
    cli_print("virtual display driver installed");
    return;
  }
  std::string list;
  for (const auto& s : searched) list += (list.empty() ? "" : ", ") + debug_quote(s);
  KV_INFO(kVddTarget,
          "[KL-VDD-INSTALL] no virtual display driver package shipped beside this binary; virtual display not installed",
          log::display("searched", "[" + list + "]"));
  cli_print("no virtual display driver package found; the virtual display is not installed");
}

Status remove_vdd_driver_live(std::string_view protected_path, const VddOptions& options, bool* found) {
  std::vector<std::string> problems;
  bool any = false;  // whether any part of a driver was there
  // 1. Device nodes.
  unsigned removed = 0;
  // The walk goes on after a failed uninstall so the other nodes are still tried; when several
  // fail, the last error is the one reported.
  std::optional<Error> uninstall_failure;
  auto listed = for_each_display_node([&](win::HDEVINFO set, win::SP_DEVINFO_DATA& data) {
    // Counts the nodes tried; the number is logged only when the listing and every uninstall
    // succeeded.
    ++removed;
    any = true;
    win::BOOL reboot = 0;
    if (!win::DiUninstallDevice(nullptr, set, &data, 0, &reboot)) uninstall_failure = vdd_last_error().context("DiUninstallDevice");
  });
  if (!listed) problems.push_back("devnode: " + listed.error().one_line());
  else if (uninstall_failure) problems.push_back("devnode: " + uninstall_failure->one_line());
  else KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] devnodes removed", log::field("removed", removed));
  // 2. Driver packages.
  const ToolRun listing = run_pnputil({"/enum-drivers"});
  // A listing that failed checked nothing: it is a problem, never "no package there".
  if (!listing.ran || listing.exit_code != 0) {
    if (auto st = check_pnputil_exit(listing, "/enum-drivers"); !st) problems.push_back(st.error().one_line());
  }
  const auto published = parse_published_vdd_infs(utf8_lossy(listing.out));
  any = any || !published.empty();
  std::string names;
  for (const auto& p : published) names += (names.empty() ? "" : ", ") + debug_quote(p);
  KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] driver packages to delete", log::display("published", "[" + names + "]"));
  // A package that cannot be deleted is recorded, and the loop goes on to the next.
  for (const auto& name : published)
    if (auto st = check_pnputil_exit(run_pnputil({"/delete-driver", name, "/uninstall"}), "/delete-driver"); !st)
      problems.push_back(st.error().one_line());
  // 3. Certificates.
  const auto subject = utf8_to_utf16(kVddCertificateSubject).value_or(u"");
  for (const auto store : kCertificateStores) {
    Error error("");
    win::HCERTSTORE h = open_machine_cert_store(store, &error);
    if (!h) {
      problems.push_back(std::string(store) + ": " + error.one_line());
      // A store that cannot be opened does not keep the other one from being cleaned.
      continue;
    }
    unsigned deleted = 0;
    bool failed = false;
    for (int i = 0; i < kMaxCertificatesPerStore; ++i) {
      // Each search starts again from the beginning: CertDeleteCertificateFromStore frees the
      // context even when it fails, so the last one found can neither be passed on as the previous
      // match nor be freed here.
      win::PCCERT_CONTEXT c = win::CertFindCertificateInStore(h, win::X509_ASN_ENCODING, 0, win::CERT_FIND_SUBJECT_STR_W,
                                                              subject.c_str(), nullptr);
      if (!c) break;
      if (!win::CertDeleteCertificateFromStore(c)) {
        problems.push_back(std::string(store) + ": " +
                           vdd_last_error().context("delete certificate from LocalMachine\\" + std::string(store)).one_line());
        // The loop must stop here, since a new search would find the same certificate again. The
        // flag also holds back the success line in the log.
        failed = true;
        break;
      }
      ++deleted;
      any = true;
    }
    if (!failed)
      KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] certificates removed", log::field("store", store),
              log::field("removed", deleted));
    (void)win::CertCloseStore(h, 0);
  }
  // 4. The staged package; links in it are removed as links.
  const std::string dir = staged_dir(protected_path);
  // A missing folder is neither a problem nor a sign that a driver was there, so removing twice
  // does not fail on it.
  if (auto st = storage::legs::remove_tree_checked(dir); st.ok()) {
    any = true;
    KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] staged package removed", log::field("dir", dir));
  } else if (!storage::is_not_found(st.error())) {
    problems.push_back("remove " + dir + ": " + st.error().one_line());
  }
  // 5. Nothing may answer on the control interface any more.
  const bool still_open = control_opens(options);
  KV_INFO(kVddLiveTarget, "[KL-VDD-INSTALL] virtual display driver removal; control interface open check",
          log::field("still_open", still_open));
  if (still_open) problems.push_back("the control interface still opens after removal");
  // A problem also counts as found, so a check that could not be finished is not taken for a
  // machine without the driver. The pointer may be null.
  if (found) *found = any || !problems.empty();
  if (problems.empty()) return ok();
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
  return Error(text);
}

void remove_vdd_driver(std::string_view protected_path, const VddOptions& options) {
  bool found = false;
  // The error is looked at before `found`, so an incomplete removal is reported as such and never
  // as nothing to remove.
  if (auto st = remove_vdd_driver_live(protected_path, options, &found); !st) {
    KV_WARN(kVddTarget, "[KL-VDD-INSTALL] virtual display driver removal left something behind",
            log::field("error", st.error()));
    cli_print("WARNING virtual display driver removal was incomplete: " + st.error().one_line());
    return;
  }
  if (!found) {
    KV_INFO(kVddTarget, "[KL-VDD-INSTALL] no virtual display driver was installed; nothing removed");
    cli_print("no virtual display driver installed; nothing to remove");
    return;
  }
  cli_print("virtual display driver removed");
}

}  // namespace kv::service
