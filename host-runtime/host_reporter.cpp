/*
 * Collects the wake readiness and then the inventory on the blocking pool, encodes each as a frame
 * and hands it to the relay when the frame memory allows. The order is fixed: the size of the
 * readiness checklist is an input to the inventory, so a failed readiness collection ends the run
 * before the inventory is tried. The two frame memories are process-wide, so a run compares its
 * frames with those of earlier runs, whichever caller started them. The spawn functions only wrap
 * the coroutine and choose whether unchanged frames may be skipped.
 */
#include "host-runtime/host_reporter.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/async/task.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/host_version.hpp"
#include "platform/base/log.hpp"
#include "proto/control.hpp"
#include "proto/notices.hpp"

namespace kv::runtime {

namespace {

constexpr std::string_view kHostReporterTarget = "host_runtime::host_reporter";

// One remembered frame behind its own mutex.
struct ReportMemory {
  std::mutex mu;
  std::optional<std::vector<uint8_t>> last;

  // Comparing and storing happen under one lock, so two overlapping runs with the same new frame
  // cannot both find it changed. With `only_if_changed` set, frames A, A, B give true, false,
  // true; without it the answer is true each time.
  bool compare_and_remember(std::span<const uint8_t> frame, bool only_if_changed) {
    std::lock_guard lock(mu);
    // The four-iterator form also compares lengths, so a frame that is only a prefix of the
    // remembered one counts as different.
    const bool same = last && std::equal(last->begin(), last->end(), frame.begin(), frame.end());
    // Must follow the comparison, which would otherwise compare the frame with itself.
    last.emplace(frame.begin(), frame.end());
    return !(only_if_changed && same);
  }
  void forget() {
    std::lock_guard lock(mu);
    last.reset();
  }
};

// The static is built on first use, and the language makes that safe when threads race. Each
// report kind has a memory of its own, or the two kinds would overwrite each other and look
// changed every time.
ReportMemory& wake_info_memory() {
  static ReportMemory m;
  return m;
}
ReportMemory& inventory_memory() {
  static ReportMemory m;
  return m;
}

std::vector<proto::WakeInfoCheck> wake_info_checks(const std::vector<inventory::ReadinessCheck>& checklist) {
  std::vector<proto::WakeInfoCheck> out;
  out.reserve(checklist.size());
  for (const auto& c : checklist) {
    out.push_back({c.id, c.stage, std::string(inventory::check_state_text(c.state)), c.detail, c.fix_id});
  }
  return out;
}

// Saturates instead of wrapping: a plain cast would turn 4,294,967,296 into 0.
uint32_t check_count(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

}  // namespace

bool should_send_wake_info(std::span<const uint8_t> frame, bool only_if_changed) {
  return wake_info_memory().compare_and_remember(frame, only_if_changed);
}

bool should_send_inventory(std::span<const uint8_t> frame, bool only_if_changed) {
  return inventory_memory().compare_and_remember(frame, only_if_changed);
}

void forget_host_reports_for_tests() {
  wake_info_memory().forget();
  inventory_memory().forget();
}

std::string reported_host_version() { return registered_host_version().value_or("0.1.0"); }

boost::asio::awaitable<void> run_host_reporter(transport::RelayHandle relay, HostReporterDeps deps,
                                               bool only_if_changed) {
  if (!deps.pool) {
    KV_WARN(kHostReporterTarget, "[KL-HOST-WOL] no blocking pool — host facts not reported");
    co_return;
  }
  // Substituting the absent facts here lets both jobs call through the pointer without a null
  // check. Each job captures its own shared_ptr copy, which keeps the source alive while it
  // collects.
  std::shared_ptr<inventory::HostFactsSource> facts = deps.facts ? deps.facts : inventory::absent_host_facts();

  // 1-2. Wake readiness, off the loop's thread.
  // Each job is made in a statement of its own: no temporary lives across the co_await.
  auto readiness_job = deps.pool->spawn([facts] { return facts->collect_wake_readiness(); });
  Result<inventory::WakeReadiness> collected = co_await readiness_job.result();
  if (!collected.ok()) {
    KV_WARN(kHostReporterTarget, "[KL-HOST-WOL] wake-info collection task failed", log::field("error", collected.error()));
    co_return;
  }
  const inventory::WakeReadiness& readiness = *collected;

  // 3-6. Wake info.
  KV_INFO(kHostReporterTarget, "[KL-HOST-WOL] sending wake info", log::field("mac_present", !readiness.mac.empty()),
          log::field("broadcast", readiness.broadcast), log::field("site_id_present", !readiness.lan_identity.empty()),
          log::field("wake_capable", readiness.wake_capable));
  // The guard is a temporary that dies at the end of this statement, so the status lock is not
  // held during the encoding or the later co_await.
  lock_host_status()->wake_readiness = readiness;
  const auto checks = wake_info_checks(readiness.checklist);
  std::vector<uint8_t> wake_info = proto::encode_wake_info(readiness.mac, readiness.broadcast, readiness.lan_identity,
                                                           readiness.wake_capable, checks);
  // The memory copies the bytes from a span, so this call has to come before the vector is moved
  // into the relay.
  if (should_send_wake_info(wake_info, only_if_changed)) {
    transport::relay_send_frame(relay, std::move(wake_info));
  } else {
    KV_DEBUG(kHostReporterTarget, "[KL-HOST-WOL] readiness unchanged since the last report — not re-sending");
  }

  // 7. The inventory: its registry queries are child programs too, so it runs on the
  // blocking pool like the readiness.
  const std::string version = reported_host_version();
  const std::string sha = host_build_id().value_or(std::string());
  const uint32_t count = check_count(readiness.checklist.size());
  // The captures are copies, so the job on the pool thread does not refer to the coroutine's
  // locals.
  auto inventory_job =
      deps.pool->spawn([facts, version, sha, count] { return facts->collect_host_inventory(version, sha, count); });
  Result<proto::HostInventory> inventory = co_await inventory_job.result();
  if (!inventory.ok()) {
    KV_WARN(kHostReporterTarget, "[KL-HOST-INV] inventory collection task failed", log::field("error", inventory.error()));
    co_return;
  }

  // 8-9.
  const proto::HostInventory& inv = *inventory;
  std::vector<uint8_t> frame = proto::encode_host_inventory(inv);
  if (should_send_inventory(frame, only_if_changed)) {
    // Logged before the send because `frame.size()` is read here and the send moves the frame
    // away.
    KV_INFO(kHostReporterTarget, "[KL-HOST-INV] sending host inventory", log::field("os", inv.os), log::field("os_version", inv.os_version),
            log::field("model", inv.model), log::field("chip", inv.chip), log::field("app_version", inv.app_version),
            log::field("sha", inv.sha), log::field("kind", inv.kind), log::field("install_path", inv.install_path),
            log::field("update_state", inv.update_state), log::field("checks", inv.checks),
            log::field("bytes", frame.size()));
    transport::relay_send_frame(relay, std::move(frame));
  } else {
    KV_DEBUG(kHostReporterTarget, "[KL-HOST-INV] inventory unchanged since the last report — not re-sending");
  }
  // 10. The relay handle clone goes with the frame.
}

// The coroutine takes its parameters by value, so `deps` and `relay` are copied into it and the
// caller's objects may go away while the run is still going.
void spawn_host_reporter(const boost::asio::any_io_executor& ex, const HostReporterDeps& deps,
                         const transport::RelayHandle& relay, bool only_if_changed) {
  (void)async::spawn(ex, "host-reporter", run_host_reporter(relay, deps, only_if_changed));
}

std::function<void(bool force)> host_reporter_spawner(boost::asio::any_io_executor ex, HostReporterDeps deps,
                                                      transport::RelayHandle relay) {
  // The lambda is not mutable, so its captures stay intact and are copied for each run; the
  // returned function can be called repeatedly.
  return [ex = std::move(ex), deps = std::move(deps), relay = std::move(relay)](bool force) {
    // The flag is inverted: `force` true becomes `only_if_changed` false.
    spawn_host_reporter(ex, deps, relay, !force);
  };
}

}  // namespace kv::runtime
