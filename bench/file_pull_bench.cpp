// File pull throughput over loopback: the file service pulling an 8 MiB file from disk
// (read through a provider, hashed, offered, paced on the LAN class, acknowledged by a
// viewer thread across a loopback TCP connection), beside its baseline from the same run:
// the same bytes through the blob engine's sender alone, from memory, over the same kind
// of connection to the same viewer. Both pay the SHA-256 of the payload once. The ratio
// printed at the end is the pull's share of the sender's rate (goal: at least 0.9).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/random_bytes.hpp"
#include "bench/ratio_reporter.hpp"
#include "host-core/files/file_service.hpp"
#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"

namespace {

namespace proto = kv::proto;
namespace files = kv::files;

// Three places rely on this one figure: the bytes written to disk, the size the read handle
// reports and the bytes credited per iteration. They must stay equal, or the offer would not match
// the file and the two rates could not be compared.
constexpr size_t kBytes = 8u << 20;  // hashed inline by the service
constexpr const char* kSid = "bench-session";

std::vector<uint8_t> payload_bytes() { return kv::bench::xorshift_bytes(kBytes); }

// ---- frames over a socket: 1 byte opcode, 4 bytes length, payload ----

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, so the loop advances by what it took. MSG_NOSIGNAL
    // turns a write to a closed peer into a false return instead of a SIGPIPE that would end the
    // process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer has shut the connection down. Reporting it as a failure is what lets the
    // frame loops on both ends finish.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool send_frame(int fd, uint8_t op, const std::vector<uint8_t>& body) {
  // The length goes most significant byte first: a body of 64,000 bytes (0xFA00) gives 00 00 FA 00
  // after the opcode.
  uint8_t h[5] = {op, static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
                  static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  return write_all(fd, h, 5) && write_all(fd, body.data(), body.size());
}
bool recv_frame(int fd, uint8_t& op, std::vector<uint8_t>& body) {
  uint8_t h[5];
  if (!read_all(fd, h, 5)) return false;
  op = h[0];
  // The casts to uint32_t come before the shifts because a byte of 0x80 or more, promoted to int,
  // would not fit after a shift by 24. Callers pass the same vector each time, so its capacity is
  // reused between frames.
  body.resize((uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4]);
  return read_all(fd, body.data(), body.size());
}

// A loopback TCP connection: (host end, viewer end).
std::pair<int, int> loopback_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero, so the kernel picks a free one; getsockname then writes it back into this
  // same address, which connect uses below.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake into the
  // listener's backlog.
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Without TCP_NODELAY, small writes such as the five-byte header and the acknowledgements could
  // be held back until earlier data is acknowledged, and that delay would be measured.
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {server, client};
}

// The viewer: accepts the offer, acknowledges every chunk, sends the verdict at the end.
void viewer(int fd) {
  uint8_t op = 0;
  std::vector<uint8_t> body;
  // After a verdict the loop waits for another offer, so the thread ends only when a read fails,
  // which the host brings about by shutting the socket down.
  while (recv_frame(fd, op, body)) {
    if (op == proto::blob_opcode::kOffer) {
      const auto o = proto::decode_blob_offer(body);
      if (!o) return;
      const uint32_t count = proto::blob_chunk_count_saturating(o->size, o->chunk_bytes);
      send_frame(fd, proto::blob_opcode::kOfferResponse,
                 proto::encode_blob_offer_response({o->session_id, o->xfer_id, true, 0, 16, ""}));
      std::vector<bool> have(count);
      // The lowest index not yet received. Each acknowledgement carries it, so it is cumulative:
      // with chunks 0 and 2 in, it is 1; when chunk 1 arrives it moves to 3.
      uint32_t next = 0;
      // The count is tested before the read, so the viewer does not block for a further frame
      // after the last chunk, and an offer of no chunks goes straight to the verdict.
      while (next < count && recv_frame(fd, op, body)) {
        if (op != proto::blob_opcode::kChunk) continue;
        const auto c = proto::decode_blob_chunk(body);
        if (!c || c->index >= count) return;
        have[c->index] = true;
        while (next < count && have[next]) ++next;
        send_frame(fd, proto::blob_opcode::kAck, proto::encode_blob_ack({o->session_id, o->xfer_id, next, {}}));
      }
      send_frame(fd, proto::blob_opcode::kVerdict, proto::encode_blob_verdict({o->session_id, o->xfer_id, true, ""}));
    }
  }
}

// ---- a provider over one real file on disk ----

class DiskReadHandle final : public files::FileReadHandle {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit DiskReadHandle(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~DiskReadHandle() override { ::close(fd_); }
  uint64_t size() override { return size_; }
  int64_t modified_time() override { return 0; }
  files::FileResult<std::vector<uint8_t>> read_chunk(uint64_t offset, uint32_t length) override {
    std::vector<uint8_t> out(length);
    // A short read is an error, so the caller must keep offset plus length within size(): 64 bytes
    // asked for 8 bytes before the end give IoError, not 8 bytes.
    if (::pread(fd_, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
      return proto::FsErrorCode::IoError;
    return out;
  }
  bool is_unchanged() override { return true; }

 private:
  int fd_;
  uint64_t size_;
};

// Serves the one file whatever root and path are asked for; listing, writing, creating and
// deleting are answered as unsupported.
class DiskProvider final : public files::FileProvider {
 public:
  explicit DiskProvider(std::string path) : path_(std::move(path)) {}
  bool is_available() override { return true; }
  bool can_create() override { return false; }
  bool can_delete() override { return false; }
  files::FileResult<std::vector<proto::FsRoot>> list_roots() override {
    return std::vector<proto::FsRoot>{{"home", "Home", proto::FsRootKind::Home, true}};
  }
  files::FileResult<std::vector<proto::FsEntry>> list_directory(std::string_view, std::string_view) override {
    return kUnsupported;
  }
  files::FileResult<std::unique_ptr<files::FileReadHandle>> start_outbound_transfer(std::string_view,
                                                                                   std::string_view) override {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return proto::FsErrorCode::NotFound;
    return std::unique_ptr<files::FileReadHandle>(std::make_unique<DiskReadHandle>(fd, kBytes));
  }
  files::FileResult<std::unique_ptr<files::FileWriteHandle>> start_inbound_transfer(std::string_view, std::string_view,
                                                                                   std::string_view, uint32_t) override {
    return kUnsupported;
  }
  files::FileResult<std::string> create_entry(std::string_view, std::string_view, proto::FsCreateKind) override {
    return kUnsupported;
  }
  files::FileResult<std::string> create_empty_file(std::string_view, std::string_view) override { return kUnsupported; }
  files::FileResult<proto::FsDeleteOutcome> remove_entry(std::string_view, std::string_view) override {
    return kUnsupported;
  }

 private:
  static constexpr proto::FsErrorCode kUnsupported = proto::FsErrorCode::Unsupported;
  std::string path_;
};

std::string payload_file() {
  // The static initialiser writes the file once per process, and later calls return the same path.
  // A failed or short write aborts, since the read handle reports the full size without checking.
  static const std::string path = [] {
    char name[] = "/tmp/kv-file-pull-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    const auto bytes = payload_bytes();
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

// A steady clock, so a change of the wall clock during a run cannot disturb the times handed to
// the sender and the service.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void BM_BlobSenderAlone(benchmark::State& state) {
  const std::vector<uint8_t> bytes = payload_bytes();
  for (auto _ : state) {
    auto [host, view] = loopback_pair();
    std::thread peer(viewer, view);
    // The digest is computed inside the timed loop on purpose: the pull hashes its payload in
    // every iteration too.
    auto sender = proto::blob_sender_new(0x02, kSid, 1, proto::BlobKind::File, "bench.bin", "application/octet-stream",
                                         bytes, proto::blob_sha256(bytes), 64'000, now_ms());
    send_frame(host, proto::blob_opcode::kOffer, *proto::encode_blob_offer(proto::blob_sender_offer(*sender)));
    uint8_t op = 0;
    std::vector<uint8_t> body;
    while (recv_frame(host, op, body)) {
      if (op == proto::blob_opcode::kOfferResponse) {
        (void)proto::blob_sender_on_response(*sender, *proto::decode_blob_offer_response(body), now_ms());
      } else if (op == proto::blob_opcode::kAck) {
        (void)proto::blob_sender_on_ack(*sender, *proto::decode_blob_ack(body), now_ms());
      } else if (op == proto::blob_opcode::kVerdict) {
        // Leaves the receive loop at once, without asking the sender for more chunks.
        break;
      }
      // Sends until the sender has nothing more to give for now, then returns to the blocking
      // read; the next response or acknowledgement is what lets it go on.
      while (auto chunk = proto::blob_sender_next_chunk(*sender, now_ms())) {
        send_frame(host, proto::blob_opcode::kChunk, *proto::encode_blob_chunk(*chunk));
      }
    }
    ::shutdown(host, SHUT_RDWR);
    // The shutdown must come before the join, since the viewer is blocked waiting for another
    // offer. The descriptors are closed only after it, so the thread never uses a closed or reused
    // number.
    peer.join();
    ::close(host);
    ::close(view);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_FilePull(benchmark::State& state) {
  // Fetched before the loop, so writing the file is not timed.
  const std::string path = payload_file();
  for (auto _ : state) {
    auto [host, view] = loopback_pair();
    std::thread peer(viewer, view);
    auto service = files::make_file_service(kSid, std::make_unique<DiskProvider>(path), {1, 1, 1}, 0, 0x02);
    const auto send_all = [&](const files::QueuedMessages& out) {
      for (const auto& m : out) send_frame(host, m.opcode, m.body);
    };
    // handle_request takes no time argument, so this tick gives the service the current time
    // before the request arrives.
    send_all(service->tick(now_ms()));
    send_all(service->handle_request(proto::FsReadRequest{kSid, 1, "home", "bench.bin", 1}));
    uint8_t op = 0;
    std::vector<uint8_t> body;
    bool done = false;
    while (!done && recv_frame(host, op, body)) {
      proto::BlobMessage message;
      if (op == proto::blob_opcode::kOfferResponse) {
        message = *proto::decode_blob_offer_response(body);
      } else if (op == proto::blob_opcode::kAck) {
        message = *proto::decode_blob_ack(body);
      } else {
        // The viewer sends just three kinds of frame, so what is left here is the verdict.
        message = *proto::decode_blob_verdict(body);
        done = true;
      }
      // The verdict also passes through here before the loop condition sees done, so the service
      // gets to finish the transfer.
      send_all(service->handle_blob_event(message, now_ms()));
      send_all(service->tick(now_ms()));
    }
    ::shutdown(host, SHUT_RDWR);
    peer.join();
    ::close(host);
    ::close(view);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Real time is used because the thread's CPU time would leave out the viewer's work and the waits
// on the socket. It also adds the "/real_time" suffix that print_ratio looks up.
BENCHMARK(BM_BlobSenderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilePull)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratio(const kv::bench::RatioReporter& r) {
  const auto sender = r.rate("BM_BlobSenderAlone/real_time");
  const auto pull = r.rate("BM_FilePull/real_time");
  // A benchmark left out by a filter has no rate, and then no ratio is printed. Rates of 900 and
  // 1000 MiB/s would print 0.900, just meeting the goal.
  if (sender && pull && *sender > 0) {
    std::printf("file pull / blob sender alone: %.3f (goal >= 0.9)\n", *pull / *sender);
  }
  ::unlink(payload_file().c_str());
}

}  // namespace

int main(int argc, char** argv) { return kv::bench::run_benchmarks_with_ratios(argc, argv, print_ratio); }
