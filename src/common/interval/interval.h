#pragma once
// Key intervals: the ranges of encoded index keys that every index read covers.
//
// Keys are plain bytes compared bytewise: unsigned bytes, lexicographic, a proper prefix before
// every longer key that starts with it; the empty key is the smallest key. Encoded index keys
// (common/index) are such bytes, so an interval over them is an interval in index order.
//
// - `BinaryKey`: a key as bytes.
// - `StartIncluded`: the inclusive lower bound of an interval.
// - `End`: the exclusive upper bound: `Excluded` of a key, or `Unbounded` (above every key).
// - `Interval`: the half-open range [start, end); it owns its bytes.
// - `IntervalRef`: the same range over borrowed bytes (an absent end is unbounded).
// - `Order` and `CursorPosition`: the direction of a paginated read and where it stopped; the
//   interval split of a page takes them, so they live here with the intervals.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorva::common::interval {

// Borrowed key bytes.
using KeyBytes = std::span<const uint8_t>;

// The bytewise order of keys (unsigned, lexicographic, a proper prefix first).
std::strong_ordering compare_keys(KeyBytes a, KeyBytes b) noexcept;

// Debug text of key bytes: the byte values as a list, e.g. "[1, 2, 255]".
std::string key_debug(KeyBytes bytes);

class BinaryKey {
 public:
  BinaryKey() = default;
  explicit BinaryKey(std::vector<uint8_t> key) noexcept : key(std::move(key)) {}
  static BinaryKey from_bytes(KeyBytes bytes) { return BinaryKey({bytes.begin(), bytes.end()}); }

  // The smallest key greater than every key that has this key as a prefix: the rightmost byte
  // below 0xFF plus one, with every byte after it dropped. None for the empty key and for a key
  // of 0xFF bytes only (no such key exists: the range above them is unbounded).
  std::optional<BinaryKey> increment() const;

  KeyBytes bytes() const noexcept { return key; }
  bool empty() const noexcept { return key.empty(); }
  size_t size() const noexcept { return key.size(); }
  // Allocated bytes (the buffer's capacity).
  uint64_t heap_size() const noexcept { return key.capacity(); }

  friend std::strong_ordering operator<=>(const BinaryKey& a, const BinaryKey& b) noexcept {
    return compare_keys(a.key, b.key);
  }
  friend bool operator==(const BinaryKey& a, const BinaryKey& b) noexcept { return a.key == b.key; }
  friend std::ostream& operator<<(std::ostream& os, const BinaryKey& k);

  std::vector<uint8_t> key;
};

// The inclusive lower bound of an interval, ordered by its key.
class StartIncluded {
 public:
  StartIncluded() = default;
  explicit StartIncluded(BinaryKey key) noexcept : key(std::move(key)) {}

  KeyBytes bytes() const noexcept { return key.bytes(); }
  uint64_t heap_size() const noexcept { return key.heap_size(); }

  friend std::strong_ordering operator<=>(const StartIncluded&, const StartIncluded&) = default;
  friend bool operator==(const StartIncluded&, const StartIncluded&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StartIncluded& s);

  BinaryKey key;
};

// The exclusive upper bound of an interval: keys strictly below an `Excluded` key, or no bound
// at all (`Unbounded`, above every `Excluded` bound).
class End {
 public:
  static End excluded(BinaryKey key) noexcept { return End(std::move(key)); }
  static End unbounded() noexcept { return End(); }
  // `Excluded` of the prefix's increment, or `Unbounded` where there is none: the bound just
  // above every key that starts with `prefix`.
  static End after_prefix(const BinaryKey& prefix);

  bool is_unbounded() const noexcept { return !key_.has_value(); }
  // The excluded key; null when unbounded.
  const BinaryKey* excluded_key() const noexcept { return key_ ? &*key_ : nullptr; }
  // The excluded key's bytes; none when unbounded.
  std::optional<KeyBytes> bytes() const noexcept {
    return key_ ? std::optional<KeyBytes>(key_->bytes()) : std::nullopt;
  }
  // Whether `key` lies below this bound.
  bool is_above(KeyBytes key) const noexcept { return !key_ || compare_keys(key, key_->key) < 0; }
  uint64_t heap_size() const noexcept { return key_ ? key_->heap_size() : 0; }

  friend std::strong_ordering operator<=>(const End& a, const End& b) noexcept;
  friend bool operator==(const End& a, const End& b) noexcept { return a.key_ == b.key_; }
  friend std::ostream& operator<<(std::ostream& os, const End& e);

 private:
  End() = default;
  explicit End(BinaryKey key) noexcept : key_(std::move(key)) {}
  std::optional<BinaryKey> key_;
};

// The order of an index bound against a key: an absent end bound (unbounded) is above every key.
std::strong_ordering compare_end_bounds(std::optional<KeyBytes> a,
                                        std::optional<KeyBytes> b) noexcept;

enum class Order { Asc, Desc };
std::ostream& operator<<(std::ostream& os, Order order);  // "Asc", "Desc"

// Where a paginated read stopped: `After` a key (everything up to and including the key, in the
// read's order, has been read) or `End` (the whole range has been read). The key is the encoded
// index key's bytes.
class CursorPosition {
 public:
  static CursorPosition after(BinaryKey key) noexcept { return CursorPosition(std::move(key)); }
  static CursorPosition end() noexcept { return CursorPosition(); }

  bool is_end() const noexcept { return !key_.has_value(); }
  // The key of `After`; null for `End`.
  const BinaryKey* after_key() const noexcept { return key_ ? &*key_ : nullptr; }

  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
  // "After([...])" or "End".
  friend std::ostream& operator<<(std::ostream& os, const CursorPosition& p);

 private:
  CursorPosition() = default;
  explicit CursorPosition(BinaryKey key) noexcept : key_(std::move(key)) {}
  std::optional<BinaryKey> key_;
};

class Interval;

// An interval over borrowed bytes; `end` absent means unbounded. Valid while the bytes live.
struct IntervalRef {
  KeyBytes start;
  std::optional<KeyBytes> end;

  bool is_empty() const noexcept { return end && compare_keys(start, *end) >= 0; }
  bool contains(KeyBytes key) const noexcept {
    return compare_keys(start, key) <= 0 && (!end || compare_keys(key, *end) < 0);
  }
  Interval to_owned() const;

  // Equal bounds byte for byte.
  friend bool operator==(const IntervalRef& a, const IntervalRef& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const IntervalRef& r);
};

// The half-open key range [start, end). It contains k exactly when start <= k and k < end
// (every k >= start when the end is unbounded).
class Interval {
 public:
  Interval(StartIncluded start, End end) noexcept : start(std::move(start)), end(std::move(end)) {}

  // The interval of every key: [empty key, unbounded).
  static Interval all() noexcept { return Interval(StartIncluded(), End::unbounded()); }
  // An interval with nothing in it: [empty key, empty key).
  static Interval empty() noexcept { return Interval(StartIncluded(), End::excluded(BinaryKey())); }
  // Every key that starts with `prefix`, and nothing else.
  static Interval prefix(BinaryKey prefix);
  // Exactly `key`: [key, key followed by 0x00).
  static Interval singleton(BinaryKey key);

  bool is_singleton() const noexcept;
  bool is_empty() const noexcept;
  bool contains(KeyBytes key) const noexcept;
  // `End` is in every interval (the empty one included); `After` k when k is.
  bool contains_cursor(const CursorPosition& position) const noexcept;

  // Cuts the interval at a page's cursor into (the part already read, the part not yet read).
  // `End`: (the whole interval, the empty interval); `After` k: `split_after`.
  std::pair<Interval, Interval> split(const CursorPosition& position, Order order) const;
  // `Desc`: ([k, end), [start, k)), k itself read. `Asc`: with s the increment of k,
  // ([start, s), [s, end)), or (the whole interval, the empty interval) when s is none or not
  // below the end. Callers pass a k inside the interval; for one outside it both parts are
  // cut back to the interval (so neither ever covers a key the interval does not).
  std::pair<Interval, Interval> split_after(KeyBytes key, Order order) const;

  IntervalRef as_ref() const noexcept { return IntervalRef{start.bytes(), end.bytes()}; }
  uint64_t heap_size() const noexcept { return start.heap_size() + end.heap_size(); }

  friend bool operator==(const Interval&, const Interval&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Interval& i);

  StartIncluded start;
  End end;
};

}  // namespace quorva::common::interval
