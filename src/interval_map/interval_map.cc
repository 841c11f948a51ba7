#include "interval_map/interval_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace quorva::interval_map {

using common::interval::compare_keys;

std::ostream& operator<<(std::ostream& os, InsertResult r) {
  return os << (r == InsertResult::Ok ? "Ok" : "TooFull");
}

IntervalMap::IntervalMap() {
  std::random_device rd;
  rng_state_ = (uint64_t{rd()} << 32) ^ rd();
}

IntervalMap::IntervalMap(uint64_t seed, uint32_t max_nodes)
    : max_nodes_(max_nodes), rng_state_(seed) {}

uint32_t IntervalMap::next_priority() noexcept {
  // wyrand.
  rng_state_ += 0x2d358dccaa6c78a5ULL;
  unsigned __int128 t =
      static_cast<unsigned __int128>(rng_state_) * (rng_state_ ^ 0x8bb84b93962eacc9ULL);
  uint64_t out = static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
  return static_cast<uint32_t>(out);
}

void IntervalMap::register_subscriber(Subscriber subscriber) {
  if (!subscribers_.emplace(subscriber, kNone).second) {
    QUORVA_PANIC(fmt::format("double-inserted subscriber {}", subscriber));
  }
}

InsertResult IntervalMap::insert_interval(Subscriber subscriber, Interval interval,
                                          uint32_t priority) {
  // The new node's key: the most recently freed slot, else a new one at the end.
  uint32_t k;
  if (free_head_ != kNone) {
    k = free_head_;
  } else {
    if (nodes_.size() >= max_nodes_) return InsertResult::TooFull;
    k = static_cast<uint32_t>(nodes_.size() + 1);
  }
  auto sub = subscribers_.find(subscriber);
  if (sub == subscribers_.end()) QUORVA_PANIC("unknown subscriber");

  if (live_nodes_ == 0) {
    // The first key of a filled map sets the shared leading bytes; later keys only narrow them.
    KeyBytes first = interval.start.bytes();
    skip_ = std::min(first.size(), kMaxSkip);
    std::copy_n(first.begin(), skip_, common_.begin());
  }
  share_leading_bytes(interval.start.bytes());
  if (auto end_bytes = interval.end.bytes()) share_leading_bytes(*end_bytes);

  if (k == free_head_) {
    free_head_ = rest_[k - 1].next;
  } else {
    nodes_.emplace_back();
    rest_.emplace_back();
  }
  NodeRest& fresh_rest = rest_[k - 1];
  fresh_rest.interval = std::move(interval);
  fresh_rest.parent = kNone;
  fresh_rest.priority = priority;
  fresh_rest.next = sub->second;
  fresh_rest.max_end = k;
  sub->second = k;
  Node& fresh = nodes_[k - 1];
  const auto& start = fresh_rest.interval.start;
  const auto& end = fresh_rest.interval.end;
  fresh.start_window = window(start.bytes());
  fresh.end_window = end_window(end);
  fresh.left_max_window = fresh.right_max_window = 0;
  fresh.subscriber = subscriber;
  fresh.left = fresh.right = kNone;
  ++live_nodes_;

  if (root_ == kNone) {
    root_ = k;
    return InsertResult::Ok;
  }

  // Descend while the new node belongs below (priorities grow downwards), widening the
  // annotations of the nodes passed.
  uint32_t parent = kNone;
  uint32_t v = root_;
  while (v != kNone) {
    if (priority < rest(v).priority) break;
    if (end > end_of(rest(v).max_end)) set_max_end(v, k);
    parent = v;
    bool go_right = compare_keys(start.bytes(), rest(v).interval.start.bytes()) >= 0;
    uint32_t child = go_right ? node(v).right : node(v).left;
    if (child == kNone) {
      rest(k).parent = v;
      go_right ? set_right(v, k) : set_left(v, k);
      return InsertResult::Ok;
    }
    v = child;
  }

  // The new node takes v's place; v's subtree splits under it: starts <= the new start to the
  // left, the rest to the right.
  replace_child(parent, v, k);
  rest(k).parent = parent;
  uint32_t left_hook = k, right_hook = k;  // where the next node of each part hangs
  uint32_t left_last = kNone, right_last = kNone;
  uint32_t cur = v;
  while (cur != kNone) {
    if (compare_keys(rest(cur).interval.start.bytes(), start.bytes()) <= 0) {
      // Goes left: the left child of k, or the right child of the previous left node.
      left_hook == k ? set_left(k, cur) : set_right(left_hook, cur);
      rest(cur).parent = left_hook;
      left_hook = left_last = cur;
      cur = node(cur).right;
    } else {
      right_hook == k ? set_right(k, cur) : set_left(right_hook, cur);
      rest(cur).parent = right_hook;
      right_hook = right_last = cur;
      cur = node(cur).left;
    }
  }
  // Close the open ends of both parts.
  left_hook == k ? set_left(k, kNone) : set_right(left_hook, kNone);
  right_hook == k ? set_right(k, kNone) : set_left(right_hook, kNone);
  if (left_last != kNone) recalculate_up_to(left_last, k);
  if (right_last != kNone) recalculate_up_to(right_last, k);
  recalculate_annotation(k);
  return InsertResult::Ok;
}

void IntervalMap::set_max_end(uint32_t n, uint32_t c) noexcept {
  NodeRest& r = rest(n);
  r.max_end = c;
  // The parent keeps a copy of the new greatest end's window.
  if (r.parent == kNone) return;
  Node& p = node(r.parent);
  uint32_t w = node(c).end_window;
  if (p.left == n) {
    p.left_max_window = w;
  } else if (p.right == n) {
    p.right_max_window = w;
  }
}

void IntervalMap::share_leading_bytes(KeyBytes key) noexcept {
  size_t shared = 0;
  while (shared < skip_ && shared < key.size() && key[shared] == common_[shared]) ++shared;
  if (shared == skip_) return;
  skip_ = shared;
  recompute_windows();
}

void IntervalMap::recompute_windows() noexcept {
  // Own windows first: the children's greatest-end windows are copies of them.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    if (n.left == i + 1) continue;  // free
    const Interval& iv = rest_[i].interval;
    n.start_window = window(iv.start.bytes());
    n.end_window = end_window(iv.end);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    if (n.left == i + 1) continue;
    if (n.left != kNone) n.left_max_window = subtree_max_window(n.left);
    if (n.right != kNone) n.right_max_window = subtree_max_window(n.right);
  }
}

void IntervalMap::recalculate_up_to(uint32_t from, uint32_t dest) {
  uint32_t n = from;
  while (n != dest) {
    QUORVA_CHECK(n != kNone, "should eventually root at `dest`");
    recalculate_annotation(n);
    n = rest(n).parent;
  }
}

void IntervalMap::recalculate_annotation(uint32_t n) noexcept {
  const Node& x = node(n);
  uint32_t best = n;
  if (x.left != kNone && end_greater(rest(x.left).max_end, best)) best = rest(x.left).max_end;
  if (x.right != kNone && end_greater(rest(x.right).max_end, best)) best = rest(x.right).max_end;
  set_max_end(n, best);
}

void IntervalMap::replace_child(uint32_t parent, uint32_t old_child, uint32_t new_child) {
  if (parent == kNone) {
    root_ = new_child;
    return;
  }
  const Node& p = node(parent);
  if (p.left == old_child) {
    set_left(parent, new_child);
  } else if (p.right == old_child) {
    set_right(parent, new_child);
  } else {
    QUORVA_PANIC("interval map: parent does not point to its child");
  }
}

uint32_t IntervalMap::merge(uint32_t a, uint32_t b) {
  if (a == kNone) return b;
  if (b == kNone) return a;
  if (rest(b).priority < rest(a).priority) {
    uint32_t m = merge(a, node(b).left);
    rest(m).parent = b;
    set_left(b, m);
    recalculate_annotation(b);
    return b;
  }
  uint32_t m = merge(node(a).right, b);
  rest(m).parent = a;
  set_right(a, m);
  recalculate_annotation(a);
  return a;
}

void IntervalMap::remove(Subscriber subscriber) {
  auto sub = subscribers_.find(subscriber);
  if (sub == subscribers_.end()) QUORVA_PANIC("removed unknown subscriber");
  uint32_t n = sub->second;
  subscribers_.erase(sub);

  while (n != kNone) {
    uint32_t parent = rest(n).parent;
    uint32_t next = rest(n).next;
    uint32_t m = merge(node(n).left, node(n).right);
    if (m != kNone) rest(m).parent = parent;
    replace_child(parent, n, m);
    // Ancestors that named the removed node as their greatest end look again.
    for (uint32_t a = parent; a != kNone; a = rest(a).parent) {
      if (rest(a).max_end == n) recalculate_annotation(a);
    }
    NodeRest& freed = rest(n);
    freed.interval = Interval::empty();  // releases the key bytes
    freed.parent = kNone;
    freed.max_end = kNone;
    freed.next = free_head_;
    nodes_[n - 1] = Node();
    nodes_[n - 1].left = n;  // marks the slot free
    free_head_ = n;
    --live_nodes_;
    n = next;
  }
}

std::optional<std::string> IntervalMap::invariant_violation() const {
  auto start_of = [&](uint32_t v) { return rest(v).interval.start.bytes(); };
  std::vector<bool> seen(nodes_.size() + 1, false);
  size_t reached = 0;
  std::vector<uint32_t> stack;
  if (root_ != kNone) {
    if (rest(root_).parent != kNone) return "root has a parent";
    stack.push_back(root_);
  }
  while (!stack.empty()) {
    uint32_t v = stack.back();
    stack.pop_back();
    if (seen[v]) return fmt::format("node {} reached twice", v);
    seen[v] = true;
    ++reached;
    const Node& n = node(v);
    uint32_t best = v;
    for (uint32_t c : {n.left, n.right}) {
      if (c == kNone) continue;
      if (rest(c).parent != v) return fmt::format("node {} has the wrong parent", c);
      if (rest(c).priority < rest(v).priority) return fmt::format("node {} outranks its parent", c);
      if (end_greater(rest(c).max_end, best)) best = rest(c).max_end;
      stack.push_back(c);
    }
    if (n.left != kNone && compare_keys(start_of(n.left), start_of(v)) > 0) {
      return fmt::format("left child of {} starts after it", v);
    }
    if (n.right != kNone && compare_keys(start_of(n.right), start_of(v)) < 0) {
      return fmt::format("right child of {} starts before it", v);
    }
    uint32_t max_end = rest(v).max_end;
    if (n.start_window != window(start_of(v)) || n.end_window != end_window(end_of(v)) ||
        (n.left != kNone && n.left_max_window != subtree_max_window(n.left)) ||
        (n.right != kNone && n.right_max_window != subtree_max_window(n.right))) {
      return fmt::format("cached key windows of {} are stale", v);
    }
    // The annotation may name any node of greatest end (ties), not only the recomputed one.
    if (end_greater(best, max_end) || end_greater(max_end, best)) {
      return fmt::format("max_end of {} is wrong", v);
    }
  }
  // The whole in-order sequence must be sorted, not only parent/child pairs.
  std::vector<uint32_t> order;
  {
    std::vector<uint32_t> path;
    uint32_t cur = root_;
    while (cur != kNone || !path.empty()) {
      while (cur != kNone) {
        path.push_back(cur);
        cur = node(cur).left;
      }
      cur = path.back();
      path.pop_back();
      order.push_back(cur);
      cur = node(cur).right;
    }
  }
  for (size_t i = 1; i < order.size(); ++i) {
    if (compare_keys(start_of(order[i - 1]), start_of(order[i])) > 0) {
      return "in-order starts are not sorted";
    }
  }
  if (reached != live_nodes_)
    return fmt::format("{} nodes in the tree, {} live", reached, live_nodes_);
  size_t listed = 0;
  for (const auto& [s, head] : subscribers_) {
    for (uint32_t n = head; n != kNone; n = rest(n).next) {
      if (node(n).subscriber != s) return fmt::format("node {} listed under subscriber {}", n, s);
      if (++listed > live_nodes_) return "subscriber lists cycle";
    }
  }
  if (listed != live_nodes_) return fmt::format("{} nodes listed, {} live", listed, live_nodes_);
  return std::nullopt;
}

}  // namespace quorva::interval_map
