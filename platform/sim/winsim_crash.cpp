/*
 * Counts mutating file calls under one process-wide rule and throws when the armed count is
 * reached. A call asks refuse_if_crashed before its work and reports to note_mutation after it, so
 * the fatal call leaves its result on disk and later ones do nothing. Power loss is separate from
 * the rule: it walks the machine root and truncates files with unflushed content.
 */
#include "platform/sim/winsim_crash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_files.hpp"

namespace kv::winsim {

namespace {

struct CrashRule {
  std::mutex mu;
  uint64_t armed_at = 0;  // 0: disarmed
  uint64_t count = 0;
};

CrashRule& rule() {
  static CrashRule* r = new CrashRule;  // never destroyed: file calls may run from atexit paths
  return *r;
}

}  // namespace

void crash_after_mutations(uint64_t n) {
  auto& r = rule();
  std::lock_guard lock(r.mu);
  r.armed_at = n;
  r.count = 0;
}

void disarm_crash() { crash_after_mutations(0); }

uint64_t mutation_count() {
  auto& r = rule();
  std::lock_guard lock(r.mu);
  return r.count;
}

// Armed with 3, the third call throws from note_mutation; the fourth throws here and still reports
// operation 3, since refused calls are not counted.
void refuse_if_crashed(std::string_view call, std::string_view object) {
  auto& r = rule();
  uint64_t n;
  {
    std::lock_guard lock(r.mu);
    if (r.armed_at == 0 || r.count < r.armed_at) return;
    n = r.count;
  }
  throw SimulatedCrash{n, std::string(call), std::string(object)};
}

void note_mutation(std::string_view call, std::string_view object) {
  auto& r = rule();
  uint64_t n;
  {
    std::lock_guard lock(r.mu);
    n = ++r.count;
    if (r.armed_at == 0 || n != r.armed_at) return;
  }
  throw SimulatedCrash{n, std::string(call), std::string(object)};
}

std::vector<std::string> simulate_power_loss() {
  namespace fs = std::filesystem;
  std::vector<std::string> emptied;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The link test is needed because is_regular_file follows links and would accept a link to a
    // file.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const std::string path = windows_path(it->path());
    const bool on_a_drive = path.size() >= 2 && path[1] == ':';  // not the machine's own books
    if (!on_a_drive || !has_unflushed_content(path)) continue;
    const int fd = ::open(it->path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    // A file that cannot be opened keeps its content and is left out of the result.
    if (fd < 0) continue;
    note_content_flushed(fd);  // nothing unflushed is left in an empty file
    ::close(fd);
    emptied.push_back(path);
  }
  // Directory iteration has no fixed order; sorting makes the result comparable.
  std::sort(emptied.begin(), emptied.end());
  return emptied;
}

}  // namespace kv::winsim
