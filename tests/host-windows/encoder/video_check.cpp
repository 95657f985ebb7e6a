/*
 * Runs a Python checker as a child process and turns its answer into C++ values for the encoder
 * tests. Input bytes are first written to files in the caller's directory, and their quoted paths
 * go on the command line. The stream check reads its answer as JSON from the output, while the
 * NV12 conversion reads it from a second file. A non-zero exit ends up in an error string, so
 * callers look at that before they use the values. The NAL unit scan needs no process and works on
 * the bytes in memory.
 */
#include "tests/host-windows/encoder/video_check.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/testsupport.hpp"

namespace kv::test {

namespace {

// Between single quotes a POSIX shell takes everything literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

void write_bytes(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string checker() { return "/usr/bin/python3 " + quote((source_dir() / "tests/peers/media_check.py").string()); }

}  // namespace

// The stream's file name is fixed, so a second check in the same directory overwrites the first
// one's input. Without a reference, output and psnr_pictures have no effect.
H264StreamCheck check_h264_stream(const std::filesystem::path& dir, const std::vector<uint8_t>& stream, int width,
                                  int height, bool with_reference, const std::string& output,
                                  size_t psnr_pictures) {
  H264StreamCheck r;
  const auto file = dir / "stream.h264";
  write_bytes(file, stream);
  std::string cmd = checker() + " h264 --stream " + quote(file.string()) + " --width " + std::to_string(width) +
                    " --height " + std::to_string(height) + " --workdir " + quote(dir.string());
  if (with_reference)
    cmd += " --winsim " + quote((binary_dir() / "platform/winsim").string()) + " --output " + quote(output) +
           " --psnr-pictures " + std::to_string(psnr_pictures);
  const auto res = run_command(cmd);
  if (res.status != 0) {
    r.error = "media_check.py exited " + std::to_string(res.status) + ": " + res.err;
    return r;
  }
  // The false argument turns parse exceptions off. Broken text then gives a discarded value, which
  // is no object either, so one test covers both cases.
  auto j = nlohmann::json::parse(res.out, nullptr, false);
  if (!j.is_object()) {
    r.error = "media_check.py printed no JSON: " + res.out;
    return r;
  }
  // Set only once a JSON object has been read; it says that the checker answered, not that the
  // stream is good. Keys missing from the answer take the defaults given below, such as -1 for
  // has_b_frames.
  r.ran = true;
  r.codec = j.value("codec", "");
  r.profile = j.value("profile", "");
  r.has_b_frames = j.value("has_b_frames", -1);
  r.width = j.value("width", 0);
  r.height = j.value("height", 0);
  r.decoded_frames = j.value("decoded_frames", int64_t{0});
  for (const auto& c : j.value("counters", nlohmann::json::array())) r.counters.push_back(c.get<uint32_t>());
  for (const auto& t : j.value("present_us", nlohmann::json::array())) r.present_us.push_back(t.get<uint64_t>());
  for (const auto& e : j.value("repeated_counters", nlohmann::json::array()))
    r.repeated_counters.push_back({e.value("index", size_t{0}), e.value("counter", uint32_t{0}), e.value("shown", uint32_t{0})});
  for (const auto& p : j.value("psnr", nlohmann::json::array())) r.psnr.push_back(p.get<double>());
  r.psnr_min = j.value("psnr_min", 0.0);
  r.psnr_mean = j.value("psnr_mean", 0.0);
  for (const auto& m : j.value("conversion_margin", nlohmann::json::array()))
    r.conversion_margin.push_back(m.get<double>());
  for (const auto& p : j.value("psnr_outside_busy", nlohmann::json::array()))
    r.psnr_outside_busy.push_back(p.get<double>());
  r.psnr_outside_busy_min = j.value("psnr_outside_busy_min", 0.0);
  return r;
}

std::vector<uint8_t> nv12_oracle(const std::filesystem::path& dir, std::span<const uint8_t> bgra, uint32_t width,
                                 uint32_t height, std::string* error) {
  const auto in = dir / "oracle-in.bgra";
  const auto out = dir / "oracle-out.nv12";
  write_bytes(in, bgra);
  const auto res = run_command(checker() + " nv12 --width " + std::to_string(width) + " --height " +
                               std::to_string(height) + " --bgra " + quote(in.string()) + " --out " +
                               quote(out.string()));
  if (res.status != 0) {
    if (error) *error = "media_check.py exited " + std::to_string(res.status) + ": " + res.err;
    return {};
  }
  return read_file_bytes(out);
}

// A four-byte start code is found by its last three bytes: in 00 00 00 01 67 the match is at index
// 1, and 0x67 & 0x1F gives 7. The bound i + 3 < size guarantees a header byte after the code and,
// unlike size - 3, cannot wrap on short input.
std::vector<int> nal_types(std::span<const uint8_t> b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1F);
      i += 3;
    } else {
      ++i;
    }
  }
  return types;
}

}  // namespace kv::test
