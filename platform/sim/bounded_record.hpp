// The records the simulated machine keeps of the calls made on it (for tests to read) keep
// only their newest entries: a process that runs for days makes the same calls millions of
// times, and what it holds must not grow with them.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kv::winsim {

// The newest `cap` entries, oldest first, and the count of every entry added since the
// record was made or last cleared (waits on "at least n calls" read the count, which goes
// on past the cap).
template <class T>
class BoundedRecord {
 public:
  explicit BoundedRecord(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  void push(T entry) {
    entries_.push_back(std::move(entry));
    ++added_;
    if (entries_.size() > cap_) entries_.pop_front();
  }
  // The entries held, oldest first.
  std::vector<T> entries() const { return {entries_.begin(), entries_.end()}; }
  // The entries held, oldest first, without a copy (read under the record's lock).
  const std::deque<T>& held() const { return entries_; }
  // The entries held, and the record emptied (the count goes back to 0).
  std::vector<T> take() {
    std::vector<T> out(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    clear();
    return out;
  }
  void clear() {
    std::deque<T>().swap(entries_);
    added_ = 0;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t added() const { return added_; }
  size_t cap() const { return cap_; }

 private:
  size_t cap_;
  std::deque<T> entries_;
  size_t added_ = 0;
};

// How many runs the machine's files keep of each stand-in tool (netsh, pnputil, reg, ...)
// and how many driver calls.
inline constexpr size_t kMachineFileCallRecordCap = 256;

// A list kept in one of the machine's files: its newest `cap` entries, in order.
template <class T>
void keep_newest(std::vector<T>& entries, size_t cap) {
  if (entries.size() > cap) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(cap));
}

}  // namespace kv::winsim
