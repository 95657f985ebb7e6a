// Internal: an intrusive first-in-first-out list of waiters. The list never owns its nodes;
// each node lives in the frame of the code that waits, and its owner unlinks it under the
// lock that guards the list.
#pragma once

namespace kv::async::detail {

struct WaitLink {
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
  bool linked = false;
};

// Node must derive from WaitLink.
template <class Node>
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }

  void push_back(Node* node) {
    WaitLink* link = node;
    link->prev = tail_;
    link->next = nullptr;
    link->linked = true;
    if (tail_) tail_->next = link;
    else head_ = link;
    tail_ = link;
  }

  Node* pop_front() {
    if (!head_) return nullptr;
    WaitLink* link = head_;
    remove(static_cast<Node*>(link));
    return static_cast<Node*>(link);
  }

  // Unlinks `node` when it is in the list; answers whether it was.
  bool remove(Node* node) {
    WaitLink* link = node;
    if (!link->linked) return false;
    if (link->prev) link->prev->next = link->next;
    else head_ = link->next;
    if (link->next) link->next->prev = link->prev;
    else tail_ = link->prev;
    link->prev = link->next = nullptr;
    link->linked = false;
    return true;
  }

 private:
  WaitLink* head_ = nullptr;
  WaitLink* tail_ = nullptr;
};

}  // namespace kv::async::detail
