/*
 * Keeps two facts in one JSON file, the recorded initial network namespace and the multicast
 * switch, and answers from them whether the calling thread may multicast. Nothing is cached: each
 * question reads the file again, so a change by another process counts at the next call. Both
 * writers load the whole object, change their own member and save it, which keeps the other
 * member.
 */
#include "platform/sim/winsim_net.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

// Kernels that give the initial namespaces fixed identities number the network one so.
constexpr uint64_t kKernelInitialNetInode = 0xEFFFFFF9u;

fs::path net_state_file() { return root() / "machine" / "net.json"; }

nlohmann::json load_state() {
  std::ifstream in(net_state_file());
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old text or the new one, not half of it.
Status save_state(const nlohmann::json& j) {
  const fs::path target = net_state_file();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(ec.message()).context("create " + target.parent_path().string());
  const fs::path tmp = target.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
    // Closed before the check, so that an error in flushing the last bytes is seen too.
    out.close();
    if (!out) return Error("could not write " + tmp.string());
  }
  fs::rename(tmp, target, ec);
  if (ec) return Error(ec.message()).context("replace " + target.string());
  return ok();
}

// A missing member, a negative number or a string all count as no id.
std::optional<NetNamespaceId> parse_id(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("device") || !j.contains("inode")) return std::nullopt;
  if (!j["device"].is_number_unsigned() || !j["inode"].is_number_unsigned()) return std::nullopt;
  return NetNamespaceId{j["device"].get<uint64_t>(), j["inode"].get<uint64_t>()};
}

}  // namespace

std::optional<NetNamespaceId> current_net_namespace() {
  struct stat st {};
  // The thread's own namespace: a test moves its main thread, not the whole process.
  if (::stat("/proc/thread-self/ns/net", &st) != 0 && ::stat("/proc/self/ns/net", &st) != 0) return std::nullopt;
  return NetNamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Status record_initial_net_namespace() {
  auto j = load_state();
  // The first valid record stays: a later call from another namespace does not change which one is
  // initial. A malformed record is written anew.
  if (parse_id(j.value("initial_netns", nlohmann::json()))) return ok();
  const auto id = current_net_namespace();
  if (!id) return Error("cannot read this process's network namespace");
  j["initial_netns"] = {{"device", id->device}, {"inode", id->inode}};
  return save_state(j).context("record the machine's network namespace");
}

std::optional<NetNamespaceId> recorded_initial_net_namespace() {
  return parse_id(load_state().value("initial_netns", nlohmann::json()));
}

bool in_initial_net_namespace() {
  const auto here = current_net_namespace();
  // Each unknown below answers true, which leaves multicast to the switch alone.
  if (!here) return true;
  if (here->inode == kKernelInitialNetInode) return true;
  const auto recorded = recorded_initial_net_namespace();
  if (!recorded) return true;  // cannot tell: assume the machine's own interfaces
  return *recorded == *here;
}

bool multicast_allowed_on_machine() {
  const auto j = load_state();
  const auto it = j.find("multicast");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Status set_multicast_allowed_on_machine(bool allowed) {
  auto j = load_state();
  j["multicast"] = allowed;
  return save_state(j).context("set the machine's multicast switch");
}

// With the switch off, the initial namespace gives false and any other true; with it on, the
// namespace is not looked at.
bool multicast_permitted_here() { return multicast_allowed_on_machine() || !in_initial_net_namespace(); }

}  // namespace kv::winsim
