// Fuzz target: the helper's checks of what the capture worker answers on the file pipe,
// through the file provider built over the pipe (`build_file_pipe_file_provider`) with a
// worker of the target's own whose replies come from the input.
//
// Input: operations back to back, each an operation byte (roots, list, pull and read,
// push and write, create, delete) and then, for each request the operation sends, its
// reply: a count byte (0: the exchange fails) and per frame a kind choice, an id choice,
// a status byte, a flags byte and a payload (a length byte and its bytes; 0xFF: 16 bytes).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - an operation succeeds only when every reply frame it took repeats its request's
//     kind and id with a success status, and one frame came for every request but a
//     listing's;
//   - a read that succeeds gives exactly the bytes asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "host-service/file_pipe/pipe_provider.hpp"

namespace {

using kv::service::FilePipeFrame;
using kv::service::FilePipeKind;

struct Worker {
  kv::fuzzing::FuzzInput* in = nullptr;
  bool all_sound = true;  // every reply of the current operation as a sound worker sends it

  kv::service::FilePipeReply answer(FilePipeFrame request) {
    const uint8_t count = in->byte() % 5;
    if (count == 0) {
      all_sound = false;
      return kv::files::FileError::IoError;
    }
    std::vector<FilePipeFrame> frames;
    for (uint8_t i = 0; i < count; ++i) {
      FilePipeFrame f;
      const uint8_t kind = in->byte();
      f.kind = kind < 200 ? request.kind : static_cast<FilePipeKind>(1 + kind % 12);
      const uint8_t id = in->byte();
      f.request_id = id < 200 ? request.request_id : id;
      f.status = in->byte() < 200 ? 0 : in->byte();
      f.flags = in->byte();
      const uint8_t len = in->byte();
      const size_t n = len == 0xFF ? 16 : len;
      for (size_t k = 0; k < n; ++k) f.payload.push_back(in->byte());
      if (f.kind != request.kind || f.request_id != request.request_id || f.status != 0) all_sound = false;
      frames.push_back(std::move(f));
    }
    if (count != 1 && request.kind != FilePipeKind::ListDir) all_sound = false;
    return frames;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzzing::FuzzInput in(data, size);
  auto worker = std::make_shared<Worker>();
  worker->in = &in;
  auto provider = kv::service::build_file_pipe_file_provider(kv::service::FilePipeTransport{
      [worker](FilePipeFrame f) { return worker->answer(std::move(f)); }, [] { return true; }});
  // An operation's outcome: a success is allowed only when every reply it took was sound.
  const auto judge = [&](bool ok) {
    if (ok && !worker->all_sound) std::abort();
    worker->all_sound = true;
  };
  for (int n = 0; n < 32 && !in.empty(); ++n) {
    worker->all_sound = true;
    switch (in.byte() % 6) {
      case 0: judge(provider->list_roots().ok()); break;
      case 1: judge(provider->list_directory("home", "Documents").ok()); break;
      case 2: {
        auto pull = provider->start_outbound_transfer("home", "a.txt");
        judge(pull.ok());
        if (!pull.ok()) break;
        const uint32_t asked = 1 + in.byte();
        auto bytes = (*pull)->read_chunk(0, asked);
        if (bytes.ok() && bytes->size() != asked) std::abort();
        judge(bytes.ok());
        (void)(*pull)->is_unchanged();
        break;  // closing the pull sends one more request
      }
      case 3: {
        auto push = provider->start_inbound_transfer("home", "", "b.bin", 9);
        judge(push.ok());
        if (!push.ok()) break;
        const std::vector<uint8_t> chunk(10, 1);
        const bool written = (*push)->write_chunk(chunk).ok();
        judge(written);
        if (written) judge((*push)->commit().ok());
        else (*push)->abort();
        break;
      }
      case 4: judge(provider->create_entry("home", "New folder", kv::proto::FsCreateKind::Dir).ok()); break;
      case 5: judge(provider->remove_entry("home", "old.txt").ok()); break;
    }
  }
  provider.reset();
  return 0;
}
