// Alternate data streams: CreateFileW, WriteFile and ReadFile on "<file>:<stream>". On the
// simulated machine a stream's bytes are the file's extended attribute "user.<stream>"
// (so `getfattr -n user.Zone.Identifier` reads a file's zone marker); they follow the
// file through renames and go with it. The file itself must exist; a link is followed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace kv::win {

// One stream opened for writing with create-or-truncate semantics (CREATE_ALWAYS): the
// open empties it; each write appends to it. Closing is done on destruction.
class DataStream {
 public:
  DataStream(DataStream&&) = default;
  DataStream& operator=(DataStream&&) = default;
  Status write(std::span<const uint8_t> bytes);

 private:
  friend Result<DataStream> create_data_stream(std::string_view, std::string_view);
  DataStream() = default;
  std::string file_;    // the file's Windows path
  std::string stream_;  // the stream's name
  std::string bytes_;   // what the stream holds
};

// Opens "<file_path>:<stream_name>" (faults under "CreateFileW", object that text);
// writes consult "WriteFile" with the same object.
Result<DataStream> create_data_stream(std::string_view file_path, std::string_view stream_name);

// The stream's whole content (CreateFileW with OPEN_EXISTING and ReadFile);
// ERROR_FILE_NOT_FOUND when the file has no such stream.
Result<std::string> read_data_stream(std::string_view file_path, std::string_view stream_name);

}  // namespace kv::win
