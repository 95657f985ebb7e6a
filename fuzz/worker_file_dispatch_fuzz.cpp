// Fuzz target: the capture worker's dispatch of the helper's file-pipe requests
// (`answer_file_request`), over a provider of the target's own that serves a root with a
// long listing, a small file to pull and pushes into memory.
//
// Input: requests back to back, each a kind byte (any value; 1..12 are requests), a
// request id byte, and a payload (a length byte and its bytes, or 0xFF: a 12-byte read
// request from the next bytes).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every reply frame repeats its request's kind and id, carries at most the pipe's
//     payload maximum, and a reply is at most the frame maximum;
//   - only a listing spans frames: every frame but its last has the "more" flag, and no
//     other reply has it;
//   - a read never answers more bytes than asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_file_provider.hpp"
#include "host-service/file_pipe/records.hpp"
#include "host-service/file_pipe/worker_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::service::FilePipeKind;
  kv::fuzzing::FuzzInput in(data, size);
  kv::service::WorkerFileSlots slots;
  slots.provider = std::make_unique<kv::fuzzing::MemoryProvider>();
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const uint8_t kind = in.byte();
    kv::service::FilePipeHeader h;
    h.kind = static_cast<FilePipeKind>(kind % 13 == 0 ? 1 : kind % 13);
    h.request_id = in.byte();
    std::vector<uint8_t> payload;
    const uint8_t len = in.byte();
    if (len == 0xFF) {
      for (int i = 0; i < 12; ++i) payload.push_back(in.byte());
    } else {
      for (int i = 0; i < len && !in.empty(); ++i) payload.push_back(in.byte());
    }
    h.payload_len = static_cast<uint32_t>(payload.size());
    const auto frames = kv::service::answer_file_request(slots, h, payload);
    if (frames.empty() || frames.size() > kv::service::kMaxReplyFrames) std::abort();
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.kind != h.kind || f.request_id != h.request_id) std::abort();
      if (f.payload.size() > kv::service::kMaxFilePipePayload) std::abort();
      const bool more = (f.flags & kv::service::kFilePipeMore) != 0;
      if (more != (i + 1 < frames.size())) std::abort();
      if (more && h.kind != FilePipeKind::ListDir) std::abort();
    }
    if (h.kind == FilePipeKind::ReadChunk && frames[0].status == 0 && payload.size() >= 12) {
      uint32_t asked = 0;
      std::memcpy(&asked, payload.data() + 8, 4);
      if (frames[0].payload.size() > asked) std::abort();
    }
  }
  slots.abort_in_flight();
  return 0;
}
