#include "common/interval/interval.h"

#include <algorithm>
#include <cstring>

namespace quorva::common::interval {

std::strong_ordering compare_keys(KeyBytes a, KeyBytes b) noexcept {
  size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);  // memcmp compares as unsigned char
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

std::string key_debug(KeyBytes bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::optional<BinaryKey> BinaryKey::increment() const {
  // The rightmost byte below 0xFF; keys made only of 0xFF bytes have no upper neighbour.
  size_t i = key.size();
  while (i > 0 && key[i - 1] == 0xFF) --i;
  if (i == 0) return std::nullopt;
  std::vector<uint8_t> next(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(i));
  ++next.back();
  return BinaryKey(std::move(next));
}

std::ostream& operator<<(std::ostream& os, const BinaryKey& k) { return os << key_debug(k.key); }

std::ostream& operator<<(std::ostream& os, const StartIncluded& s) {
  return os << "StartIncluded(" << s.key << ')';
}

End End::after_prefix(const BinaryKey& prefix) {
  auto next = prefix.increment();
  return next ? End::excluded(std::move(*next)) : End::unbounded();
}

std::strong_ordering operator<=>(const End& a, const End& b) noexcept {
  return compare_end_bounds(a.bytes(), b.bytes());
}

std::ostream& operator<<(std::ostream& os, const End& e) {
  if (e.is_unbounded()) return os << "Unbounded";
  return os << "Excluded(" << *e.excluded_key() << ')';
}

std::strong_ordering compare_end_bounds(std::optional<KeyBytes> a,
                                        std::optional<KeyBytes> b) noexcept {
  if (!a) return b ? std::strong_ordering::greater : std::strong_ordering::equal;
  if (!b) return std::strong_ordering::less;
  return compare_keys(*a, *b);
}

std::ostream& operator<<(std::ostream& os, Order order) {
  return os << (order == Order::Asc ? "Asc" : "Desc");
}

std::ostream& operator<<(std::ostream& os, const CursorPosition& p) {
  if (p.is_end()) return os << "End";
  return os << "After(" << *p.after_key() << ')';
}

Interval IntervalRef::to_owned() const {
  return Interval(StartIncluded(BinaryKey::from_bytes(start)),
                  end ? End::excluded(BinaryKey::from_bytes(*end)) : End::unbounded());
}

bool operator==(const IntervalRef& a, const IntervalRef& b) noexcept {
  return compare_keys(a.start, b.start) == 0 && compare_end_bounds(a.end, b.end) == 0;
}

std::ostream& operator<<(std::ostream& os, const IntervalRef& r) {
  os << '[' << key_debug(r.start) << ", ";
  if (r.end) return os << key_debug(*r.end) << ')';
  return os << "Unbounded)";
}

Interval Interval::prefix(BinaryKey prefix) {
  End end = End::after_prefix(prefix);
  return Interval(StartIncluded(std::move(prefix)), std::move(end));
}

Interval Interval::singleton(BinaryKey key) {
  std::vector<uint8_t> after;
  after.reserve(key.size() + 1);
  after.assign(key.key.begin(), key.key.end());
  after.push_back(0x00);
  return Interval(StartIncluded(std::move(key)), End::excluded(BinaryKey(std::move(after))));
}

bool Interval::is_singleton() const noexcept {
  const BinaryKey* e = end.excluded_key();
  if (e == nullptr) return false;
  const auto& s = start.key.key;
  return e->size() == s.size() + 1 && std::equal(s.begin(), s.end(), e->key.begin()) &&
         e->key.back() == 0x00;
}

bool Interval::is_empty() const noexcept {
  const BinaryKey* e = end.excluded_key();
  return e != nullptr && compare_keys(start.bytes(), e->bytes()) >= 0;
}

bool Interval::contains(KeyBytes key) const noexcept { return as_ref().contains(key); }

bool Interval::contains_cursor(const CursorPosition& position) const noexcept {
  const BinaryKey* k = position.after_key();
  return k == nullptr || contains(k->bytes());
}

std::pair<Interval, Interval> Interval::split(const CursorPosition& position, Order order) const {
  const BinaryKey* k = position.after_key();
  if (k == nullptr) return {*this, Interval::empty()};
  return split_after(k->bytes(), order);
}

namespace {

std::pair<Interval, Interval> split_unclamped(const Interval& whole, KeyBytes key, Order order) {
  BinaryKey k = BinaryKey::from_bytes(key);
  if (order == Order::Desc) {
    // Read from the top down to k inclusive: [k, end) is done, [start, k) is left.
    Interval read(StartIncluded(k), whole.end);
    Interval unread(whole.start, End::excluded(std::move(k)));
    return {std::move(read), std::move(unread)};
  }
  // Ascending: everything below k's increment is read. Encoded index keys end themselves, so no
  // stored key extends k and nothing between k and its increment is left unread.
  std::optional<BinaryKey> s = k.increment();
  if (!s || !whole.end.is_above(s->bytes())) return {whole, Interval::empty()};
  Interval read(whole.start, End::excluded(*s));
  Interval unread(StartIncluded(std::move(*s)), whole.end);
  return {std::move(read), std::move(unread)};
}

// The part of `part` inside `whole`. Callers of a split pass a key inside the interval; a key
// outside it (a stale or foreign cursor) must not yield parts reaching beyond the interval,
// where a scan would read keys it was never asked for.
Interval clamp_to(Interval part, const Interval& whole) {
  if (part.is_empty()) return Interval::empty();
  if (part.start < whole.start) part.start = whole.start;
  if (whole.end < part.end) part.end = whole.end;
  return part.is_empty() ? Interval::empty() : part;
}

}  // namespace

std::pair<Interval, Interval> Interval::split_after(KeyBytes key, Order order) const {
  auto [read, unread] = split_unclamped(*this, key, order);
  return {clamp_to(std::move(read), *this), clamp_to(std::move(unread), *this)};
}

std::ostream& operator<<(std::ostream& os, const Interval& i) { return os << i.as_ref(); }

}  // namespace quorva::common::interval
