// The file service of a live session: browsing the provider's roots, creating and deleting
// entries, pulls (host to viewer) and pushes (viewer to host) over the blob channel, paced
// by the file-transfer pacer. It does no I/O of its own: every file operation goes through
// the `FileProvider` it holds, so any provider (the host's own, or one behind a pipe) can
// serve it. Every answer is a list of messages that the caller seals and sends in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host-core/files/file_provider.hpp"

namespace kv::files {

inline constexpr const char* kFileServiceTarget = "kelvara_host::file_service";

// Capability bits of the viewer that the file service reads.
inline constexpr uint8_t kPeerTakesFiles = 0x02;
inline constexpr uint8_t kPeerTakesLargeFiles = 0x08;

inline constexpr uint64_t kSmallPeerCeiling = uint64_t{1} << 32;  // without 0x08
inline constexpr uint64_t kLargePeerCeiling = uint64_t{1} << 45;  // with 0x08
inline constexpr uint64_t kInlineHashLimit = 8ull << 20;          // larger files hash off the loop
inline constexpr uint32_t kHashPieceBytes = 262'144;
inline constexpr uint32_t kPullChunkBytes = 64'000;
inline constexpr uint32_t kPullChunkBytesCellular = 16'000;
inline constexpr uint16_t kPullRequestedWindow = 4;
inline constexpr uint64_t kPullIdleMs = 29'999;  // a pull more than this without progress ends
inline constexpr uint64_t kPushIdleMs = 30'000;  // a push this long without progress ends
inline constexpr uint16_t kPushWindow = 16;      // chunks held ahead of a gap, at most
inline constexpr uint64_t kPushFileCap = uint64_t{1} << 45;

// A new file service holding `provider`, with no transfers and an empty served set.
std::unique_ptr<FileService> make_file_service(std::string_view session_id, std::unique_ptr<FileProvider> provider,
                                               FileGates gates, uint8_t transport_class, uint8_t peer_caps);

// A text from the viewer made fit for a log line: characters below 32 and from 127 to 159
// become spaces, blanks are trimmed from both ends, and a text longer than 160 bytes is cut
// on a character boundary and followed by "…".
std::string log_safe_name(std::string_view text);

// "the other side can take at most <ceiling MiB> MiB per transfer; that file is <size MiB,
// rounded up> MiB".
std::string format_peer_ceiling_detail(uint64_t size, uint64_t ceiling);

// SHA-256 of bytes 0..size, read in pieces of 256 KiB; the cancel flag is read before each
// piece (raised: IoError), a failed read gives its code.
FileResult<proto::BlobDigest> hash_file_contents(FileReadHandle& handle, uint64_t size, const std::atomic<bool>* cancel_flag);

// The video send-rate meter: samples of the session's routed video bytes, a rate over the
// last second or so, and a peak that a lower rate replaces only after 2,000 ms.
struct VideoRateMeter {
  std::deque<std::pair<uint64_t, uint64_t>> samples;  // (time ms, total bytes)
  std::optional<double> peak_bps;
  uint64_t peak_set_ms = 0;
};
// Feeds one sample and updates `reported` (bit/s); `reported` stays as it was while fewer
// than 250 ms of samples exist and no peak is known.
void sample_video_rate(VideoRateMeter& meter, std::optional<double>& reported, uint64_t total_bytes, uint64_t now_ms);

}  // namespace kv::files
