// A table of held permits where a newcomer, when every permit is held, takes the permit of
// a displaceable holder and closes it. Every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/sync.hpp"

namespace kv::async {

// `State` is what the owner keeps per holder; `Choice` says which holders may lose their
// permit, which of them goes first, and takes the chosen one for good:
//   static bool may_take(const State&);
//   static bool goes_before(const State& a, const State& b);  // a is taken before b
//   static bool claim(const State&);
// Among holders that go equally, the one admitted first is taken. The choice is asked under
// the table's lock. `claim` is asked last, of the holder chosen, and must settle at once
// (atomically with whatever else may make the holder untakeable, such as its proving
// itself on another thread) that it loses its permit: when it says no, the holder keeps its
// permit and the next one that goes first is chosen instead. So a holder that became
// untakeable after `may_take` looked at it is never closed by a newcomer.
template <class State, class Choice>
class DisplaceablePermits {
 public:
  struct Slot {
    State state;
    Permit permit;
    std::function<void()> close;  // empty until its holder has begun
    bool taken = false;           // a newcomer took the permit
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // A new holder's slot, holding `permit`.
  SlotPtr add(State state, Permit permit) {
    auto slot = std::make_shared<Slot>();
    slot->state = std::move(state);
    slot->permit = std::move(permit);
    std::lock_guard lock(mu_);
    slots_.push_back(slot);
    return slot;
  }

  // Takes the permit of the holder that goes first and closes it; an empty permit when no
  // holder may be taken, or while `closing_limit` holders are still closing after a newcomer
  // took theirs.
  Permit take(std::size_t closing_limit) {
    return take(closing_limit, [](const State&) { return true; });
  }
  // The same, when `newcomer_may_take` (asked under the table's lock, before the claim) says
  // yes for the holder that goes first; when it says no, nobody loses a permit.
  template <class Pred>
  Permit take(std::size_t closing_limit, Pred&& newcomer_may_take) {
    return take_in_order(closing_limit, &Choice::goes_before, newcomer_may_take, false);
  }
  // The permit of the first holder, in the order `goes_before` ranks them (asked under the
  // table's lock, like Choice::goes_before), that `newcomer_may_take` says yes for: a holder
  // it says no for is passed over, and the next one asked. Nobody's when it says no for all.
  template <class Order, class Pred>
  Permit take_first(std::size_t closing_limit, Order&& goes_before, Pred&& newcomer_may_take) {
    return take_in_order(closing_limit, goes_before, newcomer_may_take, true);
  }

  // The holder has begun: how to close it. A holder whose permit was taken meanwhile is
  // closed at once.
  void set_closer(const SlotPtr& slot, std::function<void()> close) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      slot->close = close;
      now = slot->taken;
    }
    if (now) close();
  }

  // Changes a holder's state under the table's lock.
  template <class F>
  void update(const SlotPtr& slot, F&& f) {
    std::lock_guard lock(mu_);
    std::forward<F>(f)(slot->state);
  }

  // How many holders' states satisfy `pred`.
  template <class Pred>
  std::size_t count_if(Pred&& pred) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](const SlotPtr& s) { return pred(s->state); }));
  }

  // The holder ended: its permit goes back (unless a newcomer took it).
  void release(const SlotPtr& slot) {
    Permit permit;  // given back after the lock is released
    std::lock_guard lock(mu_);
    slot->close = nullptr;
    if (slot->taken) {
      if (closing_ > 0) --closing_;
      slot->taken = false;
      return;
    }
    std::erase(slots_, slot);  // in admission order, oldest first
    permit = std::move(slot->permit);
  }

  // One holder's place in the table, given back when the holder ends.
  class Hold {
   public:
    Hold(std::shared_ptr<DisplaceablePermits> table, SlotPtr slot)
        : table_(std::move(table)), slot_(std::move(slot)) {}
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release() {
      if (table_) table_->release(slot_);
      table_.reset();
    }
    DisplaceablePermits& table() const { return *table_; }
    const SlotPtr& slot() const { return slot_; }

   private:
    std::shared_ptr<DisplaceablePermits> table_;
    SlotPtr slot_;
  };

 private:
  template <class Order, class Pred>
  Permit take_in_order(std::size_t closing_limit, Order&& goes_before, Pred&& newcomer_may_take, bool pass_over) {
    std::function<void()> close;
    Permit permit;
    {
      std::lock_guard lock(mu_);
      if (closing_ >= closing_limit) return {};
      // Holders passed over: their claim failed (they became untakeable meanwhile), or the
      // newcomer may not take them.
      std::vector<const Slot*> kept;
      for (;;) {
        auto victim = slots_.end();
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
          if (!Choice::may_take((*it)->state) || std::find(kept.begin(), kept.end(), it->get()) != kept.end()) continue;
          if (victim == slots_.end() || goes_before((*it)->state, (*victim)->state)) victim = it;
        }
        if (victim == slots_.end()) return {};
        if (!newcomer_may_take((*victim)->state)) {
          if (!pass_over) return {};
          kept.push_back(victim->get());
          continue;
        }
        if (!Choice::claim((*victim)->state)) {
          kept.push_back(victim->get());
          continue;
        }
        SlotPtr slot = *victim;
        slots_.erase(victim);
        ++closing_;
        slot->taken = true;
        permit = std::move(slot->permit);
        close = slot->close;
        break;
      }
    }
    if (close) close();
    return permit;
  }

  std::mutex mu_;
  std::vector<SlotPtr> slots_;
  std::size_t closing_ = 0;
};

}  // namespace kv::async
