// Replays fuzz inputs through the fuzz entry points without libFuzzer, in the sanitizer build
// of the tests: `kv_fuzz_replay NAME PATH...` runs target NAME once on every file named or
// found (sorted) in and below the folders named. A crash or a sanitizer report ends the run;
// finding no input at all fails it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/replay_registry.hpp"

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::is_directory(p)) {
    // Folders below a corpus folder hold inputs too, as libFuzzer reads them.
    for (const auto& e : std::filesystem::recursive_directory_iterator(p))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET FILE-OR-FOLDER...\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const kv::fuzzing::ReplayTarget* target = nullptr;
  for (const auto& t : kv::fuzzing::replay_targets())
    if (name == t.name) target = &t;
  if (!target) {
    std::fprintf(stderr, "no fuzz target named %s\n", name.c_str());
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
      }
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // As libFuzzer does: a buffer of exactly the input's size (never null, even when
      // empty), so that a read past its end is caught.
      auto* copy = new uint8_t[data.size()];
      if (!data.empty()) std::memcpy(copy, data.data(), data.size());
      target->entry(copy, data.size());
      delete[] copy;
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "fuzz replay %s: no inputs found\n", name.c_str());
    return 1;
  }
  std::printf("fuzz replay %s: %zu inputs, no failure\n", name.c_str(), count);
  return 0;
}
