// The file service over the host's own provider on a simulated machine, driven message by
// message with the time given by the test: pull timeouts and changed files, the hash job,
// push chunk rules, class changes and the ownership of blob frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host-core/files/file_service.hpp"
#include "host-core/files/file_service_impl.hpp"
#include "host-windows/clipboard/blob_clipboard.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "proto/blob_engine.hpp"
#include "tests/host-windows/files/files_fixture.hpp"

namespace file_service_test {

using kv::files::BlobFileService;
using kv::files::FileGates;
using kv::files::QueuedMessages;
namespace proto = kv::proto;
namespace op = kv::proto::blob_opcode;

constexpr const char* kSid = "session-1";

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

class FileService : public kv::test::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    std::filesystem::create_directories(host(home("Downloads")));
  }

  std::unique_ptr<BlobFileService> service(uint8_t caps = 0x02, FileGates gates = {1, 1, 1}, uint8_t cls = 0) {
    auto s = std::make_unique<BlobFileService>(kSid, std::make_unique<kv::files::WindowsFileProvider>(), gates, cls,
                                               caps);
    s->set_controller_delete_allowed(true);
    return s;
  }
  static void put_bytes(const std::string& windows_path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(host(windows_path).parent_path());
    std::ofstream(host(windows_path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> file_bytes(const std::string& windows_path) {
    const std::string s = get(windows_path);
    return {s.begin(), s.end()};
  }

  static QueuedMessages pull(BlobFileService& s, const std::string& rel, uint32_t xfer, uint32_t req = 1) {
    return s.handle_request(proto::FsReadRequest{kSid, req, "home", rel, xfer});
  }
  static proto::BlobOffer offer_of(const QueuedMessages& m) {
    EXPECT_EQ(m.size(), 1u);
    if (m.empty() || m[0].opcode != op::kOffer) return {};
    return proto::decode_blob_offer(m[0].body).value_or(proto::BlobOffer{});
  }
  static std::optional<proto::BlobCancel> cancel_in(const QueuedMessages& m) {
    for (const auto& q : m)
      if (q.opcode == op::kCancel) return proto::decode_blob_cancel(q.body);
    return std::nullopt;
  }
  static std::vector<proto::BlobChunk> chunks_in(const QueuedMessages& m) {
    std::vector<proto::BlobChunk> out;
    for (const auto& q : m)
      if (q.opcode == op::kChunk) out.push_back(*proto::decode_blob_chunk(q.body));
    return out;
  }
  static proto::FsErrorReply error_of(const QueuedMessages& m) {
    EXPECT_EQ(m.size(), 1u);
    if (m.empty() || m[0].opcode != proto::fs_opcode::kErrorReply) return {};
    return proto::decode_fs_error(m[0].body).value();
  }
  static proto::BlobOffer push_offer(uint32_t xfer, const std::vector<uint8_t>& body, uint32_t chunk,
                                     const std::string& name = "upload.bin") {
    proto::BlobOffer o;
    o.session_id = kSid;
    o.xfer_id = xfer;
    o.kind = proto::BlobKind::File;
    o.name = name;
    o.mime = "application/octet-stream";
    o.size = body.size();
    o.sha256 = proto::blob_sha256(body);
    o.chunk_bytes = chunk;
    return o;
  }
  static proto::BlobChunk chunk_of(uint32_t xfer, const std::vector<uint8_t>& body, uint32_t chunk, uint32_t index) {
    const size_t start = static_cast<size_t>(index) * chunk;
    const size_t len = std::min<size_t>(chunk, body.size() - start);
    return proto::BlobChunk{kSid, xfer, index, std::vector<uint8_t>(body.begin() + start, body.begin() + start + len)};
  }
  static size_t downloads_count() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(host(home("Downloads")))) n += e.exists() ? 1 : 0;
    return n;
  }
};

TEST_F(FileService, Timeouts) {
  // Accepted and never acknowledged: sending alone is no progress; the first tick more
  // than 29,999 ms after the acceptance cancels the pull.
  {
    put_bytes(home("Documents\\quiet.bin"), pattern(300'000, 1));
    auto s = service();
    const proto::BlobOffer offer = offer_of(pull(*s, "Documents/quiet.bin", 41));
    ASSERT_EQ(offer.xfer_id, 41u);
    EXPECT_TRUE(s->handle_blob_event(proto::BlobOfferResponse{kSid, 41, true, 0, 16, ""}, 1'000).empty());
    size_t sent = 0;
    for (uint64_t t = 1'010; t <= 1'000 + 29'999; t += 500) {
      const auto out = s->tick(t);
      ASSERT_FALSE(cancel_in(out)) << "cancelled at " << t;
      sent += chunks_in(out).size();
    }
    EXPECT_GE(sent, 5u) << "the unacknowledged chunks go out again after 1,500 ms";
    const auto out = s->tick(1'000 + 30'000);
    const auto cancel = cancel_in(out);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(cancel->reason, "timed out");
    EXPECT_EQ(cancel->code, proto::BlobCancelCode::Sender);
    EXPECT_EQ(s->pull(), nullptr);
    EXPECT_EQ(s->transfers_in_use(), 0u);
  }
  // A file appended to during a pull: the next chunk read fails and the pull ends with the
  // read error, the chunks already sent being those of the file as offered.
  {
    const std::vector<uint8_t> body = pattern(400'000, 2);
    put_bytes(home("Documents\\growing.log"), body);
    auto s = service();
    const proto::BlobOffer offer = offer_of(pull(*s, "Documents/growing.log", 42));
    EXPECT_EQ(offer.sha256, proto::blob_sha256(body));
    s->handle_blob_event(proto::BlobOfferResponse{kSid, 42, true, 0, 16, ""}, 100);
    const auto first = chunks_in(s->tick(110));
    ASSERT_EQ(first.size(), 4u);
    for (const auto& c : first) {
      EXPECT_EQ(c.data, std::vector<uint8_t>(body.begin() + c.index * 64'000,
                                             body.begin() + std::min<size_t>(body.size(), (c.index + 1) * 64'000)));
    }
    std::ofstream(host(home("Documents\\growing.log")), std::ios::binary | std::ios::app) << "one more line\n";
    const auto out = s->handle_blob_event(proto::BlobAck{kSid, 42, 4, {}}, 120);
    const auto cancel = cancel_in(out);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->reason, "SourceRead(\"the file changed or could not be read\")");
    EXPECT_EQ(s->pull(), nullptr);
    EXPECT_EQ(logged("outcome=\"failed\" abort_by=\"Sender\""), 2u);
  }
  // A push without progress for 30,000 ms is cancelled by the receiver; nothing is left.
  {
    const std::vector<uint8_t> body = pattern(100'000, 3);
    auto s = service();
    const auto accepted = s->handle_blob_event(push_offer(7, body, 40'000), 0);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(proto::decode_blob_offer_response(accepted[0].body)->accepted);
    s->handle_blob_event(chunk_of(7, body, 40'000, 0), 500);
    EXPECT_TRUE(s->tick(500 + 29'999).empty());
    const auto out = s->tick(500 + 30'000);
    const auto cancel = cancel_in(out);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->code, proto::BlobCancelCode::Receiver);
    EXPECT_EQ(cancel->reason, "timed out");
    EXPECT_EQ(downloads_count(), 0u);
  }
}

TEST_F(FileService, PullRunsToTheVerdictAndOnlyThenMayBeDeleted) {
  const std::vector<uint8_t> body = pattern(150'000, 4);  // 3 chunks
  put_bytes(home("Documents\\three.bin"), body);
  auto s = service();
  const auto remove = [&](uint32_t req) {
    const auto out = s->handle_request(proto::FsDeleteRequest{kSid, req, "home", "Documents/three.bin"});
    EXPECT_EQ(out.size(), 1u);
    return proto::decode_fs_delete_reply(out.at(0).body).value().outcome;
  };
  EXPECT_EQ(remove(1), proto::FsDeleteOutcome::RefusedNotServed);

  // Resuming at the chunk count sends nothing and waits for the verdict; a failed verdict
  // does not make the file deletable.
  offer_of(pull(*s, "Documents/three.bin", 5));
  s->handle_blob_event(proto::BlobOfferResponse{kSid, 5, true, 3, 16, ""}, 0);
  EXPECT_TRUE(chunks_in(s->tick(10)).empty());
  s->handle_blob_event(proto::BlobVerdict{kSid, 5, false, "disk full"}, 20);
  EXPECT_EQ(s->pull(), nullptr);
  EXPECT_EQ(remove(2), proto::FsDeleteOutcome::RefusedNotServed);

  // A whole pull: the chunks reassemble the file, the ok verdict lets the viewer delete it.
  offer_of(pull(*s, "Documents/three.bin", 6, 3));
  s->handle_blob_event(proto::BlobOfferResponse{kSid, 6, true, 0, 2, ""}, 100);
  std::vector<uint8_t> got(body.size());
  auto take = [&](const QueuedMessages& m) {
    for (const auto& c : chunks_in(m)) std::copy(c.data.begin(), c.data.end(), got.begin() + c.index * 64'000);
    return chunks_in(m).size();
  };
  EXPECT_EQ(take(s->tick(110)), 2u) << "the viewer's window of 2 limits the chunks in flight";
  EXPECT_EQ(take(s->handle_blob_event(proto::BlobAck{kSid, 6, 2, {}}, 120)), 1u);
  EXPECT_TRUE(take(s->handle_blob_event(proto::BlobAck{kSid, 6, 3, {}}, 130)) == 0);
  EXPECT_EQ(got, body);
  s->handle_blob_event(proto::BlobVerdict{kSid, 6, true, ""}, 140);
  EXPECT_EQ(s->served_set().count({"home", "Documents/three.bin"}), 1u);
  EXPECT_EQ(remove(4), proto::FsDeleteOutcome::Deleted);
  EXPECT_TRUE(s->served_set().empty());
}

// Only a verdict of the pull's own session makes its file one the viewer may delete: an ok
// verdict carrying another session's id serves nothing.
TEST_F(FileService, AVerdictOfAnotherSessionServesNothing) {
  const std::vector<uint8_t> body = pattern(100'000, 4);
  put_bytes(home("Documents\\two.bin"), body);
  auto s = service();
  const auto remove = [&](uint32_t req) {
    const auto out = s->handle_request(proto::FsDeleteRequest{kSid, req, "home", "Documents/two.bin"});
    EXPECT_EQ(out.size(), 1u);
    return proto::decode_fs_delete_reply(out.at(0).body).value().outcome;
  };
  offer_of(pull(*s, "Documents/two.bin", 8));
  s->handle_blob_event(proto::BlobOfferResponse{kSid, 8, true, 0, 16, ""}, 0);
  EXPECT_EQ(chunks_in(s->tick(10)).size(), 2u);
  s->handle_blob_event(proto::BlobAck{kSid, 8, 2, {}}, 20);
  s->handle_blob_event(proto::BlobVerdict{"session-2", 8, true, ""}, 30);
  EXPECT_TRUE(s->served_set().empty());
  EXPECT_EQ(remove(1), proto::FsDeleteOutcome::RefusedNotServed);
  EXPECT_TRUE(exists(home("Documents\\two.bin")));
}

TEST_F(FileService, LargeFilesHashOffTheLoopAndKeepTheSlotBusy) {
  const std::vector<uint8_t> body = pattern((8u << 20) + 1, 5);
  put_bytes(home("Documents\\big.bin"), body);
  auto s = service();
  EXPECT_TRUE(pull(*s, "Documents/big.bin", 9).empty());
  EXPECT_TRUE(s->hashing());
  EXPECT_EQ(logged("[KL-HOST-FS] hashing a large pull off the consumer bytes=8388609"), 1u);
  const auto busy = error_of(pull(*s, "Documents/big.bin", 10, 2));
  EXPECT_EQ(busy.code, proto::FsErrorCode::Busy);
  EXPECT_EQ(busy.req_id, 2u);

  QueuedMessages out;
  for (int i = 0; i < 3000 && out.empty(); ++i) {
    out = s->tick(static_cast<uint64_t>(i));
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const proto::BlobOffer offer = offer_of(out);
  EXPECT_EQ(offer.xfer_id, 9u);
  EXPECT_EQ(offer.size, body.size());
  EXPECT_EQ(offer.sha256, proto::blob_sha256(body));
  EXPECT_EQ(offer.name, "big.bin");
  EXPECT_FALSE(s->hashing());

  // Ending the transfers while a hash runs raises its cancel flag; the job's result is
  // dropped with the channel and nothing is sent.
  s->end_transfers();
  EXPECT_TRUE(pull(*s, "Documents/big.bin", 11, 3).empty());
  s->end_transfers();
  EXPECT_FALSE(s->hashing());
  EXPECT_TRUE(s->tick(5'000).empty());
}

// What a held pull's reads saw: how many were started, and whether the read handle has
// been let go.
struct ReadWatch {
  std::atomic<int> started{0};
  std::atomic<bool> closed{false};
};

// The host's provider whose pull reads wait until the test opens them: a large pull stays
// in its hash job for as long as the test needs.
class HeldReads final : public kv::files::FileProvider {
 public:
  explicit HeldReads(std::shared_ptr<std::atomic<bool>> open, std::shared_ptr<ReadWatch> watch = nullptr)
      : open_(std::move(open)), watch_(std::move(watch)) {}
  bool is_available() override { return inner_.is_available(); }
  bool can_create() override { return inner_.can_create(); }
  bool can_delete() override { return inner_.can_delete(); }
  kv::files::FileResult<std::vector<proto::FsRoot>> list_roots() override { return inner_.list_roots(); }
  kv::files::FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view root,
                                                                    std::string_view rel) override {
    return inner_.list_directory(root, rel);
  }
  kv::files::FileResult<std::unique_ptr<kv::files::FileReadHandle>> start_outbound_transfer(
      std::string_view root, std::string_view rel) override {
    auto opened = inner_.start_outbound_transfer(root, rel);
    if (!opened) return opened.error();
    return std::unique_ptr<kv::files::FileReadHandle>(std::make_unique<Read>(std::move(*opened), open_, watch_));
  }
  kv::files::FileResult<std::unique_ptr<kv::files::FileWriteHandle>> start_inbound_transfer(
      std::string_view root, std::string_view dir, std::string_view name, uint32_t xfer) override {
    return inner_.start_inbound_transfer(root, dir, name, xfer);
  }
  kv::files::FileResult<std::string> create_entry(std::string_view root, std::string_view rel,
                                                  proto::FsCreateKind kind) override {
    return inner_.create_entry(root, rel, kind);
  }
  kv::files::FileResult<std::string> create_empty_file(std::string_view root, std::string_view rel) override {
    return inner_.create_empty_file(root, rel);
  }
  kv::files::FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view root, std::string_view rel) override {
    return inner_.remove_entry(root, rel);
  }

 private:
  class Read final : public kv::files::FileReadHandle {
   public:
    Read(std::unique_ptr<kv::files::FileReadHandle> inner, std::shared_ptr<std::atomic<bool>> open,
         std::shared_ptr<ReadWatch> watch)
        : inner_(std::move(inner)), open_(std::move(open)), watch_(std::move(watch)) {}
    ~Read() override {
      inner_.reset();
      if (watch_) watch_->closed.store(true);
    }
    uint64_t size() override { return inner_->size(); }
    int64_t modified_time() override { return inner_->modified_time(); }
    kv::files::FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
      if (watch_) watch_->started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!open_->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return inner_->read_chunk(offset, length);
    }
    bool is_unchanged() override { return inner_->is_unchanged(); }

   private:
    std::unique_ptr<kv::files::FileReadHandle> inner_;
    std::shared_ptr<std::atomic<bool>> open_;
    std::shared_ptr<ReadWatch> watch_;
  };
  kv::files::WindowsFileProvider inner_;
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<ReadWatch> watch_;
};

// A service destroyed while its hash job waits on a read ends only once the job has let
// the file go, so no job reads through the machine (or the process's digest code) after
// its service, or the process, has ended; the cancel stops the hash after the read it was
// in. The read is let go from another thread a little after the destruction has begun: a
// service that left its job running would be gone by then, its job's file still open.
TEST_F(FileService, NoHashJobOutlivesItsService) {
  put_bytes(home("Documents\\big.bin"), pattern((8u << 20) + 1, 5));
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<ReadWatch>();
  auto s = std::make_unique<BlobFileService>(kSid, std::make_unique<HeldReads>(open, watch), FileGates{1, 1, 1}, 0,
                                             0x02);
  EXPECT_TRUE(pull(*s, "Documents/big.bin", 9).empty());
  ASSERT_TRUE(s->hashing());
  for (int i = 0; i < 60'000 && watch->started.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(watch->started.load(), 1);

  std::atomic<bool> ending{false};
  std::thread opener([&] {
    while (!ending.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open->store(true);
  });
  ending.store(true);
  s.reset();
  EXPECT_TRUE(watch->closed.load()) << "the service ended with its hash job still holding the file";
  opener.join();
  EXPECT_EQ(watch->started.load(), 1) << "the cancel did not stop the hash at the next piece";
}

class FileTransfer : public FileService {};

// A clipboard image offered while a large pull is still being hashed skips the pull's
// number: the pull's offer goes out under it later, and the viewer's answers to the two
// must name one transfer each.
TEST_F(FileTransfer, AClipboardImageNeverTakesAHashingPullsNumber) {
  const std::vector<uint8_t> body = pattern((8u << 20) + 1, 5);
  put_bytes(home("Documents\\big.bin"), body);
  auto open = std::make_shared<std::atomic<bool>>(false);
  BlobFileService s(kSid, std::make_unique<HeldReads>(open), FileGates{1, 1, 1}, 0, 0x02);
  kv::clipboard::BlobClipboardTransfers images(kSid, true);
  images.set_numbers_in_use([&](uint32_t n) { return s.holds_transfer_number(n); });

  EXPECT_TRUE(pull(s, "Documents/big.bin", 9).empty());
  ASSERT_TRUE(s.hashing());
  EXPECT_TRUE(s.holds_transfer_number(9));
  EXPECT_FALSE(s.holds_transfer_number(10));
  images.set_next_transfer_number(9);
  const auto image = images.offer_image(0x01, pattern(100, 3), false, 64'000, 0);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->opcode, op::kOffer);
  const proto::BlobOffer image_offer = proto::decode_blob_offer(image->body).value();
  EXPECT_EQ(image_offer.kind, proto::BlobKind::ClipboardPng);
  EXPECT_EQ(image_offer.xfer_id, 10u);

  open->store(true);
  QueuedMessages out;
  for (int i = 0; i < 3000 && out.empty(); ++i) {
    out = s.tick(static_cast<uint64_t>(i));
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const proto::BlobOffer pull_offer = offer_of(out);
  EXPECT_EQ(pull_offer.xfer_id, 9u);
  EXPECT_EQ(pull_offer.sha256, proto::blob_sha256(body));
  EXPECT_TRUE(s.holds_transfer_number(9));
  // The viewer's answer to the image is not the pull's.
  EXPECT_FALSE(s.owns_blob_frame(proto::BlobOfferResponse{kSid, image_offer.xfer_id, true, 0, 4, ""}));
  EXPECT_TRUE(s.owns_blob_frame(proto::BlobOfferResponse{kSid, 9, true, 0, 4, ""}));

  // Ended while its hash runs, a pull gives its number back.
  s.end_transfers();
  EXPECT_TRUE(pull(s, "Documents/big.bin", 12, 2).empty());
  EXPECT_TRUE(s.holds_transfer_number(12));
  s.end_transfers();
  EXPECT_FALSE(s.holds_transfer_number(12));
}

TEST_F(FileService, ClassChangeMidPullKeepsTheChunkSizeAndPacesAtTheNewSeed) {
  put_bytes(home("Documents\\mid.bin"), pattern(500'000, 6));
  auto s = service();
  offer_of(pull(*s, "Documents/mid.bin", 12));
  s->handle_blob_event(proto::BlobOfferResponse{kSid, 12, true, 0, 16, ""}, 0);
  EXPECT_FALSE(s->outgoing_send_rate_bps()) << "Lan is unpaced";
  s->adopt_transport_class(static_cast<uint8_t>(kv::RateClass::CellularRelay));
  EXPECT_EQ(s->outgoing_send_rate_bps(), std::optional<double>(1'500'000.0));
  EXPECT_EQ(s->pull()->sender.chunk_bytes, 64'000u);
  EXPECT_EQ(logged("[KL-HOST-FS] transport class adopted prev=0 class=3 in_flight_send=true"), 1u);
  // A new pull on the cellular class uses 16,000-byte chunks.
  s->handle_blob_event(proto::BlobCancel{kSid, 12, proto::BlobCancelCode::Receiver, "line\nbreak"}, 10);
  EXPECT_EQ(logged("outcome=\"aborted\" abort_by=\"Receiver\" abort_reason=\"line break\""), 1u);
  EXPECT_EQ(offer_of(pull(*s, "Documents/mid.bin", 13, 2)).chunk_bytes, 16'000u);
}

TEST_F(FileService, PushChunkRules) {
  const std::vector<uint8_t> body = pattern(20 * 1'000, 7);  // 20 chunks of 1,000 bytes
  auto s = service();
  ASSERT_TRUE(proto::decode_blob_offer_response(s->handle_blob_event(push_offer(3, body, 1'000), 0)[0].body)->accepted);
  // A second offer while the push runs is declined "busy".
  const auto busy = s->handle_blob_event(push_offer(4, body, 1'000, "other.bin"), 0);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(proto::decode_blob_offer_response(busy[0].body)->reason, "busy");

  // In order: every second chunk is acknowledged; a duplicate is acknowledged at once.
  EXPECT_TRUE(s->handle_blob_event(chunk_of(3, body, 1'000, 0), 1).empty());
  const auto second = s->handle_blob_event(chunk_of(3, body, 1'000, 1), 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(proto::decode_blob_ack(second[0].body)->next_expected, 2u);
  const auto dup = s->handle_blob_event(chunk_of(3, body, 1'000, 0), 3);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].opcode, op::kAck);
  // Ahead of a gap: buffered and acknowledged with the missing index.
  const auto ahead = s->handle_blob_event(chunk_of(3, body, 1'000, 4), 4);
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_EQ(proto::decode_blob_ack(ahead[0].body)->missing, (std::vector<uint32_t>{2, 3}));
  for (uint32_t i = 2; i < 20; ++i) s->handle_blob_event(chunk_of(3, body, 1'000, i), 5 + i);
  const auto done = s->tick(40);
  ASSERT_EQ(done.size(), 1u);
  const auto verdict = proto::decode_blob_verdict(done[0].body).value();
  EXPECT_TRUE(verdict.ok);
  EXPECT_EQ(verdict.reason, "upload.bin");
  EXPECT_EQ(file_bytes(home("Downloads\\upload.bin")), body) << "each chunk written once, in order";
  EXPECT_EQ(s->last_received_name(), std::optional<std::string>("upload.bin"));

  // Seventeen chunks ahead of a missing one: the seventeenth ends the push.
  ASSERT_TRUE(proto::decode_blob_offer_response(s->handle_blob_event(push_offer(5, body, 1'000, "gap.bin"), 50)[0].body)
                  ->accepted);
  QueuedMessages last;
  for (uint32_t i = 1; i <= 17; ++i) last = s->handle_blob_event(chunk_of(5, body, 1'000, i), 50 + i);
  const auto cancel = cancel_in(last);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->reason, "TooManyPending { pending: 16, cap: 16 }");
  EXPECT_FALSE(exists(home("Downloads\\gap.bin")));

  // 2^45 + 1 bytes: the error with the limit in MiB, then the declining response.
  proto::BlobOffer huge = push_offer(6, body, 64'000, "huge.bin");
  huge.size = (uint64_t{1} << 45) + 1;
  const auto over = s->handle_blob_event(huge, 60);
  ASSERT_EQ(over.size(), 2u);
  const auto err = proto::decode_fs_error(over[0].body).value();
  EXPECT_EQ(err.code, proto::FsErrorCode::TooLarge);
  EXPECT_EQ(err.req_id, 6u);
  EXPECT_EQ(err.detail, "the other side can take at most 33554432 MiB per transfer; that file is 33554433 MiB");
  EXPECT_FALSE(proto::decode_blob_offer_response(over[1].body)->accepted);
}

TEST_F(FileService, DigestMismatchLeavesNothingAndCollisionsGetTheFinalName) {
  const std::vector<uint8_t> body = pattern(5'000, 8);
  put(home("Downloads\\report.pdf"), "already here");
  auto s = service();
  proto::BlobOffer wrong = push_offer(20, body, 2'000, "report.pdf");
  wrong.sha256[0] ^= 1;
  s->handle_blob_event(wrong, 0);
  for (uint32_t i = 0; i < 3; ++i) s->handle_blob_event(chunk_of(20, body, 2'000, i), 1);
  auto out = s->tick(2);
  ASSERT_EQ(out.size(), 1u);
  auto v = proto::decode_blob_verdict(out[0].body).value();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.reason, "digest");
  EXPECT_EQ(downloads_count(), 1u) << "neither the reservation nor the partial file remains";
  EXPECT_EQ(get(home("Downloads\\report.pdf")), "already here");

  s->handle_blob_event(push_offer(21, body, 2'000, "report.pdf"), 10);
  for (uint32_t i = 0; i < 3; ++i) s->handle_blob_event(chunk_of(21, body, 2'000, i), 11);
  out = s->tick(12);
  ASSERT_EQ(out.size(), 1u);
  v = proto::decode_blob_verdict(out[0].body).value();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.reason, "report (2).pdf");
  EXPECT_EQ(file_bytes(home("Downloads\\report (2).pdf")), body);
}

TEST_F(FileService, BlobFramesBelongToTheirTransfer) {
  put_bytes(home("Documents\\own.bin"), pattern(100'000, 9));
  auto s = service();
  offer_of(pull(*s, "Documents/own.bin", 30));
  s->handle_blob_event(push_offer(31, pattern(10, 1), 10), 0);
  struct Row {
    proto::BlobMessage message;
    bool file;
  };
  proto::BlobOffer image = push_offer(30, pattern(10, 1), 10);
  image.kind = proto::BlobKind::ClipboardPng;
  const std::vector<Row> rows = {
      {push_offer(99, pattern(10, 1), 10), true},                  // any file offer
      {image, false},                                              // an image offer, whatever its number
      {proto::BlobOfferResponse{kSid, 30, true, 0, 4, ""}, true},  // the pull's
      {proto::BlobOfferResponse{kSid, 77, true, 0, 4, ""}, false}, // a clipboard image's
      {proto::BlobAck{kSid, 30, 1, {}}, true},
      {proto::BlobAck{kSid, 31, 1, {}}, false},  // acks are the sender's: the push sends none
      {proto::BlobVerdict{kSid, 77, true, ""}, false},
      {proto::BlobChunk{kSid, 31, 0, {1}}, true},
      {proto::BlobChunk{kSid, 30, 0, {1}}, false},
      {proto::BlobCancel{kSid, 31, proto::BlobCancelCode::Sender, ""}, true},
      {proto::BlobCancel{kSid, 30, proto::BlobCancelCode::Receiver, ""}, true},
      {proto::BlobCancel{kSid, 77, proto::BlobCancelCode::Receiver, ""}, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s->owns_blob_frame(rows[i].message), rows[i].file) << "row " << i;
  // The numbers a clipboard image must not take: the running pull's and push's only.
  EXPECT_TRUE(s->holds_transfer_number(30));
  EXPECT_TRUE(s->holds_transfer_number(31));
  EXPECT_FALSE(s->holds_transfer_number(77));
  s->end_transfers();
  EXPECT_FALSE(s->holds_transfer_number(30));
  EXPECT_FALSE(s->holds_transfer_number(31));
}

}  // namespace file_service_test
