// Fuzz target: the file service of a live session (`BlobFileService`: requests and gates,
// pulls and the transfer tick, pushes), driven by a run of steps as the run loop drives
// it: the viewer's file-system requests (roots, listings with cursors, pulls, creates,
// deletes), its blob messages routed as the runtime routes them (`owns_blob_frame`): file
// offers and their chunks (in order, ahead of a gap, again, damaged, cut, too long, past
// the end), answers to the host's offers, acks with missing lists, verdicts and cancels,
// under any session id and transfer number, and messages decoded from the input's bytes;
// the run loop's ticks, time moving (backwards too), the transport's backlog, the video
// rate, class and capability changes, session resets and ends; and the disk failing
// (writes, commits, reads, files changing under a pull, a destination refused).
//
// The provider is a disk in memory of the target's own (`MemoryDisk`): a home root with
// files of any size (their bytes a pattern; sizes past what it holds fail to read), the
// partial file of each push and the files committed, so what the service asked it to
// write can be compared with what the viewer sent and what the host acknowledged.
//
// Input: a header (gates, peer capabilities, transport class, controller delete, the
// files' sizes), then steps back to back, each an operation byte and its fields (see
// `Run::step`).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every reply and blob message fits one sealed session message and decodes as what its
//     opcode names;
//   - a push's bytes on disk are, at every step, exactly the chunks the host has
//     acknowledged: the partial file holds the first chunk stored for each index below
//     the host's next expected one, which is the first index not stored, and every ack
//     names it; a chunk of the right session, index and length is refused only when the
//     disk fails or 16 chunks wait ahead of a gap;
//   - a push ends committed (its verdict ok, naming the file that holds exactly the bytes
//     received, whose digest is the offered one) or leaves no partial file; at most one
//     partial file exists, and only while a push runs; no handle is used once spent;
//   - a pull offers the file's size and digest, sends only while sending, each chunk the
//     file's bytes at its index, never more in flight than the window agreed (at most 4);
//     a second pull meanwhile is refused as busy;
//   - a path joins the set of files the viewer may delete only by an ok verdict on a
//     running pull of it, and the provider is asked to remove only such a path;
//   - a closed gate answers every request with its code and declines every offer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/blob_viewer.hpp"
#include "fuzz/fuzz_input.hpp"
#include "host-core/files/file_service.hpp"
#include "host-core/files/file_service_impl.hpp"
#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"
#include "proto/fs_messages.hpp"

namespace {

namespace proto = kv::proto;
namespace op = kv::proto::blob_opcode;
namespace fsop = kv::proto::fs_opcode;
using kv::files::FileError;
using kv::files::QueuedMessage;
using kv::files::QueuedMessages;
using kv::fuzzing::copy_of;
template <class T>
using FileResult = kv::files::FileResult<T>;

void check(bool condition) {
  if (!condition) std::abort();
}

// The bytes a file of the disk really holds; a larger file fails to read past them.
constexpr uint64_t kReadable = (8ull << 20) + 65'536;
constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr uint64_t k2To45 = uint64_t{1} << 45;

// The pattern every file's bytes are a window of, `seed` choosing where.
std::span<const uint8_t> content(uint8_t seed) {
  static const std::vector<uint8_t> base = [] {
    std::vector<uint8_t> v(kReadable + 256 * 5);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 29 + (i >> 10));
    return v;
  }();
  return std::span<const uint8_t>(base).subspan(size_t{seed} * 5, kReadable);
}

void append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) {
  to.resize(to.size() + bytes.size());
  if (!bytes.empty()) std::memcpy(to.data() + to.size() - bytes.size(), bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------------------
// The disk

struct FileState {
  uint64_t size = 0;
  uint8_t seed = 0;
  std::atomic<uint64_t> version{0};  // a change fails the reads of every handle opened before
};

struct MemoryDisk {
  std::map<std::string, std::shared_ptr<FileState>> files;  // by path below the home root
  std::set<std::string> dirs{"Documents"};
  std::map<uint64_t, std::vector<uint8_t>> partials;  // by write handle
  std::map<std::string, std::vector<uint8_t>> received;
  uint64_t next_handle = 1;
  std::optional<uint64_t> last_started;
  std::string last_landing;
  std::vector<std::pair<std::string, std::string>> removals;  // every remove_entry asked
  // Faults, set by steps.
  int writes_before_failure = -1;  // the write after this many more fails; -1 none
  bool commit_fails = false;
  bool short_reads = false;
  std::optional<FileError> roots_fail, list_fails, open_fails, inbound_fails, create_fails, remove_fails;
  bool can_create = true;
  bool can_delete = true;
  proto::FsDeleteOutcome remove_outcome = proto::FsDeleteOutcome::Deleted;
};

class MemoryRead final : public kv::files::FileReadHandle {
 public:
  MemoryRead(std::shared_ptr<FileState> file, const MemoryDisk& disk)
      : file_(std::move(file)), opened_(file_->version.load()), disk_(disk) {}
  uint64_t size() override { return file_->size; }
  int64_t modified_time() override { return 1'700'000'000'000; }
  FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    if (file_->version.load() != opened_) return FileError::IoError;
    if (offset > file_->size || length > file_->size - offset) return FileError::IoError;
    if (file_->size > 2 * kReadable || offset + length > kReadable) return FileError::IoError;
    const uint32_t n = disk_.short_reads && length > 0 ? length - 1 : length;
    return copy_of(content(file_->seed).subspan(static_cast<size_t>(offset), n));
  }
  bool is_unchanged() override { return file_->version.load() == opened_; }

 private:
  std::shared_ptr<FileState> file_;
  uint64_t opened_;
  const MemoryDisk& disk_;
};

class MemoryWrite final : public kv::files::FileWriteHandle {
 public:
  MemoryWrite(MemoryDisk& disk, uint64_t id, std::string name) : disk_(disk), id_(id), name_(std::move(name)) {
    disk_.partials[id_];
  }
  ~MemoryWrite() override {
    if (open_) disk_.partials.erase(id_);  // dropped uncommitted: the partial file goes
  }
  FileResult<void> write_chunk(std::span<const uint8_t> bytes) override {
    check(open_);  // never used once spent
    if (disk_.writes_before_failure == 0) {
      disk_.writes_before_failure = -1;
      return FileError::IoError;
    }
    if (disk_.writes_before_failure > 0) --disk_.writes_before_failure;
    append(disk_.partials[id_], bytes);
    return {};
  }
  FileResult<std::string> commit() override {
    check(open_);
    open_ = false;
    std::vector<uint8_t> bytes = std::move(disk_.partials[id_]);
    disk_.partials.erase(id_);
    if (disk_.commit_fails) return FileError::IoError;
    // A name that is taken gets " (2)", " (3)", ...
    std::string name = name_;
    for (int n = 2; disk_.received.count(name); ++n) name = name_ + " (" + std::to_string(n) + ")";
    disk_.received[name] = std::move(bytes);
    return name;
  }
  void abort() override {
    check(open_);
    open_ = false;
    disk_.partials.erase(id_);
  }

 private:
  MemoryDisk& disk_;
  uint64_t id_;
  std::string name_;
  bool open_ = true;
};

class MemoryProvider final : public kv::files::FileProvider {
 public:
  explicit MemoryProvider(MemoryDisk& disk) : disk_(disk) {}
  bool is_available() override { return true; }
  bool can_create() override { return disk_.can_create; }
  bool can_delete() override { return disk_.can_delete; }
  FileResult<std::vector<proto::FsRoot>> list_roots() override {
    if (disk_.roots_fail) return *disk_.roots_fail;
    return std::vector<proto::FsRoot>{{"home", "Home", proto::FsRootKind::Home, true},
                                      {"vol0", "C:", proto::FsRootKind::Volume, true}};
  }
  FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view root, std::string_view path) override {
    if (disk_.list_fails) return *disk_.list_fails;
    if (root != "home") return FileError::NotFound;
    std::vector<proto::FsEntry> out;
    const std::string prefix = path.empty() ? "" : std::string(path) + "/";
    for (const auto& d : disk_.dirs)
      if (d.rfind(prefix, 0) == 0 && d.find('/', prefix.size()) == std::string::npos && d != path)
        out.push_back({d.substr(prefix.size()), proto::FsEntryKind::Directory, 0, 0, 0});
    for (const auto& [p, f] : disk_.files)
      if (p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos)
        out.push_back({p.substr(prefix.size()), proto::FsEntryKind::File, std::min(f->size, k2To45), 0, 0});
    return out;
  }
  FileResult<std::unique_ptr<kv::files::FileReadHandle>> start_outbound_transfer(std::string_view root,
                                                                                 std::string_view path) override {
    if (disk_.open_fails) return *disk_.open_fails;
    auto it = disk_.files.find(std::string(path));
    if (root != "home" || it == disk_.files.end()) return FileError::NotFound;
    return std::unique_ptr<kv::files::FileReadHandle>(std::make_unique<MemoryRead>(it->second, disk_));
  }
  FileResult<std::unique_ptr<kv::files::FileWriteHandle>> start_inbound_transfer(std::string_view root,
                                                                                 std::string_view, std::string_view name,
                                                                                 uint32_t) override {
    if (disk_.inbound_fails) return *disk_.inbound_fails;
    if (!root.empty() && root != "home") return FileError::NotFound;
    const uint64_t id = disk_.next_handle++;
    disk_.last_started = id;
    disk_.last_landing = std::string(name);
    return std::unique_ptr<kv::files::FileWriteHandle>(std::make_unique<MemoryWrite>(disk_, id, std::string(name)));
  }
  FileResult<std::string> create_entry(std::string_view root, std::string_view path, proto::FsCreateKind) override {
    if (disk_.create_fails) return *disk_.create_fails;
    if (root != "home") return FileError::NotFound;
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  FileResult<std::string> create_empty_file(std::string_view root, std::string_view path) override {
    return create_entry(root, path, proto::FsCreateKind::EmptyFile);
  }
  FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view root, std::string_view path) override {
    disk_.removals.emplace_back(std::string(root), std::string(path));
    if (disk_.remove_fails) return *disk_.remove_fails;
    return disk_.remove_outcome;
  }

 private:
  MemoryDisk& disk_;
};

// ---------------------------------------------------------------------------------------
// The viewer's side

// A file the viewer pushes, and what the host has stored of it: the first chunk of each
// index it took.
struct ViewerPush {
  std::string sid;
  uint32_t xfer = 0;
  uint64_t size = 0;
  std::span<const uint8_t> bytes;  // what it sends
  uint32_t chunk_bytes = 0;
  uint32_t count = 0;
  proto::BlobDigest digest{};
  uint64_t partial = 0;  // the disk's handle
  std::map<uint32_t, std::vector<uint8_t>> stored;
  uint32_t first_missing() const {
    uint32_t k = 0;
    while (stored.count(k)) ++k;
    return k;
  }
};

// A pull the host offered.
struct HostPull {
  uint32_t xfer = 0;
  std::string path;
  uint64_t size = 0;
  uint8_t seed = 0;
  uint32_t chunk_bytes = 0;
};

struct Decoded {
  uint8_t opcode = 0;
  std::optional<proto::BlobMessage> blob;
  std::optional<proto::FsMessage> fs;
};

// A queued message decoded; each fits one sealed session message.
Decoded decode(const QueuedMessage& m) {
  check(m.body.size() <= proto::kBlobSealedMessageMaxBytes);
  Decoded d{m.opcode, {}, {}};
  const auto put_fs = [&](auto r) {
    check(r.ok());
    d.fs = std::move(r).value();
  };
  switch (m.opcode) {
    case op::kOffer: if (auto v = proto::decode_blob_offer(m.body)) d.blob = *v; break;
    case op::kOfferResponse: if (auto v = proto::decode_blob_offer_response(m.body)) d.blob = *v; break;
    case op::kChunk: if (auto v = proto::decode_blob_chunk(m.body)) d.blob = *v; break;
    case op::kAck: if (auto v = proto::decode_blob_ack(m.body)) d.blob = *v; break;
    case op::kVerdict: if (auto v = proto::decode_blob_verdict(m.body)) d.blob = *v; break;
    case op::kCancel: if (auto v = proto::decode_blob_cancel(m.body)) d.blob = *v; break;
    case fsop::kRootsReply: put_fs(proto::decode_fs_roots_reply(m.body)); break;
    case fsop::kListReply: put_fs(proto::decode_fs_list_reply(m.body)); break;
    case fsop::kErrorReply: put_fs(proto::decode_fs_error(m.body)); break;
    case fsop::kCreateReply: put_fs(proto::decode_fs_create_reply(m.body)); break;
    case fsop::kDeleteReply: put_fs(proto::decode_fs_delete_reply(m.body)); break;
    default: check(false);
  }
  check(d.blob.has_value() || d.fs.has_value());
  return d;
}

template <class T>
const T* find(const std::vector<Decoded>& out) {
  for (const auto& d : out) {
    if (d.blob)
      if (const auto* v = std::get_if<T>(&*d.blob)) return v;
  }
  return nullptr;
}

template <class T>
const T* find_fs(const std::vector<Decoded>& out) {
  for (const auto& d : out) {
    if (d.fs)
      if (const auto* v = std::get_if<T>(&*d.fs)) return v;
  }
  return nullptr;
}

uint64_t file_size(kv::fuzzing::FuzzInput& in, int& large_left) {
  switch (in.byte() % 16) {
    case 0: return 0;
    case 1: case 2: return 1 + in.byte();
    case 3: case 4: return 1 + in.raw<uint16_t>() % 4000;
    case 5: case 6: return 64'000 * (1 + in.byte() % 4) + in.byte() % 3 - 1;
    case 7: return 16'000 * (1 + in.byte() % 8);
    case 8: return large_left-- > 0 ? (8ull << 20) : 3;
    case 9: return large_left-- > 0 ? (8ull << 20) + 1 : 4;
    case 10: return k4G;
    case 11: return k4G + 1;
    case 12: return k2To45;
    case 13: return k2To45 + 1;
    default: return 1 + in.raw<uint16_t>() * 4;
  }
}

constexpr const char* kPaths[] = {"Documents/one.bin", "Documents/two.bin", "big.bin", "empty.txt", "huge.iso",
                                  "Documents",         "missing.bin"};

class Run {
 public:
  explicit Run(kv::fuzzing::FuzzInput& in) : in_(in) {
    const uint8_t gates = in.byte();
    const kv::files::FileGates g{static_cast<uint8_t>((gates & 0x03) == 0x03 ? 0 : 1),
                                 static_cast<uint8_t>((gates & 0x0C) == 0x0C ? 0 : 1),
                                 static_cast<uint8_t>((gates & 0x30) == 0x30 ? 0 : 1)};
    gates_ = g;
    caps_ = in.byte();
    class_ = in.byte() % 5;  // 4: a byte outside the classes
    for (const char* path : {"Documents/one.bin", "Documents/two.bin", "big.bin", "empty.txt", "huge.iso"}) {
      auto f = std::make_shared<FileState>();
      f->size = file_size(in, large_left_);
      f->seed = in.byte();
      disk_.files[path] = std::move(f);
    }
    svc_ = std::make_unique<kv::files::BlobFileService>(sid_, std::make_unique<MemoryProvider>(disk_), g, class_, caps_);
    svc_->set_controller_delete_allowed((gates & 0x40) != 0);
  }

  ~Run() {
    // Dropped with whatever runs: nothing is left half written.
    svc_.reset();
    check(disk_.partials.empty());
  }

  void step() {
    switch (in_.byte() % 24) {
      case 0: request_roots(); break;
      case 1: request_list(); break;
      case 2: case 3: request_pull(); break;
      case 4: request_create(); break;
      case 5: request_delete(); break;
      case 6: case 7: tick(); break;
      case 8: advance(); break;
      case 9: viewer_offers(); break;
      case 10: case 11: viewer_sends_run(); break;
      case 12: viewer_sends_one(); break;
      case 13: viewer_responds(); break;
      case 14: viewer_acks(); break;
      case 15: viewer_judges(); break;
      case 16: viewer_cancels(); break;
      case 17: raw_message(); break;
      case 18: disk_fault(); break;
      case 19: session_change(); break;
      case 20: runtime_inputs(); break;
      case 21: file_changes(); break;
      default: pull_to_the_end(); break;
    }
    await_hash_job();
    invariants();
  }

 private:
  // ---- sending to the service and reading its answers ----

  std::vector<Decoded> take(const QueuedMessages& out) {
    std::vector<Decoded> decoded;
    for (const auto& m : out) decoded.push_back(decode(m));
    for (const auto& d : decoded) {
      if (!d.blob) continue;
      if (const auto* c = std::get_if<proto::BlobChunk>(&*d.blob)) check_pull_chunk(*c);
      if (const auto* c = std::get_if<proto::BlobCancel>(&*d.blob)) on_host_cancel(*c);
      if (const auto* v = std::get_if<proto::BlobVerdict>(&*d.blob)) on_push_verdict(*v);
      if (const auto* o = std::get_if<proto::BlobOffer>(&*d.blob)) on_pull_offer(*o);
    }
    return decoded;
  }

  std::vector<Decoded> request(const proto::FsMessage& m) {
    // As the runtime does before every request.
    svc_->adopt_transport_class(class_);
    svc_->set_peer_caps(caps_);
    const auto served = svc_->served_set();
    const size_t removals = disk_.removals.size();
    auto out = take(svc_->handle_request(m));
    for (size_t i = removals; i < disk_.removals.size(); ++i) check(served.count(disk_.removals[i]) != 0);
    if (gate_closed()) {
      // Every request, replies included, is answered with the gate's code.
      check(out.size() == 1);
      const auto* e = find_fs<proto::FsErrorReply>(out);
      check(e && e->code == gate_code());
    }
    return out;
  }

  std::vector<Decoded> blob(const proto::BlobMessage& m) {
    // As the runtime routes it: only the service's own frames reach it.
    if (!svc_->owns_blob_frame(m)) return {};
    return take(svc_->handle_blob_event(m, now_));
  }

  bool gate_closed() const {
    return gates_.allow_file_transfer != 1 || gates_.interactive_user == 0 || gates_.provider_available != 1;
  }
  FileError gate_code() const {
    if (gates_.allow_file_transfer != 1) return FileError::DisabledBySetting;
    if (gates_.interactive_user == 0) return FileError::NoInteractiveUser;
    return FileError::Unsupported;
  }

  std::string any_root() {
    switch (in_.byte() % 4) {
      case 0: case 1: return "home";
      case 2: return "vol0";
      default: return "nope";
    }
  }
  std::string any_path() {
    const uint8_t b = in_.byte();
    if (b < 200) return kPaths[b % std::size(kPaths)];
    const auto bytes = in_.bytes(24);
    return std::string(bytes.begin(), bytes.end());
  }
  std::string any_sid() { return in_.byte() % 5 == 0 ? std::string("other-session") : sid_; }
  uint32_t any_xfer() {
    switch (in_.byte() % 6) {
      case 0: return pull_ ? pull_->xfer : 7;
      case 1: return push_ ? push_->xfer : 8;
      case 2: return 0;
      case 3: return 0xFFFFFFFFu;
      case 4: return 7;
      default: return in_.raw<uint32_t>();
    }
  }

  // ---- requests ----

  void request_roots() {
    auto out = request(proto::FsRootsRequest{sid_, in_.raw<uint32_t>()});
    if (gate_closed()) return;
    check(out.size() == 1);
    if (const auto* r = find_fs<proto::FsRootsReply>(out)) check(!disk_.roots_fail && r->roots.size() == 2);
  }

  void request_list() {
    proto::FsListRequest r{sid_, in_.raw<uint32_t>(), any_root(), "", ""};
    if (in_.byte() & 1) r.rel_path = "Documents";
    switch (in_.byte() % 4) {
      case 0: break;
      case 1: r.cursor = "one.bin"; break;
      case 2: r.cursor = "two.bin"; break;
      default: r.cursor = "no-such-entry"; break;
    }
    auto out = request(r);
    if (gate_closed()) return;
    check(out.size() == 1);
    const auto* reply = find_fs<proto::FsListReply>(out);
    if (!reply) return;
    auto all = MemoryProvider(disk_).list_directory(r.root_id, r.rel_path);
    check(all.ok());
    std::vector<proto::FsEntry> shown = *all;
    if ((caps_ & kv::files::kPeerTakesLargeFiles) == 0)
      std::erase_if(shown, [](const proto::FsEntry& e) { return e.size > k4G; });
    // The page is a run of the listing that starts just after the cursor (or at the start
    // when the cursor names nothing).
    size_t start = 0;
    for (size_t i = 0; i < shown.size(); ++i)
      if (!r.cursor.empty() && shown[i].name == r.cursor) start = i + 1;
    check(reply->entries.size() <= shown.size() - start);
    for (size_t i = 0; i < reply->entries.size(); ++i) check(reply->entries[i] == shown[start + i]);
  }

  void request_pull() {
    proto::FsReadRequest r{sid_, in_.raw<uint32_t>(), any_root(), any_path(), any_xfer()};
    if (in_.byte() % 4 == 0) r.xfer_id = fresh_++;
    const bool busy = svc_->pull() != nullptr || svc_->hashing();
    const auto file = disk_.files.find(r.rel_path);
    expected_offer_.reset();
    if (r.root_id == "home" && file != disk_.files.end())
      expected_offer_ = HostPull{r.xfer_id, r.rel_path, file->second->size, file->second->seed, 0};
    auto out = request(r);
    if (gate_closed()) return;
    const auto* error = find_fs<proto::FsErrorReply>(out);
    if (busy) check(error && error->code == FileError::Busy);
    if (error || busy) {
      check(out.size() == 1 && !svc_->hashing());
      expected_offer_.reset();
      return;
    }
    // Offered now (checked as it was taken), or hashed off the loop (awaited after the step).
    check(out.empty() ? svc_->hashing() : find<proto::BlobOffer>(out) != nullptr);
  }

  void request_create() {
    proto::FsCreateRequest r{sid_, in_.raw<uint32_t>(), any_root(), any_path(),
                             in_.byte() & 1 ? proto::FsCreateKind::Dir : proto::FsCreateKind::EmptyFile};
    auto out = request(r);
    if (gate_closed()) return;
    check(out.size() == 1);
  }

  void request_delete() {
    proto::FsDeleteRequest r{sid_, in_.raw<uint32_t>(), any_root(), any_path()};
    const bool served = svc_->served_set().count({r.root_id, r.rel_path}) != 0;
    auto out = request(r);
    if (gate_closed()) return;
    check(out.size() == 1);
    if (const auto* reply = find_fs<proto::FsDeleteReply>(out)) {
      if (reply->outcome == proto::FsDeleteOutcome::Deleted) {
        check(served && svc_->served_set().count({r.root_id, r.rel_path}) == 0);
        expected_served_.erase({r.root_id, r.rel_path});
      }
    }
  }

  // ---- pulls ----

  // Where the host's offers are checked: the offer of a pull started now or by the tick
  // that took a hash job's result.
  void on_pull_offer(const proto::BlobOffer& offer) {
    check(expected_offer_ && expected_offer_->xfer == offer.xfer_id);
    HostPull p = *expected_offer_;
    expected_offer_.reset();
    p.chunk_bytes = offer.chunk_bytes;
    check(offer.session_id == sid_ && offer.kind == proto::BlobKind::File);
    check(offer.size == p.size && p.size > 0 && p.size <= kReadable);
    check(offer.chunk_bytes == kv::files::kPullChunkBytes || offer.chunk_bytes == kv::files::kPullChunkBytesCellular);
    check(offer.sha256 == proto::blob_sha256(content(p.seed).subspan(0, static_cast<size_t>(p.size))));
    const size_t slash = p.path.rfind('/');
    check(offer.name == (slash == std::string::npos ? p.path : p.path.substr(slash + 1)));
    pull_ = p;
  }

  void check_pull_chunk(const proto::BlobChunk& c) {
    const auto* o = svc_->pull();
    check(o && pull_ && o->sender.xfer_id == pull_->xfer && c.xfer_id == pull_->xfer);
    check(o->sender.state == proto::BlobSendState::Sending);
    const uint64_t start = uint64_t{c.index} * pull_->chunk_bytes;
    check(c.index < o->sender.chunk_count && start < pull_->size);
    const uint64_t len = std::min<uint64_t>(pull_->chunk_bytes, pull_->size - start);
    check(c.data.size() == len);
    check(std::memcmp(c.data.data(), content(pull_->seed).data() + start, c.data.size()) == 0);
  }

  void viewer_responds() {
    proto::BlobOfferResponse r;
    r.session_id = any_sid();
    r.xfer_id = any_xfer();
    r.accepted = in_.byte() % 4 != 0;
    const uint32_t count = svc_->pull() ? svc_->pull()->sender.chunk_count : 3;
    switch (in_.byte() % 4) {
      case 0: r.resume_from = 0; break;
      case 1: r.resume_from = count; break;
      case 2: r.resume_from = count + 1; break;
      default: r.resume_from = in_.byte() % (count + 1); break;
    }
    r.window = in_.byte() % 20;
    blob(r);
  }

  void viewer_acks() {
    proto::BlobAck a;
    a.session_id = any_sid();
    a.xfer_id = any_xfer();
    const uint32_t count = svc_->pull() ? svc_->pull()->sender.chunk_count : 3;
    a.next_expected = in_.byte() % 8 == 0 ? in_.raw<uint32_t>() : in_.byte() % (count + 2);
    for (int n = in_.byte() % 6; n > 0; --n) a.missing.push_back(in_.byte() % (count + 2));
    blob(a);
  }

  void viewer_judges() {
    proto::BlobVerdict v;
    v.session_id = any_sid();
    v.xfer_id = any_xfer();
    v.ok = in_.byte() % 4 != 0;
    const auto* o = svc_->pull();
    check(!o || pull_);
    const bool live = o && o->sender.xfer_id == v.xfer_id && v.session_id == o->sender.session_id &&
                      (o->sender.state == proto::BlobSendState::Offered ||
                       o->sender.state == proto::BlobSendState::Sending ||
                       o->sender.state == proto::BlobSendState::AllAcked);
    std::optional<std::pair<std::string, std::string>> pair;
    if (live && v.ok) pair = std::make_pair(std::string("home"), pull_->path);
    blob(v);
    if (pair) expected_served_.insert(*pair);
  }

  // A whole pull as a viewer runs it: accept, then acknowledge what comes, pass by pass.
  void pull_to_the_end() {
    if (!svc_->pull() || !pull_) return;
    const uint32_t xfer = pull_->xfer;
    if (svc_->pull()->sender.state == proto::BlobSendState::Offered)
      blob(proto::BlobOfferResponse{sid_, xfer, true, 0, static_cast<uint16_t>(1 + in_.byte() % 16), ""});
    for (int pass = 0; pass < 64 && svc_->pull() && svc_->pull()->sender.state == proto::BlobSendState::Sending;
         ++pass) {
      now_ += 10;
      auto out = take(svc_->tick(now_));
      uint32_t next = svc_->pull() ? svc_->pull()->sender.acked : 0;
      for (const auto& d : out)
        if (d.blob)
          if (const auto* c = std::get_if<proto::BlobChunk>(&*d.blob)) next = std::max(next, c->index + 1);
      if (svc_->pull()) blob(proto::BlobAck{sid_, xfer, next, {}});
    }
    if (svc_->pull() && svc_->pull()->sender.state == proto::BlobSendState::AllAcked && in_.byte() % 2) {
      blob(proto::BlobVerdict{sid_, xfer, true, ""});
      expected_served_.insert({"home", pull_->path});
    }
  }

  void on_host_cancel(const proto::BlobCancel& c) {
    check(c.code == proto::BlobCancelCode::Sender || c.code == proto::BlobCancelCode::Receiver);
    if (c.code == proto::BlobCancelCode::Receiver) {
      check(!svc_->push());
      if (push_ && push_->xfer == c.xfer_id) push_.reset();
    }
  }

  // ---- pushes ----

  void viewer_offers() {
    proto::BlobOffer o;
    o.session_id = any_sid();
    o.xfer_id = in_.byte() % 3 == 0 ? any_xfer() : fresh_++;
    o.kind = in_.byte() % 8 == 0 ? proto::BlobKind::ClipboardPng : proto::BlobKind::File;
    switch (in_.byte() % 4) {
      case 0: o.name = "report.pdf"; break;
      case 1: o.name = "../../evil.txt"; break;
      case 2: o.name = "received"; break;
      default: {
        const auto b = in_.bytes(40);
        o.name.assign(b.begin(), b.end());
        break;
      }
    }
    o.mime = "application/octet-stream";
    o.root_id = in_.byte() % 4 == 0 ? "nope" : "";
    const uint64_t size = file_size(in_, large_left_);
    const uint8_t seed = in_.byte();
    o.size = size;
    const std::span<const uint8_t> bytes = content(seed).subspan(0, static_cast<size_t>(std::min(size, kReadable)));
    o.sha256 = proto::blob_sha256(bytes);
    if (in_.byte() % 6 == 0) o.sha256[in_.byte() % 32] ^= 0x3C;  // bytes that will not match
    o.chunk_bytes = kv::fuzzing::blob_chunk_bytes(in_);
    const bool was_running = svc_->push() != nullptr;
    const auto before = disk_.last_started;
    auto out = blob(o);
    if (o.kind != proto::BlobKind::File) {
      check(out.empty());
      return;
    }
    const auto* answer = find<proto::BlobOfferResponse>(out);
    check(answer && answer->xfer_id == o.xfer_id);
    if (was_running || gate_closed()) check(!answer->accepted);
    if (!answer->accepted) {
      check(disk_.last_started == before);
      return;
    }
    check(svc_->push() && svc_->push()->xfer_id == o.xfer_id && disk_.last_started != before);
    check(o.size > 0 && o.size <= kv::files::kPushFileCap);
    check(answer->window == kv::files::kPushWindow && answer->resume_from == 0);
    ViewerPush p;
    p.sid = o.session_id;
    p.xfer = o.xfer_id;
    p.size = o.size;
    p.bytes = bytes;
    p.chunk_bytes = o.chunk_bytes;
    p.count = svc_->push()->chunk_count;
    p.digest = o.sha256;
    p.partial = *disk_.last_started;
    push_ = std::move(p);
    push_landing_ = disk_.last_landing;
  }

  void on_push_verdict(const proto::BlobVerdict& v) {
    check(!svc_->push());
    if (!push_) {
      check(untracked_);
      return;
    }
    check(v.xfer_id == push_->xfer);
    std::vector<uint8_t> joined;
    for (const auto& [i, data] : push_->stored) append(joined, data);
    check(push_->stored.size() == push_->count && joined.size() == push_->size);
    const bool matches = proto::blob_sha256(joined) == push_->digest;
    if (v.ok) {
      // Committed: the file holds exactly what came, under the name the verdict gives.
      check(matches && disk_.received.count(v.reason) && disk_.received[v.reason] == joined);
      check(svc_->last_received_name() == v.reason && v.reason.rfind(push_landing_, 0) == 0);
      received_.insert(v.reason);
    } else {
      check(!matches ? v.reason == "digest" : v.reason.empty());
      if (matches) check(!svc_->last_received_name());  // the commit failed
    }
    check(disk_.partials.count(push_->partial) == 0);
    push_.reset();
  }

  // One chunk of the viewer's push: its bytes, or damaged, cut or overlong; under the
  // push's session or another.
  void send_chunk(uint32_t index, uint8_t damage) {
    // At most 2,048 chunks an input, and none more once the acks have listed 200,000
    // missing chunks: after a gap every ack lists every chunk missing up to the highest held
    // (some 20,000 for a file of tiny chunks), which costs reading.
    if (!push_ || chunks_left_ == 0) return;
    --chunks_left_;
    ViewerPush& p = *push_;
    proto::BlobChunk c;
    c.session_id = (damage & 0x10) ? "other-session" : p.sid;
    c.xfer_id = p.xfer;
    c.index = index;
    const uint64_t start = uint64_t{index} * p.chunk_bytes;
    const uint64_t len = start < p.size ? std::min<uint64_t>(p.chunk_bytes, p.size - start) : 1;
    if (len > sent_budget_) return;
    sent_budget_ -= len;
    // Past the bytes the pattern holds (a file of 4 GiB), the viewer sends filler.
    c.data = start + len <= p.bytes.size()
                 ? copy_of(p.bytes.subspan(static_cast<size_t>(start), static_cast<size_t>(len)))
                 : std::vector<uint8_t>(static_cast<size_t>(len), 0x55);
    kv::fuzzing::damage_chunk(c.data, damage);
    const bool good = c.session_id == p.sid && index < p.count && c.data.size() == len;
    const bool duplicate = p.stored.count(index) != 0;
    const uint32_t first_missing = p.first_missing();
    size_t ahead = 0;
    for (const auto& [i, d] : p.stored) ahead += i > first_missing;
    const bool write_armed = disk_.writes_before_failure >= 0;
    const auto out = blob(c);
    const auto* cancel = find<proto::BlobCancel>(out);
    if (!good) {
      check(cancel && cancel->code == proto::BlobCancelCode::Receiver && cancel->xfer_id == p.xfer);
      check(!push_);  // on_host_cancel ended it
      return;
    }
    if (cancel) {
      // A good chunk ends the push only when the disk failed or too many wait ahead.
      check(write_armed || (index > first_missing && ahead >= kv::files::kPushWindow));
      check(!push_);
      return;
    }
    if (!duplicate) push_->stored.emplace(index, c.data);
    const auto* ack = find<proto::BlobAck>(out);
    if (duplicate) check(ack != nullptr);  // a duplicate is acknowledged at once
    if (!ack) return;
    missing_listed_ += ack->missing.size();
    if (missing_listed_ > 200'000) chunks_left_ = 0;
    // An ack names the first chunk not stored, and only missing chunks above it.
    check(ack->xfer_id == p.xfer && ack->next_expected == p.first_missing());
    for (size_t i = 0; i < ack->missing.size(); ++i) {
      check(ack->missing[i] >= ack->next_expected && p.stored.count(ack->missing[i]) == 0);
      check(i == 0 || ack->missing[i] > ack->missing[i - 1]);
    }
  }

  void viewer_sends_run() {
    if (!push_) return;
    uint8_t damage = 0;
    const auto indices = kv::fuzzing::chunk_run(in_, push_->count, push_->stored, damage);
    for (size_t k = 0; k < indices.size() && push_; ++k) send_chunk(indices[k], k + 1 == indices.size() ? damage : 0);
  }

  void viewer_sends_one() {
    if (!push_) return;
    const uint32_t index = kv::fuzzing::chunk_index(in_, push_->count);
    send_chunk(index, in_.byte());
  }

  void viewer_cancels() {
    proto::BlobCancel c;
    c.session_id = any_sid();
    c.xfer_id = any_xfer();
    c.code = static_cast<proto::BlobCancelCode>(1 + in_.byte() % 3);
    c.reason = in_.byte() % 2 ? "user cancelled" : std::string(300, 'x') + "\n";
    const bool hits_push = push_ && push_->xfer == c.xfer_id;
    auto out = blob(c);
    check(out.empty());
    if (hits_push) {
      check(!svc_->push());
      push_.reset();
    }
  }

  // Bytes from the input decoded as one blob message; what it does to a push is no longer
  // followed.
  void raw_message() {
    const std::optional<proto::BlobMessage> m = kv::fuzzing::decoded_blob_message(in_);
    if (!m) return;
    const bool touches = !std::holds_alternative<proto::BlobOfferResponse>(*m) &&
                         !std::holds_alternative<proto::BlobAck>(*m);
    if (touches) {
      untracked_ = true;
      push_.reset();
    }
    // The viewer may not follow what the host does with it.
    const auto* o = svc_->pull();
    const bool ok_verdict_on_live = std::holds_alternative<proto::BlobVerdict>(*m) && o && pull_ &&
                                    std::get<proto::BlobVerdict>(*m).ok &&
                                    std::get<proto::BlobVerdict>(*m).xfer_id == o->sender.xfer_id &&
                                    std::get<proto::BlobVerdict>(*m).session_id == o->sender.session_id &&
                                    o->sender.state <= proto::BlobSendState::AllAcked;
    const std::string path = pull_ ? pull_->path : "";
    if (svc_->owns_blob_frame(*m)) {
      const auto out = svc_->handle_blob_event(*m, now_);
      for (const auto& q : out) (void)decode(q);
    }
    if (ok_verdict_on_live) expected_served_.insert({"home", path});
  }

  // ---- the run loop and the disk ----

  void tick() { take(svc_->tick(now_)); }

  void advance() { now_ = kv::fuzzing::advanced(in_, now_); }

  void disk_fault() {
    switch (in_.byte() % 12) {
      case 0: disk_.writes_before_failure = in_.byte() % 4; break;
      case 1: disk_.commit_fails = !disk_.commit_fails; break;
      case 2: disk_.short_reads = !disk_.short_reads; break;
      case 3: disk_.roots_fail = disk_.roots_fail ? std::nullopt : std::optional(FileError::PermissionDenied); break;
      case 4: disk_.list_fails = disk_.list_fails ? std::nullopt : std::optional(FileError::NotADirectory); break;
      case 5: disk_.open_fails = disk_.open_fails ? std::nullopt : std::optional(FileError::OutsideRoot); break;
      case 6: disk_.inbound_fails = disk_.inbound_fails ? std::nullopt : std::optional(FileError::PermissionDenied); break;
      case 7: disk_.create_fails = disk_.create_fails ? std::nullopt : std::optional(FileError::IoError); break;
      case 8: disk_.remove_fails = disk_.remove_fails ? std::nullopt : std::optional(FileError::IoError); break;
      case 9: disk_.can_create = !disk_.can_create; break;
      case 10: disk_.can_delete = !disk_.can_delete; break;
      default: disk_.remove_outcome = static_cast<proto::FsDeleteOutcome>(1 + in_.byte() % 5); break;
    }
  }

  // A file of the disk changes (every handle opened before fails its next read), or is
  // replaced by one of another size.
  void file_changes() {
    auto it = disk_.files.find(kPaths[in_.byte() % 5]);
    if (it == disk_.files.end()) return;
    ++it->second->version;
    if (in_.byte() & 1) {
      auto f = std::make_shared<FileState>();
      f->size = file_size(in_, large_left_);
      f->seed = in_.byte();
      it->second = std::move(f);
    }
  }

  void session_change() {
    switch (in_.byte() % 4) {
      case 0:
        svc_->end_transfers();
        break;
      case 1:
        sid_ = "session-" + std::to_string(++sessions_);
        caps_ = in_.byte();
        class_ = in_.byte() % 5;
        svc_->reset_for_session(sid_, class_, caps_);
        break;
      case 2:
        svc_->set_controller_delete_allowed(in_.byte() & 1);
        return;
      default: {
        // The gates changed: the run loop drops the service and makes another.
        auto provider = svc_->drop();
        check(provider != nullptr);
        const uint8_t gates = in_.byte();
        gates_ = {static_cast<uint8_t>((gates & 0x03) == 0x03 ? 0 : 1),
                  static_cast<uint8_t>((gates & 0x0C) == 0x0C ? 0 : 1),
                  static_cast<uint8_t>((gates & 0x30) == 0x30 ? 0 : 1)};
        svc_ = std::make_unique<kv::files::BlobFileService>("", std::move(provider), gates_, 0, 0);
        sid_ = "session-" + std::to_string(++sessions_);
        svc_->reset_for_session(sid_, class_, caps_);
        svc_->set_controller_delete_allowed((gates & 0x40) != 0);
        break;
      }
    }
    // Every transfer ended and nothing was sent; no partial file is left.
    check(!svc_->pull() && !svc_->push() && !svc_->hashing() && svc_->served_set().empty());
    check(disk_.partials.empty());
    push_.reset();
    pull_.reset();
    expected_offer_.reset();
    expected_served_.clear();
    untracked_ = false;
  }

  void runtime_inputs() {
    switch (in_.byte() % 4) {
      case 0: svc_->set_route_depth(in_.byte() % 2 ? 0 : uint64_t{in_.raw<uint16_t>()} * 64); break;
      case 1: class_ = in_.byte() % 5; svc_->adopt_transport_class(class_); break;
      case 2: caps_ = in_.byte(); svc_->set_peer_caps(caps_); break;
      default: video_bytes_ += in_.raw<uint16_t>() * 16; svc_->sample_video_send_rate(video_bytes_, now_); break;
    }
  }

  // A pull whose file is hashed off the loop: its result comes at a later tick; wait for it
  // here, so that the run stays the same for the same input.
  void await_hash_job() {
    for (int i = 0; i < 50'000 && svc_->hashing(); ++i) {
      take(svc_->tick(now_));
      if (svc_->hashing()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    check(!svc_->hashing());
    expected_offer_.reset();
  }

  void invariants() {
    // One partial file at most, and only the running push's.
    if (svc_->push()) {
      check(disk_.partials.size() == 1);
    } else {
      check(disk_.partials.empty());
    }
    check(svc_->transfers_in_use() == (svc_->pull() || svc_->hashing() ? 1u : 0u) + (svc_->push() ? 1u : 0u));
    if (!svc_->pull()) pull_.reset();
    if (const auto* o = svc_->pull()) {
      const auto& s = o->sender;
      std::set<uint32_t> queued;
      for (uint32_t q : s.resend) check(queued.insert(q).second && s.in_flight.count(q) == 0 && q < s.chunk_count);
      check(s.window >= 1 && s.window <= proto::kBlobMaxFileWindow);
      check(s.in_flight.size() <= std::min<size_t>(s.window, kv::files::kPullRequestedWindow));
      check(s.acked <= s.chunk_count && s.next_index <= s.chunk_count);
    }
    // Only ok verdicts on running pulls make a path deletable.
    for (const auto& pair : svc_->served_set()) check(expected_served_.count(pair) != 0);
    if (!svc_->push()) {
      check(!push_);  // every end of a push was seen
      untracked_ = false;
      return;
    }
    if (!push_) {
      check(untracked_);  // a push the viewer's side does not follow
      return;
    }
    // What is on disk is what was acknowledged: the chunks below the next expected one.
    const auto* in = svc_->push();
    check(in->xfer_id == push_->xfer && in->next_expected == push_->first_missing());
    check(disk_.partials.count(push_->partial) == 1);
    const std::vector<uint8_t>& partial = disk_.partials[push_->partial];
    check(partial.size() == std::min<uint64_t>(push_->size, uint64_t{in->next_expected} * push_->chunk_bytes));
    size_t at = 0;
    for (uint32_t i = 0; i < in->next_expected; ++i) {
      const auto& chunk = push_->stored.at(i);
      check(std::memcmp(partial.data() + at, chunk.data(), chunk.size()) == 0);
      at += chunk.size();
    }
  }

  kv::fuzzing::FuzzInput& in_;
  MemoryDisk disk_;
  std::unique_ptr<kv::files::BlobFileService> svc_;
  std::string sid_ = "session-0";
  int sessions_ = 0;
  kv::files::FileGates gates_;
  uint8_t caps_ = 0;
  uint8_t class_ = 0;
  uint64_t now_ = 5'000;
  uint64_t video_bytes_ = 0;
  uint32_t fresh_ = 100;
  int large_left_ = 2;
  std::optional<ViewerPush> push_;
  std::string push_landing_;
  std::optional<HostPull> pull_;            // offered
  std::optional<HostPull> expected_offer_;  // asked for, its offer not yet seen
  uint64_t sent_budget_ = 16u << 20;        // chunk bytes the viewer sends in one input
  uint32_t chunks_left_ = 2'048;
  size_t missing_listed_ = 0;
  std::set<std::pair<std::string, std::string>> expected_served_;
  std::set<std::string> received_;
  bool untracked_ = false;  // a decoded message ended or fed a push behind the viewer's back
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzzing::FuzzInput in(data, size);
  Run run(in);
  for (int n = 0; n < 256 && !in.empty(); ++n) run.step();
  return 0;
}
