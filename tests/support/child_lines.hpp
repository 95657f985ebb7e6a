// A child's output lines, kept as they are read and searched by prefix, so a test can wait
// for one stage while other lines stay for later checks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace kv::test {

class Lines {
 public:
  Lines(ChildProcess& child, std::string who) : child_(child), who_(std::move(who)) {}
  // The first line not yet taken that starts with the prefix; other lines stay for later.
  std::optional<std::string> next(const std::string& prefix,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (!taken_[i] && seen_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return seen_[i];
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto line = child_.read_line(left);
      if (!line) return std::nullopt;
      seen_.push_back(*line);
      taken_.push_back(false);
    }
  }
  // Every line read so far with the prefix, in order.
  std::vector<std::string> all(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : seen_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : seen_) out += who_ + "> " + l + "\n";
    return out + who_ + " stderr (tail): " + tail(child_.stderr_text());
  }
  static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

 private:
  ChildProcess& child_;
  std::string who_;
  std::vector<std::string> seen_;
  std::vector<bool> taken_;
};

}  // namespace kv::test
