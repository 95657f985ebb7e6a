/*
 * Keeps one optional folder path for the whole process; set, read and reset lock the same mutex,
 * and the reader gets a copy.
 */
#include "core/diagnostics/evidence_dir.hpp"

#include <mutex>

namespace kv::diagnostics {

namespace {

struct Cell {
  std::mutex mu;
  std::optional<std::string> dir;
};

Cell& cell() {
  // Built on first use, so callers do not depend on static initialization order.
  static Cell c;
  return c;
}

}  // namespace

bool set_evidence_dir_once(std::string dir) {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  if (c.dir) return false;
  c.dir = std::move(dir);
  return true;
}

std::optional<std::string> evidence_dir() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  return c.dir;
}

void clear_evidence_dir_for_tests() {
  auto& c = cell();
  std::lock_guard lock(c.mu);
  c.dir.reset();
}

}  // namespace kv::diagnostics
