#include "host-service/update_mirror.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "core/json/strict_reader.hpp"
#include "core/storage/state_store.hpp"  // unix_now_secs
#include "core/storage/untrusted_read.hpp"
#include "core/storage/win_path.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "host-service/desktop_app_files.hpp"
#include "host-service/session_appdata.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::service {

namespace {

constexpr std::array<std::string_view, 9> kStates = {"current",   "available", "downloading",
                                                     "installing", "countdown", "postponed",
                                                     "deferred:session", "failed", "stale-service-binary"};
constexpr size_t kMaxSeenVersionBytes = 64;

struct LastMirrored {
  std::mutex mu;
  std::optional<inventory::UpdateStatePair> pair;
  uint64_t generation = 0;  // a poll started before a reset mirrors nothing after it
  uint64_t polls = 0;       // the polls started
  uint64_t latest = 0;      // the latest of them whose read gave a valid state
};

LastMirrored& last_mirrored() {
  static LastMirrored s;
  return s;
}

bool seen_version_ok(std::string_view v) {
  if (v.size() > kMaxSeenVersionBytes) return false;
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> state_file_path(uint32_t session) {
  const auto roaming = session_user_roaming_appdata_dir(session);
  if (!roaming) return std::nullopt;
  return storage::winpath::join(storage::winpath::join(*roaming, desktop_app::kPerUserStoreFolder),
                                desktop_app::kUpdateStateFile);
}

// One poll's place: the reset it follows and its number among the polls.
struct Poll {
  uint64_t generation = 0;
  uint64_t number = 0;
};

Poll start_poll() {
  auto& last = last_mirrored();
  std::lock_guard lock(last.mu);
  return {last.generation, ++last.polls};
}

// What a poll's read gave, mirrored when it is new; true when it was. The reads of two
// polls may end in either order: one older than a state already taken mirrors nothing, nor
// does one started before a reset.
bool mirror_read(const Result<std::string, storage::UntrustedReadError>& text, Poll poll) {
  if (!text || !utf8_valid(*text)) return false;
  auto pair = parse_service_update_state(*text, storage::unix_now_secs(), kUpdateStateMaxAgeSecs);
  if (!pair) return false;
  {
    auto& last = last_mirrored();
    std::lock_guard lock(last.mu);
    if (last.generation != poll.generation || poll.number < last.latest) return false;
    last.latest = poll.number;
    if (last.pair == pair) return false;
    last.pair = pair;
  }
  KV_INFO(kUpdateMirrorTarget, "[KL-UPDATE] the desktop app's update state reached the service host — re-reporting",
          log::field("update_state", pair->state), log::field("seen_version", pair->seen_version));
  inventory::record_update_state(pair->state, pair->seen_version);
  // Without a running loop the slot is still filled; its first report carries it.
  (void)runtime::try_send_ui_cmd(runtime::UiCmd(runtime::ui_cmd::ReportHostFacts{}));
  return true;
}

}  // namespace

std::optional<inventory::UpdateStatePair> parse_service_update_state(std::string_view text, uint64_t now_unix,
                                                                     uint64_t max_age_secs) {
  // The reader's nesting limit holds for this file as for every stored record.
  const auto doc = json::parse(text);
  if (!doc || doc->kind != json::Kind::Object) return std::nullopt;
  constexpr std::string_view kNames[] = {"written_at_unix", "state", "seen_version"};
  const auto members = json::record_members(*doc, "service-update-state", kNames, 2);
  if (!members) return std::nullopt;
  const auto written = json::read_u64(*(*members)[0], "written_at_unix");
  if (!written) return std::nullopt;
  const uint64_t ahead_limit = now_unix > std::numeric_limits<uint64_t>::max() - kUpdateStateMaxAheadSecs
                                   ? std::numeric_limits<uint64_t>::max()
                                   : now_unix + kUpdateStateMaxAheadSecs;
  if (*written > ahead_limit) return std::nullopt;
  if (*written < now_unix && now_unix - *written > max_age_secs) return std::nullopt;
  const json::Value& state = *(*members)[1];
  if (state.kind != json::Kind::String) return std::nullopt;
  bool known = false;
  for (const auto name : kStates) known = known || state.text == name;
  if (!known) return std::nullopt;
  inventory::UpdateStatePair pair{state.text, {}};
  if (const json::Value* seen = (*members)[2]; seen && seen->kind == json::Kind::String && seen_version_ok(seen->text))
    pair.seen_version = seen->text;
  return pair;
}

bool mirror_desktop_update_state(uint32_t session) {
  const auto path = state_file_path(session);
  if (!path) return false;
  const Poll poll = start_poll();
  // The console user writes this file: a link, a pipe or a flood is refused, and a file she
  // holds is given up at the deadline.
  return mirror_read(storage::read_untrusted_file(*path, kMaxUpdateStateBytes, "update state", kUpdateStateReadDeadline),
                     poll);
}

void poll_desktop_update_state(uint32_t session, std::function<void(bool)> ended) {
  if (!ended) ended = [](bool) {};
  const auto path = state_file_path(session);
  if (!path) return ended(false);
  const Poll poll = start_poll();
  // Refused at once while an earlier poll's read is under way (or every reader is held):
  // this poll is skipped, a later one reads again.
  auto started = storage::start_untrusted_read(
      *path, kMaxUpdateStateBytes, "update state", kUpdateStateReadDeadline,
      [poll, ended](Result<std::string, storage::UntrustedReadError> text) { ended(mirror_read(text, poll)); });
  if (!started) ended(false);
}

void reset_update_mirror_for_tests() {
  std::lock_guard lock(last_mirrored().mu);
  last_mirrored().pair.reset();
  ++last_mirrored().generation;
}

}  // namespace kv::service
