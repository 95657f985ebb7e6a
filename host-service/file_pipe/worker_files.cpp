/*
 * Answers file requests read from a pipe by calling a file provider, and keeps looking for that
 * pipe when it is gone. serve_file_requests is the outer loop: it connects, checks the server,
 * builds fresh slots and hands both to serve_file_pipe_client. That reads one request, passes it
 * to answer_file_request and writes the resulting frames before it reads the next. The slots carry
 * an open pull and an open push from one request to the next, so an open must precede its reads or
 * writes. A failed file operation becomes a reply status; a failed pipe read, header or pipe write
 * ends the connection.
 */
#include "host-service/file_pipe/worker_files.hpp"

#include <algorithm>
#include <string>

#include "host-service/file_pipe/host_side.hpp"
#include "host-service/frame_pipe/pipe_connect.hpp"
#include "host-windows/files/windows_file_provider.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"

namespace kv::service {

namespace {

using files::FileError;
constexpr std::string_view kWorkerTarget = "KL-CAPTURE-WORKER";

// An error reply carries its status alone: a payload passed with a non-zero status is dropped.
// Flags stay 0, so the frame counts as the last of its reply unless list_reply marks it.
FilePipeFrame reply_of(const FilePipeHeader& h, uint16_t status = 0, std::vector<uint8_t> payload = {}) {
  FilePipeFrame f;
  f.kind = h.kind;
  f.request_id = h.request_id;
  f.status = status;
  if (status == 0) f.payload = std::move(payload);
  return f;
}
uint16_t code(FileError e) { return static_cast<uint16_t>(e); }

std::vector<FilePipeFrame> one(FilePipeFrame f) {
  std::vector<FilePipeFrame> out;
  out.push_back(std::move(f));
  return out;
}

// An encoded fs body, or IoError when it cannot be encoded.
template <class Encoded>
FilePipeFrame body_reply(const FilePipeHeader& h, Encoded encoded) {
  if (!encoded) return reply_of(h, code(FileError::IoError));
  return reply_of(h, 0, std::move(*encoded));
}

// Splits a listing into one frame per page; each page reports how many entries it consumed, and
// the next starts after them. An empty directory still gives one frame. If a page cannot be
// encoded, the frames built so far are discarded, so the requester gets a single IoError frame and
// not half a listing.
std::vector<FilePipeFrame> list_reply(WorkerFileSlots& slots, const FilePipeHeader& h,
                                      std::span<const uint8_t> payload) {
  auto request = proto::decode_fs_list_request(payload);
  if (!request) return one(reply_of(h, code(FileError::IoError)));
  auto listed = slots.provider->list_directory(request->root_id, request->rel_path);
  if (!listed) return one(reply_of(h, code(listed.error())));
  std::span<const proto::FsEntry> rest(*listed);
  std::vector<FilePipeFrame> out;
  for (;;) {
    proto::FsListPage page = proto::encode_fs_list_reply("", h.request_id, request->root_id, request->rel_path, rest);
    auto body = proto::encode_fs_list_body(page.reply);
    if (!body) return one(reply_of(h, code(FileError::IoError)));
    out.push_back(reply_of(h, 0, std::move(*body)));
    rest = rest.subspan(std::min(page.consumed, rest.size()));
    // A page that consumed nothing would repeat forever, so it ends the loop. The frame cap fits
    // the requester's reader, which refuses a chain of kMaxReplyFrames frames still marked `more`.
    if (page.consumed == 0 || rest.empty() || out.size() >= kMaxReplyFrames) break;
  }
  // The flags wait until the count is known: three frames get 1, 1 and 0, and a single frame keeps
  // 0.
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i].flags = kFilePipeMore;
  return out;
}

}  // namespace

void WorkerFileSlots::abort_push() {
  if (push) {
    push->abort();
    push.reset();
  }
}

void WorkerFileSlots::abort_in_flight() {
  abort_push();
  pull.reset();
}

std::vector<FilePipeFrame> answer_file_request(WorkerFileSlots& slots, const FilePipeHeader& h,
                                               std::span<const uint8_t> payload) {
  switch (h.kind) {
    case FilePipeKind::Roots: {
      auto roots = slots.provider->list_roots();
      if (!roots) return one(reply_of(h, code(roots.error())));
      return one(body_reply(h, proto::encode_fs_roots_reply(proto::FsRootsReply{"", h.request_id, std::move(*roots)})));
    }
    case FilePipeKind::ListDir:
      return list_reply(slots, h, payload);
    case FilePipeKind::OpenPull: {
      auto open = parse_transfer_open(payload);
      if (!open) return one(reply_of(h, code(FileError::IoError)));
      // Refused before the provider is asked, so the pull already open keeps its slot.
      if (slots.pull) return one(reply_of(h, code(FileError::Busy)));
      auto handle = slots.provider->start_outbound_transfer(open->root_id, open->rel_path);
      if (!handle) return one(reply_of(h, code(handle.error())));
      std::vector<uint8_t> out;
      // Sixteen bytes, the size at offset 0 and the modified time at 8, taken from the handle
      // before it moves into the slot.
      put_u64(out, (*handle)->size());
      put_u64(out, static_cast<uint64_t>((*handle)->modified_time()));
      slots.pull = std::move(*handle);
      return one(reply_of(h, 0, std::move(out)));
    }
    case FilePipeKind::ReadChunk: {
      // Eight bytes of offset and four of length; bytes after the twelfth are ignored. The length
      // is judged before the slot, so 65,537 gives TooLarge even with no pull open.
      if (payload.size() < 12) return one(reply_of(h, code(FileError::IoError)));
      const uint64_t offset = get_u64(payload.data());
      const uint32_t length = get_u32(payload.data() + 8);
      if (length > kMaxReadChunk) return one(reply_of(h, code(FileError::TooLarge)));
      if (!slots.pull) return one(reply_of(h, code(FileError::NotFound)));
      auto bytes = slots.pull->read_chunk(offset, length);
      if (!bytes) return one(reply_of(h, code(bytes.error())));
      return one(reply_of(h, 0, std::move(*bytes)));
    }
    case FilePipeKind::IsUnchanged: {
      // With no pull open the answer is 0 under a success status, not an error.
      const bool same = slots.pull && slots.pull->is_unchanged();
      return one(reply_of(h, 0, {static_cast<uint8_t>(same ? 1 : 0)}));
    }
    case FilePipeKind::ClosePull:
      slots.pull.reset();
      return one(reply_of(h));
    case FilePipeKind::OpenPush: {
      auto open = parse_transfer_open(payload);
      if (!open) return one(reply_of(h, code(FileError::IoError)));
      if (slots.push) return one(reply_of(h, code(FileError::Busy)));
      auto handle =
          slots.provider->start_inbound_transfer(open->root_id, open->rel_path, open->file_name, open->number);
      if (!handle) return one(reply_of(h, code(handle.error())));
      slots.push = std::move(*handle);
      return one(reply_of(h));
    }
    case FilePipeKind::WriteChunk: {
      if (!slots.push) return one(reply_of(h, code(FileError::NotFound)));
      auto written = slots.push->write_chunk(payload);
      // A failed write ends the whole push: later chunks get NotFound, and the freed slot lets a
      // new push open.
      if (!written) {
        slots.abort_push();
        return one(reply_of(h, code(written.error())));
      }
      return one(reply_of(h));
    }
    case FilePipeKind::CommitPush: {
      if (!slots.push) return one(reply_of(h, code(FileError::NotFound)));
      // Taken out of the slot first, so the slot is free whatever commit returns, and the handle
      // is destroyed when this case ends. A second commit gets NotFound.
      std::unique_ptr<files::FileWriteHandle> push = std::move(slots.push);
      auto name = push->commit();
      if (!name) {
        push->abort();
        return one(reply_of(h, code(name.error())));
      }
      return one(reply_of(h, 0, std::vector<uint8_t>(name->begin(), name->end())));
    }
    case FilePipeKind::AbortPush:
      // Only the push: a pull running beside it is another transfer and goes on.
      slots.abort_push();
      return one(reply_of(h));
    case FilePipeKind::CreateEntry: {
      auto request = proto::decode_fs_create_request(payload);
      if (!request) return one(reply_of(h, code(FileError::IoError)));
      auto made = slots.provider->create_entry(request->root_id, request->rel_path, request->kind);
      if (!made) return one(reply_of(h, code(made.error())));
      return one(body_reply(h, proto::encode_fs_create_reply(proto::FsCreateReply{"", h.request_id, std::move(*made)})));
    }
    case FilePipeKind::RemoveEntry: {
      auto request = proto::decode_fs_delete_request(payload);
      if (!request) return one(reply_of(h, code(FileError::IoError)));
      auto removed = slots.provider->remove_entry(request->root_id, request->rel_path);
      if (!removed) return one(reply_of(h, code(removed.error())));
      return one(body_reply(h, proto::encode_fs_delete_reply(proto::FsDeleteReply{"", h.request_id, *removed})));
    }
  }
  return one(reply_of(h, code(FileError::IoError)));
}

namespace {

// Reads exactly the buffer; an error, or "end of stream" when the pipe ended first.
Status read_pipe_exact(win::PipeHandle& pipe, std::span<uint8_t> buf) {
  size_t got = 0;
  // A read may return less than asked: 10 bytes of a header leave the other 6 to a second read. A
  // read of zero bytes must end the loop, which would otherwise spin.
  while (got < buf.size()) {
    auto n = pipe.read(buf.subspan(got));
    if (!n) return std::move(n).error();
    if (*n == 0) return Error("the file pipe ended");
    got += *n;
  }
  return ok();
}

}  // namespace

void serve_file_pipe_client(win::PipeHandle& pipe, WorkerFileSlots& slots) {
  for (;;) {
    uint8_t head[kFilePipeHeaderSize];
    Error failure;
    bool failed = false;
    if (auto st = read_pipe_exact(pipe, head); !st) {
      failure = std::move(st).error();
      failed = true;
    }
    FilePipeHeader header;
    std::vector<uint8_t> payload;
    if (!failed) {
      auto h = parse_file_pipe_header(head);
      if (!h) {
        failure = Error(to_string(h.error()));
        failed = true;
      } else {
        header = *h;
        payload.resize(header.payload_len);
        if (auto st = read_pipe_exact(pipe, payload); !st) {
          failure = std::move(st).error();
          failed = true;
        }
      }
    }
    // There is no way to carry on after a bad header, since nothing tells where the next frame
    // starts. The log comes before the abort because it reads the slots that the abort empties.
    if (failed) {
      KV_INFO(kFilePipeTarget, "file pipe closed - aborting anything in flight and cleaning up",
              log::field("error", failure), log::field("sending", slots.pull != nullptr),
              log::field("receiving", slots.push != nullptr));
      slots.abort_in_flight();
      return;
    }
    for (const FilePipeFrame& f : answer_file_request(slots, header, payload)) {
      if (auto st = pipe.write_all(encode_file_pipe_frame(f)); !st) {
        KV_INFO(kFilePipeTarget, "file pipe write failed - aborting anything in flight", log::field("error", st.error()));
        slots.abort_in_flight();
        return;
      }
    }
  }
}

namespace {

// The thread is never joined and may still run while the process's statics go at exit:
// without an injected clock it sleeps on a system clock that is never destroyed.
Clock& lasting_clock(Clock* given) {
  // A process clock of another type is used as it stands; a SystemClock is replaced by an instance
  // made on first use and never deleted.
  if (given) return *given;
  Clock& process = process_clock();
  if (!dynamic_cast<SystemClock*>(&process)) return process;
  static Clock* const lasting = new SystemClock();
  return *lasting;
}

// Whole seconds print as seconds and the rest as milliseconds: 10,000 ms gives "10s", 1 ms gives
// "1ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void serve_file_requests(uint32_t session, WorkerFileOptions options) {
  Clock& clock = lasting_clock(options.clock);
  const std::string name = file_pipe_name(session);
  uint32_t failures = 0;
  bool first = true;
  bool squatter_logged = false;
  for (;;) {
    // Asked once per round, so a stop takes effect only when the current connection, connect phase
    // or pause is over.
    if (options.keep_going && !options.keep_going()) return;
    win::DWORD own = 0;
    if (!win::ProcessIdToSessionId(win::GetCurrentProcessId(), &own) || own != session) {
      KV_ERROR(kWorkerTarget, "not in the session this worker was spawned for - the file service stays refused",
               log::field("expected_session", session));
      return;
    }
    // The first round tries for 10 s, pausing 500 ms between attempts. Later rounds get 1 ms,
    // which allows one attempt, or a second when the first fails within that millisecond. The
    // deadline is tested after an attempt, so no round goes without one.
    const std::chrono::milliseconds limit = first ? kFirstFileConnectDeadline : kLaterFileConnectDeadline;
    const auto deadline = clock.mono_now() + limit;
    std::optional<win::PipeHandle> connected;
    Error last;
    for (;;) {
      auto opened = win::open_pipe_client(name, win::GENERIC_READ | win::GENERIC_WRITE, 0);
      if (opened) {
        // Only the helper may have the user's files served: a server of another account
        // or session gets no answer.
        auto server = check_pipe_server(*opened);
        if (server) {
          connected.emplace(std::move(*opened));
          break;
        }
        opened->close();
        last = std::move(server).error();
        // The flag outlives the rounds, so the warning is written once per call of this function,
        // however often the check fails.
        if (!squatter_logged) {
          KV_WARN(kWorkerTarget, "the file pipe is not served by LocalSystem in this session - closed it unused",
                  log::field("pipe", name), log::field("error", last));
          squatter_logged = true;
        }
      } else {
        last = std::move(opened).error();
      }
      if (clock.mono_now() >= deadline) break;
      clock.sleep_for(kFileConnectRetry);
    }
    if (!connected) {
      Error error = std::move(last).context("could not connect to " + name + " within " + duration_text(limit));
      // The count stays at its maximum, because wrapping to 0 would start the back-off over.
      failures = failures == UINT32_MAX ? failures : failures + 1;
      if (first)
        KV_INFO(kWorkerTarget,
                "no file service on this helper yet - file transfer stays refused, and this worker keeps asking "
                "(capture is unaffected)",
                log::field("error", error));
      first = false;
      // Failures 1 to 4 wait 2, 4, 8 and 16 s; from the fifth on, 2^5 = 32 is cut to 30 s.
      const uint32_t exponent = std::min<uint32_t>(failures, 5);
      clock.sleep_for(std::chrono::seconds(std::min<uint64_t>(uint64_t{1} << exponent, 30)));
      continue;
    }
    first = false;
    KV_INFO(kFilePipeTarget, "connected to the SYSTEM file service", log::field("pipe", name));
    KV_INFO(kWorkerTarget, "file service attached - serving as the console user");
    WorkerFileSlots slots;
    slots.provider = options.make_provider ? options.make_provider() : files::create_windows_file_provider();
    serve_file_pipe_client(*connected, slots);
    KV_INFO(kWorkerTarget, "file service ended - waiting for the helper to offer it again");
    // The transfers have already been ended by serve_file_pipe_client; this drops the provider
    // too, so it is not held through the pause.
    slots = WorkerFileSlots{};
    connected.reset();
    // A connection that was served clears the count, so the next failed round waits 2 s again.
    failures = 0;
    clock.sleep_for(kFileServiceRestart);
  }
}

}  // namespace kv::service
