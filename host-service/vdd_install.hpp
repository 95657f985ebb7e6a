// Installing and removing the virtual display driver: its package of four files staged
// beside the protected service binary, its signing certificate in the machine's ROOT and
// TrustedPublisher stores, the package in the driver store (pnputil), and its
// root-enumerated device node with the driver bound. Neither entry point fails its
// caller: each logs and prints its outcome, and the mode goes on without a virtual display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-core/system_tool.hpp"
#include "core/async/deadline_calls.hpp"
#include "host-service/staged_copy.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

inline constexpr std::string_view kVddTarget = "host_service::vdd_install";
inline constexpr std::string_view kVddLiveTarget = "host_service::vdd_install::live";
inline constexpr std::string_view kVddHardwareId = "Root\\KelvaraVdd";
inline constexpr std::string_view kVddCertificateSubject = "Kelvara Virtual Display Driver";
inline constexpr std::string_view kVddInfName = "KelvaraVdd.inf";
inline constexpr auto kVddInterfaceWait = std::chrono::seconds(10);
inline constexpr auto kVddInterfacePoll = std::chrono::milliseconds(250);

struct VddPackage {
  std::string dir;
  std::string inf, dll, cat, cer;
};

// Whether the driver's control interface opens now (opened and closed again at once).
using VddControlProbe = std::function<bool()>;

struct VddOptions {
  Clock* clock = nullptr;         // nullptr: the process clock
  VddControlProbe control_opens;  // missing: the driver's own control interface is opened
  // SHA-256 (hex) of the one signing certificate that may be trusted; empty: the build's.
  std::string pinned_certificate_sha256;
};

// The SHA-256 the build pins for the driver's certificate (lower-case hex).
std::string_view pinned_vdd_certificate_sha256();

// The most bytes of one package file (the driver library is the largest, a few MiB), and
// of the certificate read for its fingerprint.
inline constexpr uint64_t kMaxVddPackageFileBytes = 64ull << 20;
inline constexpr uint64_t kMaxVddCertificateBytes = 64ull << 10;

// The package in dir\vdd: each of the four files the first entry whose name equals it
// with ASCII letters folded; none when the folder cannot be listed or a file is missing.
// The folder is listed through the guarded walk (storage/guarded_fs.hpp): a folder of the
// path, "vdd" included, that is a link or junction is refused and lists nothing.
std::optional<VddPackage> find_vdd_package(std::string_view dir);
// Copies the package's files into dest. Every file is opened through the guarded walk as
// privileged calls open files in a folder another account can change (the installer may
// run from C:\Users\Public): a link or junction at its name or at any folder above it is
// refused, and so is anything but a regular file of at most kMaxVddPackageFileBytes. The
// copy is made from that open handle alone (nobody may write the file meanwhile), each
// read within async::kUserFileDeadline, and checked against the bytes read before it takes the
// target's name.
Status copy_vdd_package(const VddPackage& package, std::string_view dest);

struct NoVddPackage {};

// The package beside the installer, copied as copy_vdd_package copies it into temporary
// siblings of its places in the protected binary's "vdd" folder, not yet put in place.
// Dropped uncommitted, the copies go, and so does the folder when it was made for them.
class PreparedVddPackage {
 public:
  PreparedVddPackage(std::string from, std::string to);
  PreparedVddPackage(PreparedVddPackage&&) noexcept;
  PreparedVddPackage& operator=(PreparedVddPackage&&) noexcept;
  ~PreparedVddPackage();

  std::string from_;  // the package folder read
  std::string to_;    // the protected binary's "vdd"
  std::vector<StagedCopy> files_;
  std::unique_ptr<FolderMadeFor> made_;
};
using VddPreparation = std::variant<NoVddPackage, PreparedVddPackage, Error>;
// Lists `source_dir`\vdd and copies its package, each listing, open and read of it on
// `worker` within `deadline`: none when there is no package, the error when its folder or
// a file of it is refused or does not answer in time (worker.gave_up() tells which).
VddPreparation prepare_vdd_package(async::DeadlineSequence& worker, std::string_view source_dir,
                                   std::string_view protected_path, std::chrono::milliseconds deadline);
// Puts the prepared copies in place; the folder they are in.
Result<std::string> commit_vdd_package(PreparedVddPackage& package);

using VddStaging = std::variant<NoVddPackage, std::string, Error>;
// Copies the package beside `source_dir`'s binary into the protected binary's "vdd": none
// when there is no package, the error when its folder or a file of it is refused.
VddStaging stage_vdd_package(std::string_view source_dir, std::string_view protected_path);

// Installs from the protected binary's own staged "vdd" folder only.
void install_vdd_driver(std::string_view protected_path, const VddOptions& options = {});
Status install_vdd_driver_live(const VddPackage& package, std::string_view protected_path,
                               const VddOptions& options = {});
void remove_vdd_driver(std::string_view protected_path, const VddOptions& options = {});
// `found`: whether any part of a driver was there (or could not be looked at).
Status remove_vdd_driver_live(std::string_view protected_path, const VddOptions& options = {},
                              bool* found = nullptr);

// pnputil of the system folder; the run as the tool runner reports it.
ToolRun run_pnputil(const std::vector<std::string>& args);
// Exit codes 0, 259 and 3010 succeed; else "pnputil {label} exited {code}: {output}".
Status check_pnputil_exit(const ToolRun& run, std::string_view label);
Status add_certificate_to_machine_store(const std::vector<uint8_t>& der, std::string_view store);
Result<bool> vdd_devnode_present();
Status create_vdd_devnode(std::string_view inf);
Status bind_vdd_driver(std::string_view inf);
// The published oemN.inf names of the listing's blocks that name KelvaraVdd.inf.
std::vector<std::string> parse_published_vdd_infs(std::string_view listing);
// Whether the UTF-16 multi-string holds `name` (ASCII letters folded).
bool hardware_ids_contain(std::u16string_view multi, std::string_view name);

}  // namespace kv::service
