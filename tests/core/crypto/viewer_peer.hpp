// The Go viewer of tests/peers/noise_viewer (flynn/noise) as a child process: built once
// into the build directory, then spoken to over its standard input and output in frames
// of an 8-byte header (opcode, flags, big-endian sequence and length) and a payload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

struct PeerFrame {
  uint8_t op = 0;
  uint8_t flags = 0;
  uint16_t seq = 0;
  std::vector<uint8_t> payload;
};

// Builds the viewer when its source changed (under a lock, so parallel tests share one
// build) and returns the binary's path, or an error text.
std::string build_viewer_peer(std::string* error);

class ViewerPeer {
 public:
  // Starts the viewer with these arguments; check running() afterwards.
  explicit ViewerPeer(const std::vector<std::string>& args);
  ~ViewerPeer();
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }

  void send(uint8_t op, uint8_t flags, uint16_t seq, const std::vector<uint8_t>& payload);
  // Writes bytes as they stand (a complete frame made elsewhere).
  void send_raw(const std::vector<uint8_t>& bytes);
  // The next frame, or none on end of stream or after 30 s without one.
  std::optional<PeerFrame> receive();
  // Closes the viewer's input and waits for it; its exit status (-1 when killed).
  int finish();

 private:
  bool read_exact(uint8_t* p, size_t n);
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string start_error_;
};

}  // namespace kv::test
