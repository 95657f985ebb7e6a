// Pieces the main-road tests share: reading the Go viewer's lines, the simulated input log
// as the viewer's events made it, and the received video cut where its picture size
// changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim_input.hpp"
#include "platform/win/winuser.hpp"
#include "tests/e2e/media_checks.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test::main_road_steps {

// The value of " name=value" in a viewer's line, or empty; "labels" is the rest of the
// line, blanks and all.
inline std::string viewer_word(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  if (name == "labels") return line.substr(start);
  return line.substr(start, line.find(' ', start) - start);
}

// A display wake: one relative step right and one back.
inline bool is_wake_jiggle(const winsim::InputBatch& b) {
  return b.inputs.size() == 2 && b.inputs[0].type == win::INPUT_MOUSE && b.inputs[0].flags == win::MOUSEEVENTF_MOVE &&
         b.inputs[0].dx == 1 && b.inputs[1].dx == -1;
}

// The batches the viewer's events made: every logged batch but the display wakes.
inline std::vector<winsim::InputBatch> viewer_batches() {
  std::vector<winsim::InputBatch> out;
  for (auto& b : winsim::input_log())
    if (!is_wake_jiggle(b)) out.push_back(std::move(b));
  return out;
}

inline winsim::InputRecord key_record(uint16_t vk, bool up) {
  return {.type = win::INPUT_KEYBOARD, .vk = vk, .flags = up ? win::KEYEVENTF_KEYUP : 0};
}
inline winsim::InputRecord pointer_record(int32_t dx, int32_t dy, uint32_t flags, int32_t data = 0) {
  return {.type = win::INPUT_MOUSE, .dx = dx, .dy = dy, .data = data, .flags = flags};
}

// The received video cut where the parameter sets come again (a keyframe with its
// configuration in front), each piece measured by ffprobe; consecutive pieces of one size
// joined.
struct Piece {
  std::string size;  // "WxH" as ffprobe reads it
  ViewerVideo video;
};

inline std::vector<Piece> pieces_by_size(const ViewerVideo& all, const std::filesystem::path& work) {
  std::vector<ViewerVideo> cut;
  size_t at = 0;
  for (const ViewerVideoUnit& u : all.units) {
    if (cut.empty() || (u.keyframe && u.config_bytes > 0)) cut.emplace_back();
    const size_t n = u.config_bytes + u.bytes;
    cut.back().stream.insert(cut.back().stream.end(), all.stream.begin() + at, all.stream.begin() + at + n);
    cut.back().units.push_back(u);
    at += n;
  }
  std::filesystem::create_directories(work);
  std::vector<Piece> out;
  for (size_t i = 0; i < cut.size(); ++i) {
    const auto file = work / ("piece-" + std::to_string(i) + ".h264");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(cut[i].stream.data()), static_cast<std::streamsize>(cut[i].stream.size()));
    const auto probe = run_command("timeout 30 ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                   "-of csv=p=0:s=x '" + file.string() + "'");
    std::string size = probe.out;
    while (!size.empty() && (size.back() == '\n' || size.back() == ' ')) size.pop_back();
    if (!out.empty() && out.back().size == size) {
      auto& v = out.back().video;
      v.stream.insert(v.stream.end(), cut[i].stream.begin(), cut[i].stream.end());
      v.units.insert(v.units.end(), cut[i].units.begin(), cut[i].units.end());
    } else {
      out.push_back(Piece{size, std::move(cut[i])});
    }
  }
  return out;
}

// ffmpeg's complaints about a received stream: empty when every picture decodes.
inline std::string decode_errors(const std::filesystem::path& h264) {
  const auto decoded = run_command("timeout 120 ffmpeg -nostdin -v error -i '" + h264.string() + "' -f null -");
  return decoded.status == 0 ? decoded.out + decoded.err : "ffmpeg exit " + std::to_string(decoded.status) + ": " + decoded.err;
}

}  // namespace kv::test::main_road_steps
