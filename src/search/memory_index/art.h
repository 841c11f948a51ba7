#pragma once
// Art: an adaptive radix tree from byte-string keys to values, whose nodes live in a persistent
// slab and point to each other by 32-bit slot index. Copying a tree takes constant time: the copy
// shares every node (and every node body) with the original until one side writes, and a write
// copies only the slab storage on the path to the slots it touches and the bodies it changes.
// So a copy handed to another thread never sees the owner's later writes.
//
// A key is spelled by the path to its node: each node's `prefix`, with the edge byte to the next
// node in between (a child's prefix does not repeat its edge byte). Any node may hold a value, so
// a key may be a prefix of another. Node kinds grow and shrink with their child count:
//   leaf (no children) -> Node4 -> Node16 -> Node48 -> Node256, and back at 0, 4, 16 and 48.
// Node4 and Node16 keep children in the first free slot (insertion order), Node48 and Node256 by
// byte. After every public operation each leaf holds a value and each node without a value has
// at least two children. Growth, shrinking, splits and collapses keep a node in its slot, so a
// parent's child ids never change for them.
//
// One writer at a time; any number of readers on copies. A broken internal invariant stops the
// process with its message; a missing key is no failure.
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/panic.h"
#include "persistent_slab/slab.h"
#include "search/memory_index/cow_box.h"

namespace quorva::search {

enum class ArtNodeKind : uint8_t { kLeaf = 0, kNode4 = 1, kNode16 = 2, kNode48 = 3, kNode256 = 4 };

struct ArtNode4Body {
  std::array<uint8_t, 4> keys{};
  std::array<uint32_t, 4> children{};
  uint8_t used = 0;  // bit i: slot i holds a child
};
struct ArtNode16Body {
  std::array<uint8_t, 16> keys{};
  std::array<uint32_t, 16> children{};
  uint16_t used = 0;
};
struct ArtNode48Body {
  static constexpr uint8_t kNone = 0xFF;
  ArtNode48Body() { index.fill(kNone); }
  std::array<uint8_t, 256> index;  // byte -> child slot (0 to 47) or kNone
  std::array<uint32_t, 48> children{};
  uint64_t used = 0;
};
struct ArtNode256Body {
  std::array<uint32_t, 256> children{};
  std::bitset<256> present;
};

template <class V>
struct ArtNode {
  using Body = std::variant<std::monostate, CowBox<ArtNode4Body>, CowBox<ArtNode16Body>,
                            CowBox<ArtNode48Body>, CowBox<ArtNode256Body>>;

  std::optional<V> value;
  std::string prefix;
  uint16_t num_children = 0;
  Body body;

  static ArtNode leaf(std::optional<V> v, std::string_view prefix) {
    ArtNode n;
    n.value = std::move(v);
    n.prefix = std::string(prefix);
    return n;
  }
  static ArtNode node4(std::string_view prefix) {
    ArtNode n;
    n.prefix = std::string(prefix);
    n.body.template emplace<1>();
    return n;
  }

  ArtNodeKind kind() const { return static_cast<ArtNodeKind>(body.index()); }
  bool is_leaf() const { return body.index() == 0; }
  uint16_t capacity() const {
    static constexpr uint16_t kCapacity[] = {0, 4, 16, 48, 256};
    return kCapacity[body.index()];
  }
  bool is_full() const { return num_children == capacity(); }
  // The child count at which a removal shrinks this node.
  uint16_t shrink_threshold() const {
    static constexpr uint16_t kThreshold[] = {0, 0, 4, 16, 48};
    return kThreshold[body.index()];
  }

  // The slot of the child for `b`.
  std::optional<size_t> index(uint8_t b) const {
    switch (kind()) {
      case ArtNodeKind::kLeaf:
        return std::nullopt;
      case ArtNodeKind::kNode4:
        return find_slot(std::get<1>(body).get(), b);
      case ArtNodeKind::kNode16:
        return find_slot(std::get<2>(body).get(), b);
      case ArtNodeKind::kNode48: {
        uint8_t slot = std::get<3>(body)->index[b];
        if (slot == ArtNode48Body::kNone) return std::nullopt;
        return slot;
      }
      case ArtNodeKind::kNode256:
        if (!std::get<4>(body)->present[b]) return std::nullopt;
        return b;
    }
    return std::nullopt;
  }

  std::optional<uint32_t> find_child(uint8_t b) const {
    std::optional<size_t> slot = index(b);
    if (!slot) return std::nullopt;
    switch (kind()) {
      case ArtNodeKind::kNode4:
        return std::get<1>(body)->children[*slot];
      case ArtNodeKind::kNode16:
        return std::get<2>(body)->children[*slot];
      case ArtNodeKind::kNode48:
        return std::get<3>(body)->children[*slot];
      case ArtNodeKind::kNode256:
        return std::get<4>(body)->children[*slot];
      case ArtNodeKind::kLeaf:
        break;
    }
    return std::nullopt;
  }

  // Adds the child for `b`; a full node is left as it is (callers grow it first).
  void add_child(uint8_t b, uint32_t child) {
    if (is_full()) {
      if (is_leaf()) QUORVA_PANIC("cannot add child to leaf. Must grow first!");
      return;
    }
    switch (kind()) {
      case ArtNodeKind::kNode4:
        add_slot(std::get<1>(body).mut(), b, child);
        break;
      case ArtNodeKind::kNode16:
        add_slot(std::get<2>(body).mut(), b, child);
        break;
      case ArtNodeKind::kNode48: {
        ArtNode48Body& n = std::get<3>(body).mut();
        const auto slot = static_cast<uint8_t>(std::countr_one(n.used));
        n.children[slot] = child;
        n.used |= uint64_t{1} << slot;
        n.index[b] = slot;
        break;
      }
      case ArtNodeKind::kNode256: {
        ArtNode256Body& n = std::get<4>(body).mut();
        n.children[b] = child;
        n.present.set(b);
        break;
      }
      case ArtNodeKind::kLeaf:
        break;
    }
    ++num_children;
  }

  // Removes the edge for `b`, which must exist.
  void remove_child(uint8_t b) {
    if (is_leaf()) QUORVA_PANIC("cannot remove child from leaf");
    std::optional<size_t> slot = index(b);
    QUORVA_CHECK(slot.has_value(), "child missing from node");
    switch (kind()) {
      case ArtNodeKind::kNode4:
        std::get<1>(body).mut().used &= static_cast<uint8_t>(~(1u << *slot));
        break;
      case ArtNodeKind::kNode16:
        std::get<2>(body).mut().used &= static_cast<uint16_t>(~(1u << *slot));
        break;
      case ArtNodeKind::kNode48: {
        ArtNode48Body& n = std::get<3>(body).mut();
        n.used &= ~(uint64_t{1} << *slot);
        n.index[b] = ArtNode48Body::kNone;
        break;
      }
      case ArtNodeKind::kNode256:
        std::get<4>(body).mut().present.reset(b);
        break;
      case ArtNodeKind::kLeaf:
        break;
    }
    --num_children;
  }

  // (edge byte, child) of a Node4 with exactly one child and no value.
  std::optional<std::pair<uint8_t, uint32_t>> get_child_if_alone() const {
    if (kind() != ArtNodeKind::kNode4 || num_children != 1 || value.has_value())
      return std::nullopt;
    std::optional<std::pair<uint8_t, uint32_t>> alone;
    iter_children([&](uint8_t b, uint32_t c) { alone = {b, c}; });
    return alone;
  }

  // Calls f(edge byte, child id): Node4 and Node16 in slot order, Node48 and Node256 by byte.
  template <class F>
  void iter_children(F&& f) const {
    switch (kind()) {
      case ArtNodeKind::kLeaf:
        return;
      case ArtNodeKind::kNode4:
        return iter_slots(std::get<1>(body).get(), f);
      case ArtNodeKind::kNode16:
        return iter_slots(std::get<2>(body).get(), f);
      case ArtNodeKind::kNode48: {
        const ArtNode48Body& n = std::get<3>(body).get();
        for (unsigned b = 0; b < 256; ++b) {
          const uint8_t slot = n.index[b];
          if (slot == ArtNode48Body::kNone) continue;
          if (!(n.used >> slot & 1)) QUORVA_PANIC("child missing from Node48");
          f(static_cast<uint8_t>(b), n.children[slot]);
        }
        return;
      }
      case ArtNodeKind::kNode256: {
        const ArtNode256Body& n = std::get<4>(body).get();
        for (unsigned b = 0; b < 256; ++b) {
          if (n.present[b]) f(static_cast<uint8_t>(b), n.children[b]);
        }
        return;
      }
    }
  }

  // The next larger kind, children kept.
  void grow() {
    std::vector<std::pair<uint8_t, uint32_t>> children = child_list();
    switch (kind()) {
      case ArtNodeKind::kLeaf:
        body.template emplace<1>();
        break;
      case ArtNodeKind::kNode4:
        body.template emplace<2>();
        break;
      case ArtNodeKind::kNode16:
        body.template emplace<3>();
        break;
      case ArtNodeKind::kNode48:
        body.template emplace<4>();
        break;
      case ArtNodeKind::kNode256:
        QUORVA_PANIC("Cannot grow Node256");
    }
    refill(children);
  }

  // The next smaller kind; the child count must be this kind's shrink threshold.
  void shrink() {
    if (is_leaf()) QUORVA_PANIC("Should never try to shrink a leaf node");
    QUORVA_CHECK(num_children == shrink_threshold(),
                 "assertion failed: `(left == right)`: shrinking a node above its threshold");
    std::vector<std::pair<uint8_t, uint32_t>> children = child_list();
    switch (kind()) {
      case ArtNodeKind::kNode4:
        body.template emplace<0>();
        break;
      case ArtNodeKind::kNode16:
        body.template emplace<1>();
        break;
      case ArtNodeKind::kNode48:
        body.template emplace<2>();
        break;
      case ArtNodeKind::kNode256:
        body.template emplace<3>();
        break;
      case ArtNodeKind::kLeaf:
        break;
    }
    refill(children);
  }

 private:
  template <class B>
  static std::optional<size_t> find_slot(const B& n, uint8_t b) {
    for (size_t i = 0; i < n.keys.size(); ++i) {
      if ((n.used >> i & 1) && n.keys[i] == b) return i;
    }
    return std::nullopt;
  }
  template <class B>
  static void add_slot(B& n, uint8_t b, uint32_t child) {
    const auto slot = static_cast<size_t>(std::countr_one(static_cast<unsigned>(n.used)));
    n.keys[slot] = b;
    n.children[slot] = child;
    n.used = static_cast<decltype(n.used)>(n.used | (1u << slot));
  }
  template <class B, class F>
  static void iter_slots(const B& n, F& f) {
    for (size_t i = 0; i < n.keys.size(); ++i) {
      if (n.used >> i & 1) f(n.keys[i], n.children[i]);
    }
  }
  std::vector<std::pair<uint8_t, uint32_t>> child_list() const {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    out.reserve(num_children);
    iter_children([&](uint8_t b, uint32_t c) { out.emplace_back(b, c); });
    return out;
  }
  // Puts `children` into a fresh body in order (slots 0, 1, ... or by byte).
  void refill(const std::vector<std::pair<uint8_t, uint32_t>>& children) {
    num_children = 0;
    for (auto [b, c] : children) add_child(b, c);
  }
};

// One result of a fuzzy intersection.
template <class V>
struct ArtMatch {
  const V* value;
  uint8_t distance;
  std::string key;
};

template <class V>
class Art;

// The keys of a tree that an automaton accepts, pulled one at a time (`next`), depth first, a
// node's key before those below it. The automaton needs `initial_state()`, `transition(state,
// byte)` (0 is the dead state) and `distance(state)` (with `exact` and `value`). The tree must
// not change while the sequence is in use.
template <class V, class Automaton>
class ArtIntersection {
 public:
  std::optional<ArtMatch<V>> next() {
    while (!stack_.empty()) {
      Entry e = stack_.back();
      stack_.pop_back();
      const ArtNode<V>& m = tree_->node(e.node);
      if (e.is_return) {
        const size_t drop = m.prefix.size() - e.skip + (e.edge >= 0 ? 1 : 0);
        QUORVA_CHECK(path_.size() >= drop, "assertion failed: path.len() >= prefix.len()");
        path_.resize(path_.size() - drop);
        continue;
      }
      uint32_t state = e.state;
      for (size_t i = e.skip; i < m.prefix.size() && state != 0; ++i) {
        state = automaton_.transition(state, static_cast<uint8_t>(m.prefix[i]));
      }
      if (state == 0) continue;
      if (e.edge >= 0) path_.push_back(static_cast<char>(e.edge));
      path_.append(m.prefix, e.skip);
      stack_.push_back(Entry{e.node, state, e.edge, true, e.skip});
      m.iter_children([&](uint8_t b, uint32_t child) {
        const uint32_t next_state = automaton_.transition(state, b);
        if (next_state != 0) stack_.push_back(Entry{child, next_state, b, false, 0});
      });
      if (m.value.has_value()) {
        auto d = automaton_.distance(state);
        if (d.exact) return ArtMatch<V>{&*m.value, d.value, path_};
      }
    }
    return std::nullopt;
  }

 private:
  friend class Art<V>;
  struct Entry {
    uint32_t node;
    uint32_t state;
    int16_t edge;  // -1: the start node, entered without an edge
    bool is_return;
    uint32_t skip;
  };
  ArtIntersection(const Art<V>* tree, Automaton automaton)
      : tree_(tree), automaton_(std::move(automaton)) {}

  const Art<V>* tree_;
  Automaton automaton_;
  std::vector<Entry> stack_;
  std::string path_;
};

template <class V>
class Art {
 public:
  Art() = default;

  bool empty() const { return !root_.has_value(); }
  std::optional<uint32_t> root() const { return root_; }
  // The number of nodes (slab slots in use).
  uint64_t num_nodes() const { return nodes_.len(); }

  const ArtNode<V>& node(uint32_t id) const {
    const ArtNode<V>* n = nodes_.get(id);
    if (n == nullptr) QUORVA_PANIC("ARTNode not found; SlabKey invalid");
    return *n;
  }

  const V* get(std::string_view key) const {
    std::optional<uint32_t> id = find(key);
    if (!id) return nullptr;
    const ArtNode<V>& n = node(*id);
    return n.value ? &*n.value : nullptr;
  }

  V* get_mut(std::string_view key) {
    std::optional<uint32_t> id = find(key);
    if (!id) return nullptr;
    if (!node(*id).value) return nullptr;
    return &*node_mut(*id).value;
  }

  // Calls visitor(node id, depth at which the node's prefix starts) for every node entered on the
  // way down `key`. True when the key ends exactly at the end of a node's prefix.
  template <class F>
  bool seek(std::string_view key, F&& visitor) const {
    if (!root_) return false;
    uint32_t id = *root_;
    size_t depth = 0;
    while (true) {
      visitor(id, depth);
      const ArtNode<V>& n = node(id);
      std::string_view rest = key.substr(depth);
      if (rest.size() < n.prefix.size() || rest.substr(0, n.prefix.size()) != n.prefix)
        return false;
      depth += n.prefix.size();
      if (depth == key.size()) return true;
      std::optional<uint32_t> child = n.find_child(static_cast<uint8_t>(key[depth]));
      if (!child) return false;
      id = *child;
      ++depth;
    }
  }

  // Stores `value` under `key`; the key's former value, if any.
  std::optional<V> insert(std::string_view key, V value) {
    if (!root_) {
      root_ = nodes_.alloc(ArtNode<V>::leaf(std::move(value), key));
      return std::nullopt;
    }
    uint32_t id = *root_;
    size_t depth = 0;
    while (true) {
      ArtNode<V>& n = node_mut(id);
      std::string_view rest = key.substr(depth);
      const size_t z = common_prefix(n.prefix, rest);
      if (z == n.prefix.size()) {
        depth += z;
        if (depth == key.size()) {
          std::optional<V> old = std::move(n.value);
          n.value = std::move(value);
          return old;
        }
        const auto b = static_cast<uint8_t>(key[depth]);
        if (std::optional<uint32_t> child = n.find_child(b)) {
          id = *child;
          ++depth;
          continue;
        }
        if (n.is_full()) n.grow();
        const uint32_t leaf =
            nodes_.alloc(ArtNode<V>::leaf(std::move(value), key.substr(depth + 1)));
        node_mut(id).add_child(b, leaf);
        return std::nullopt;
      }
      // The key leaves (or ends inside) this node's prefix: a Node4 with the common part takes the
      // node's slot, and the node moves to a new slot below it.
      const auto c = static_cast<uint8_t>(n.prefix[z]);
      ArtNode<V> moved = std::move(n);
      n = ArtNode<V>::node4(std::string_view(moved.prefix).substr(0, z));
      moved.prefix.erase(0, z + 1);
      const uint32_t moved_id = nodes_.alloc(std::move(moved));
      if (depth + z == key.size()) {
        ArtNode<V>& split = node_mut(id);
        split.value = std::move(value);
        split.add_child(c, moved_id);
      } else {
        const auto d = static_cast<uint8_t>(key[depth + z]);
        const uint32_t leaf =
            nodes_.alloc(ArtNode<V>::leaf(std::move(value), key.substr(depth + z + 1)));
        ArtNode<V>& split = node_mut(id);
        split.add_child(d, leaf);
        split.add_child(c, moved_id);
      }
      return std::nullopt;
    }
  }

  // Removes `key`; its value, if it had one.
  std::optional<V> remove(std::string_view key) {
    if (!root_) return std::nullopt;
    std::optional<std::pair<uint32_t, uint8_t>> parent;
    uint32_t id = *root_;
    size_t depth = 0;
    while (true) {
      const ArtNode<V>& n = node(id);
      std::string_view rest = key.substr(depth);
      if (rest.size() < n.prefix.size() || rest.substr(0, n.prefix.size()) != n.prefix) {
        return std::nullopt;
      }
      depth += n.prefix.size();
      if (depth == key.size()) break;
      const auto b = static_cast<uint8_t>(key[depth]);
      std::optional<uint32_t> child = n.find_child(b);
      if (!child) return std::nullopt;
      parent = {id, b};
      id = *child;
      ++depth;
    }
    if (!node(id).value) return std::nullopt;
    ArtNode<V>& n = node_mut(id);
    std::optional<V> out = std::move(n.value);
    n.value.reset();
    if (!n.is_leaf()) {
      if (auto alone = n.get_child_if_alone())
        collapse_node_into_child(id, alone->first, alone->second);
      return out;
    }
    nodes_.free(id);
    if (!parent) {
      root_.reset();
      return out;
    }
    ArtNode<V>& p = get_validated_maybe_node_mut(parent->first);
    p.remove_child(parent->second);
    if (p.num_children == p.shrink_threshold()) {
      p.shrink();
    } else if (auto alone = p.get_child_if_alone()) {
      collapse_node_into_child(parent->first, alone->first, alone->second);
    }
    return out;
  }

  // The keys that begin with `key_prefix` (all keys without one) and whose remaining bytes the
  // automaton accepts, with the accepting distance and the whole key.
  template <class Automaton>
  ArtIntersection<V, Automaton> intersect(Automaton automaton,
                                          std::optional<std::string_view> key_prefix) const {
    ArtIntersection<V, Automaton> out(this, std::move(automaton));
    const uint32_t initial = out.automaton_.initial_state();
    if (initial == 0 || !root_) return out;
    if (!key_prefix) {
      out.stack_.push_back({*root_, initial, -1, false, 0});
      return out;
    }
    uint32_t last = 0;
    size_t last_depth = 0;
    seek(*key_prefix, [&](uint32_t id, size_t depth) {
      last = id;
      last_depth = depth;
    });
    std::string_view remaining = key_prefix->substr(last_depth);
    const std::string& prefix = node(last).prefix;
    if (remaining.size() > prefix.size() || prefix.compare(0, remaining.size(), remaining) != 0) {
      return out;
    }
    out.path_ = std::string(*key_prefix);
    out.stack_.push_back({last, initial, -1, false, static_cast<uint32_t>(remaining.size())});
    return out;
  }

  // Calls f(key, value) for every key, depth first (a key before the keys it is a prefix of).
  template <class F>
  void for_each(F&& f) const {
    if (!root_) return;
    std::string path;
    visit(*root_, path, f);
  }

 private:
  static size_t common_prefix(std::string_view a, std::string_view b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  }

  std::optional<uint32_t> find(std::string_view key) const {
    std::optional<uint32_t> found;
    if (seek(key, [&](uint32_t id, size_t) { found = id; })) return found;
    return std::nullopt;
  }

  ArtNode<V>& node_mut(uint32_t id) {
    ArtNode<V>* n = nodes_.get_mut(id);
    if (n == nullptr) QUORVA_PANIC("ARTNode not found; SlabKey invalid");
    return *n;
  }
  ArtNode<V>& get_validated_maybe_node_mut(uint32_t id) {
    ArtNode<V>* n = nodes_.get_mut(id);
    if (n == nullptr) QUORVA_PANIC("Invariant broken: parent node deoesn't exist");
    return *n;
  }

  // Merges node `n_id` into its only child `c_id` (edge byte `b`): the child takes the node's
  // slot with the joined prefix, so the grandparent's edge stays valid.
  void collapse_node_into_child(uint32_t n_id, uint8_t b, uint32_t c_id) {
    if (nodes_.get(c_id) == nullptr) QUORVA_PANIC("Tried to free uninitialized ARTNode");
    ArtNode<V> child = nodes_.free(c_id);
    ArtNode<V>& n = node_mut(n_id);
    std::string joined = std::move(n.prefix);
    joined.push_back(static_cast<char>(b));
    joined += child.prefix;
    child.prefix = std::move(joined);
    n = std::move(child);
  }

  template <class F>
  void visit(uint32_t id, std::string& path, F& f) const {
    const ArtNode<V>& n = node(id);
    const size_t mark = path.size();
    path += n.prefix;
    if (n.value) f(std::string_view(path), *n.value);
    n.iter_children([&](uint8_t b, uint32_t child) {
      path.push_back(static_cast<char>(b));
      visit(child, path, f);
      path.pop_back();
    });
    path.resize(mark);
  }

  template <class, class>
  friend class ArtIntersection;

  persistent_slab::Slab<ArtNode<V>> nodes_;
  std::optional<uint32_t> root_;
};

}  // namespace quorva::search
