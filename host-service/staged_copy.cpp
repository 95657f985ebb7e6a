#include "host-service/staged_copy.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <vector>

#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"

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

}  // namespace

StagedCopy::StagedCopy(StagedCopy&& o) noexcept
    : temp_(std::move(o.temp_)),
      source_(std::move(o.source_)),
      dest_(std::move(o.dest_)),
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
  const std::string temp = copy.dest_ + ".staging-" + std::to_string(win::GetCurrentProcessId());
  auto out = win::create_file(temp, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS);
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

Status put_in_place(StagedCopy& copy, std::string_view copy_context) {
  const std::string temp = std::move(copy.temp_);
  copy.temp_.clear();
  if (auto st = win::move_file(temp, copy.dest_, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH); !st) {
    (void)win::delete_file(temp);
    return std::move(st).context(std::string(copy_context));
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
