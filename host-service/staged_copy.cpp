#include "host-service/staged_copy.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <vector>

#include "core/storage/access_lists.hpp"
#include "host-service/held_file_call.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/fileapi_security.hpp"
#include "platform/win/heap.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/security.hpp"

namespace kv::service {

namespace {

// One read of the source: a few hand-overs to the worker for a build of some hundred MiB.
constexpr size_t kStagedPieceBytes = 1 << 20;

class StagedSha256 {
 public:
  StagedSha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::array<uint8_t, 32> end() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// The file at `path` (in the protected folder: read here, with no deadline) holds `size`
// bytes whose SHA-256 is `digest`.
Status staged_file_holds(const std::string& path, uint64_t size, const std::array<uint8_t, 32>& digest,
                         std::string_view shown, std::string_view what) {
  auto info = win::file_metadata(path);
  if (!info) return std::move(info).error().context("stat the protected destination");
  const std::string not_replaced = " — " + std::string(what) + " was NOT replaced";
  if (info->size != size) {
    return Error("staged " + std::to_string(size) + " bytes but " + std::string(shown) + " is " +
                 std::to_string(info->size) + " bytes" + not_replaced);
  }
  auto in =
      win::create_file(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_DELETE, win::OPEN_EXISTING);
  if (!in) return std::move(in).error().context("open protected destination");
  StagedSha256 hash;
  std::vector<uint8_t> buffer(kStagedPieceBytes);
  uint64_t read = 0;
  for (;;) {
    auto n = in->read_at(read, buffer);
    if (!n) return std::move(n).error().context("read protected destination");
    if (*n == 0) break;
    hash.add(std::span<const uint8_t>(buffer.data(), *n));
    read += *n;
  }
  if (read != size || hash.end() != digest)
    return Error(std::string(shown) + " does not match the build being staged" + not_replaced);
  return ok();
}

// Gives the file at `path`, which only SYSTEM and the Administrators may open, the list
// that lets the accounts that run it read it.
Status give_placed_list(const std::string& path) {
  KV_TRY_ASSIGN(const storage::SecurityDescriptor sd, storage::convert_access_list(storage::AccessList::placed_file));
  win::ACL* acl = sd.dacl();
  if (!acl) return Error("no access list in " + storage::access_list_sddl(storage::AccessList::placed_file));
  KV_TRY_ASSIGN(win::File f, win::create_file(path, win::WRITE_DAC | win::READ_CONTROL, 0, win::OPEN_EXISTING));
  const win::DWORD rc =
      win::SetSecurityInfo(f, win::SE_FILE_OBJECT, win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr);
  if (rc != win::ERROR_SUCCESS) return Error::os(rc).context("SetSecurityInfo(" + path + ")");
  return ok();
}

}  // namespace

StagedCopy::StagedCopy(StagedCopy&& o) noexcept
    : temp_(std::move(o.temp_)),
      source_(std::move(o.source_)),
      dest_(std::move(o.dest_)),
      what_(std::move(o.what_)),
      size_(o.size_),
      digest_(o.digest_) {
  o.temp_.clear();
}

StagedCopy& StagedCopy::operator=(StagedCopy&& o) noexcept {
  if (this != &o) {
    if (!temp_.empty()) (void)win::delete_file(temp_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
    source_ = std::move(o.source_);
    dest_ = std::move(o.dest_);
    what_ = std::move(o.what_);
    size_ = o.size_;
    digest_ = o.digest_;
  }
  return *this;
}

StagedCopy::~StagedCopy() {
  if (!temp_.empty()) (void)win::delete_file(temp_);
}

Result<StagedCopy> stage_copy(async::DeadlineSequence& worker, std::shared_ptr<win::File> source, const std::string& source_path,
                              std::string_view dest, uint64_t cap, std::string_view copy_context, std::string_view what,
                              std::chrono::milliseconds deadline) {
  const std::string context(copy_context);
  StagedCopy copy;
  copy.source_ = source_path;
  copy.dest_ = std::string(dest);
  copy.what_ = std::string(what);
  const std::string temp = copy.dest_ + ".staging-" + std::to_string(win::GetCurrentProcessId());
  // Only SYSTEM and the Administrators may open the copy, from its creation until it is in
  // place: nobody else can read it, hold it, or keep its rename into place waiting.
  KV_TRY_ASSIGN(const storage::SecurityDescriptor sd, storage::convert_access_list(storage::AccessList::staged_copy));
  win::SECURITY_ATTRIBUTES attributes = sd.attributes();
  auto out = win::create_file(temp, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, 0, &attributes);
  if (!out) return std::move(out).error().context(context);
  copy.temp_ = temp;
  // The worker reads into a buffer of its own: after a read that did not end in time,
  // nothing here touches it again.
  auto buffer = std::make_shared<std::vector<uint8_t>>(kStagedPieceBytes);
  StagedSha256 hash;
  uint64_t at = 0;
  for (;;) {
    auto n = worker.call<size_t>([source, buffer, at]() -> Result<size_t> { return source->read_at(at, *buffer); },
                                 deadline, "read " + source_path);
    if (!n) return worker.gave_up() ? std::move(n).error() : std::move(n).error().context(context);
    if (*n == 0) break;
    at += *n;
    if (at > cap) {
      return Error("read " + source_path + ": " + std::string(what) + " is too large (more than " +
                   std::to_string(cap) + " bytes)");
    }
    const std::span<const uint8_t> piece(buffer->data(), *n);
    hash.add(piece);
    if (auto w = out->write(piece); !w) return std::move(w).error().context(context);
  }
  if (auto st = out->flush(); !st) return std::move(st).error().context(context);
  out->close();
  copy.size_ = at;
  copy.digest_ = hash.end();
  KV_TRY(staged_file_holds(temp, copy.size_, copy.digest_, copy.dest_, what));
  return copy;
}

Status put_in_place(StagedCopy& copy, std::string_view copy_context, Clock& clock) {
  const std::string temp = std::move(copy.temp_);
  copy.temp_.clear();
  const std::string& dest = copy.dest_;
  const std::string context(copy_context);
  const std::string not_replaced = dest + " was NOT replaced";
  // Whatever ends this, the copy does not stay behind: nobody else can open it, so its
  // removal cannot be kept waiting.
  struct DropCopy {
    const std::string& temp;
    bool placed = false;
    ~DropCopy() {
      if (!placed) (void)win::delete_file(temp);
    }
  } drop{temp};

  // The file in place may be open in any account that can read it, and she may hold it
  // with an opportunistic lock she never lets go of: replacing it over her would wait for
  // her. So it is first opened here for deleting and shared with nobody, within a
  // deadline; once that open is had, no other account has it open or can open it, and it
  // is renamed aside through this handle. The copy then takes a name where nothing is, and
  // nothing of hers can make that wait. An open that answers only after the deadline was
  // given up is closed again unused, so a late let-go changes nothing.
  bool late = false;
  auto held = installed_file_call<std::shared_ptr<win::File>>(
      [dest]() -> Result<std::shared_ptr<win::File>> {
        auto f = win::create_file(dest, win::DELETE | win::FILE_READ_ATTRIBUTES, 0, win::OPEN_EXISTING);
        if (!f) {
          const auto code = f.error().os_code();
          if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND)
            return std::shared_ptr<win::File>();
          return std::move(f).error();
        }
        return std::make_shared<win::File>(std::move(*f));
      },
      "open " + dest + " to replace it", clock, &late);
  if (!held) {
    KV_WARN(kStagedCopyTarget, "the file in place could not be opened to replace it", log::field("dest", dest),
            log::field("error", held.error()));
    if (late) return Error(no_answer_text(dest) + " — " + not_replaced).context(context);
    const std::string who = held.error().os_code() == win::ERROR_SHARING_VIOLATION
                                ? ": another process holds it open (any account that may read it can)"
                                : "";
    return Error("could not open " + dest + " to replace it: " + held.error().one_line() + who + " — " + not_replaced)
        .context(context);
  }
  std::shared_ptr<win::File> previous = std::move(*held);
  const std::string aside = dest + ".previous-" + std::to_string(win::GetCurrentProcessId());
  if (previous) {
    if (auto st = previous->rename_to(aside, true); !st)
      return std::move(st).context("set " + dest + " aside — " + not_replaced).context(context);
  }
  // Puts the file that was in place back, as far as it can.
  const auto put_back = [&] {
    if (previous && !previous->rename_to(dest, false))
      KV_ERROR(kStagedCopyTarget, "could not put the file that was in place back", log::field("dest", dest),
               log::field("aside", aside));
  };
  if (auto st = win::move_file(temp, dest, win::MOVEFILE_WRITE_THROUGH); !st) {
    put_back();
    return std::move(st).context(context);
  }
  drop.placed = true;
  if (auto st = check_in_place(copy, copy.what_); !st) {
    (void)win::delete_file(dest);
    put_back();
    return st;
  }
  // Now readable (and runnable) by the accounts that run it.
  if (auto st = give_placed_list(dest); !st) {
    (void)win::delete_file(dest);
    put_back();
    return std::move(st).context(context);
  }
  if (previous) {
    // Nobody else had it open, but once this handle goes anyone who may read it may open it
    // again: its removal gets the deadline too, and one that does not end leaves it (it
    // runs nowhere) with a line in the log.
    previous.reset();
    auto removed = installed_file_call<void>([aside]() -> Status { return win::delete_file(aside); },
                                             "remove " + aside, clock);
    if (!removed)
      KV_WARN(kStagedCopyTarget, "the replaced file was left aside", log::field("aside", aside),
              log::field("error", removed.error()));
  }
  return ok();
}

Status check_in_place(const StagedCopy& copy, std::string_view what) {
  return staged_file_holds(copy.dest_, copy.size_, copy.digest_, copy.dest_, what);
}

FolderMadeFor::FolderMadeFor(std::string dir) : dir_(std::move(dir)), existed_(win::file_metadata(dir_).ok()) {}

FolderMadeFor::~FolderMadeFor() {
  if (!existed_ && !kept_) (void)win::remove_directory(dir_);
}

}  // namespace kv::service
