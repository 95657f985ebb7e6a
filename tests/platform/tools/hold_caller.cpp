// Opens the file its argument names for reading, as whoever its environment makes it, and
// ends: a child of the hold-record tests (a call made in another process of the machine).
#include <cstdio>

#include "platform/win/fileapi.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto f = kv::win::create_file(argv[1], kv::win::GENERIC_READ,
                                kv::win::FILE_SHARE_READ | kv::win::FILE_SHARE_WRITE | kv::win::FILE_SHARE_DELETE,
                                kv::win::OPEN_EXISTING);
  if (!f) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], f.error().one_line().c_str());
    return 1;
  }
  return 0;
}
