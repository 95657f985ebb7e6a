// The rule that picks the video's producer: the capture worker only while it is connected
// and the input desktop is ordinary, with one "video source switched" line per real change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host-service/frame_pipe/video_source.hpp"
#include "platform/base/log.hpp"

namespace kv {
namespace video_source_test {

struct Step {
  const char* what;
  bool desktop_ok;
  bool worker_connected;
  bool active;
  const char* logged;  // the line's fields, or nullptr when nothing is logged
};

TEST(VideoSource, Switches) {
  log::uninstall_for_tests();
  auto sink = std::make_shared<log::MemorySink>();
  log::install(sink);
  const std::vector<Step> steps = {
      {"created with both conditions false", false, false, false, nullptr},
      {"a worker connects while the desktop is secure", false, true, false, nullptr},
      {"the ordinary desktop returns", true, true, true,
       R"x(source="capture worker (user session)" desktop_ok=true worker_connected=true)x"},
      {"the same conditions again", true, true, true, nullptr},
      {"the desktop turns secure", false, true, false,
       R"x(source="this process (SYSTEM)" desktop_ok=false worker_connected=true)x"},
      {"the same again", false, true, false, nullptr},
      {"the desktop returns", true, true, true,
       R"x(source="capture worker (user session)" desktop_ok=true worker_connected=true)x"},
      {"the worker's stream ends", true, false, false,
       R"x(source="this process (SYSTEM)" desktop_ok=true worker_connected=false)x"},
      {"the desktop turns secure without a worker", false, false, false, nullptr},
  };
  runtime::VideoSource source;
  size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    source.desktop_ok = s.desktop_ok;
    source.worker_connected = s.worker_connected;
    service::set_video_source(source);
    EXPECT_EQ(source.active->load(), s.active);
    const auto lines = sink->lines();
    if (!s.logged) {
      EXPECT_EQ(lines.size(), seen);
      continue;
    }
    ASSERT_EQ(lines.size(), seen + 1);
    const std::string want = "INFO kelvara_host_service::frame_pipe: video source switched " + std::string(s.logged) + "\n";
    EXPECT_EQ(lines.back().substr(lines.back().find("INFO ")), want);
    seen = lines.size();
  }
  log::uninstall_for_tests();
}

}  // namespace video_source_test
}  // namespace kv
