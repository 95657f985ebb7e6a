/*
 * Keeps the host's version, build id and flavour in one process-wide cell, and every access to
 * that cell holds its mutex. The first registration wins and also hands the formatted text to the
 * session parameters' tag, so both come from the same input. The readers return copies, so a
 * caller holds nothing that a later reset could change. The flavour is stored apart from the
 * registration and may come before or after it.
 */
#include "host-runtime/host_version.hpp"

#include <mutex>

#include "proto/control.hpp"

namespace kv {

namespace {

struct VersionCell {
  std::mutex mu;
  bool set = false;
  std::string version;
  std::optional<std::string> build_id;
  std::optional<std::string> flavor;
};

VersionCell& cell() {
  // Never deleted, so code that still runs while the process's statics are being destroyed can use
  // the cell.
  static VersionCell* c = new VersionCell;
  return *c;
}

}  // namespace

std::string format_version_with_build(std::string_view version, std::optional<std::string_view> build_id) {
  std::string out(version);
  if (build_id && !build_id->empty() && *build_id != "unknown") {
    out += '+';
    out += *build_id;
  }
  return out;
}

void register_host_version(std::string_view version, std::optional<std::string_view> build_id) {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  // The flag decides, not the text, so registering an empty version also counts as the one
  // registration.
  if (c.set) return;
  c.set = true;
  c.version = std::string(version);
  if (build_id) c.build_id = std::string(*build_id);
  // Every session-parameters message carries the version text as its tag.
  proto::set_session_parameters_tag_once(format_version_with_build(version, build_id));
}

std::string host_version_text() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  if (!c.set) return std::string(kUnregisteredHostVersion);
  // The view points into the cell; that holds because the lock is kept until the joined copy has
  // been made.
  return format_version_with_build(c.version, c.build_id ? std::optional<std::string_view>(*c.build_id) : std::nullopt);
}

std::optional<std::string> registered_host_version() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  if (!c.set) return std::nullopt;
  return c.version;
}

std::optional<std::string> host_build_id() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  return c.build_id;
}

void set_host_build_flavor(std::string_view flavor) {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  if (!c.flavor) c.flavor = std::string(flavor);
}

std::optional<std::string> host_build_flavor() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  return c.flavor;
}

void reset_host_version_for_tests() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  c.set = false;
  c.version.clear();
  c.build_id.reset();
  c.flavor.reset();
  proto::reset_session_parameters_tag_for_tests();
}

}  // namespace kv
