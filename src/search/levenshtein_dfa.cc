#include "search/levenshtein_dfa.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "base/error/panic.h"
#include "base/text/utf8.h"
#include "common/tracing/span.h"

namespace quorva::search {

namespace {

// The allowed range of the byte after a lead byte, and after any other byte of a character.
constexpr std::array<std::pair<uint8_t, uint8_t>, 5> kRangeBounds = {
    std::pair<uint8_t, uint8_t>{0x80, 0xBF},
    {0xA0, 0xBF},
    {0x80, 0x9F},
    {0x90, 0xBF},
    {0x80, 0x8F}};

bool in_range(uint32_t range, uint8_t b) {
  return b >= kRangeBounds[range].first && b <= kRangeBounds[range].second;
}

// The total length of the character that begins with `lead` and the range of its second byte;
// a length of 0 for a byte that no well-formed character begins with.
std::pair<uint32_t, uint32_t> lead_info(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0};
  if (lead >= 0xE0 && lead <= 0xEF) return {3, lead == 0xE0 ? 1u : lead == 0xED ? 2u : 0u};
  if (lead >= 0xF0 && lead <= 0xF4) return {4, lead == 0xF0 ? 3u : lead == 0xF4 ? 4u : 0u};
  return {0, 0};
}

}  // namespace

uint32_t LevenshteinDfa::boundary(uint32_t char_state) const {
  return char_state == kDead ? kDead : (char_state - 1) * width_ + 1;
}

uint32_t LevenshteinDfa::generic(uint32_t char_state, uint32_t remaining, uint32_t range) const {
  const auto partials = static_cast<uint32_t>(partials_.size());
  return (char_state - 1) * width_ + 1 + 1 + partials + (remaining - 1) * kRanges + range;
}

uint32_t LevenshteinDfa::char_transition(uint32_t char_state, char32_t c) const {
  const size_t stride = alphabet_.size() + 1;
  auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
  const size_t column = it != alphabet_.end() && *it == c
                            ? static_cast<size_t>(it - alphabet_.begin())
                            : alphabet_.size();
  return transitions_[(char_state - 1) * stride + column];
}

uint32_t LevenshteinDfa::transition(uint32_t state, uint8_t b) const {
  if (state == kDead) return kDead;
  const uint32_t char_state = (state - 1) / width_ + 1;
  const uint32_t sub = (state - 1) % width_;
  const auto partials = static_cast<uint32_t>(partials_.size());
  auto find_partial = [&](std::string_view bytes) -> uint32_t {
    for (uint32_t i = 0; i < partials; ++i) {
      if (partials_[i].bytes == bytes) return i + 1;
    }
    return 0;
  };
  if (sub == 0) {
    if (b < 0x80) return boundary(char_transition(char_state, b));
    auto [len, range] = lead_info(b);
    if (len == 0) return kDead;
    const char lead = static_cast<char>(b);
    if (uint32_t p = find_partial(std::string_view(&lead, 1))) return boundary(char_state) + p;
    return generic(char_state, len - 1, range);
  }
  if (sub <= partials) {
    const PartialChar& partial = partials_[sub - 1];
    const uint32_t range =
        partial.bytes.size() == 1 ? lead_info(static_cast<uint8_t>(partial.bytes[0])).second : 0;
    if (!in_range(range, b)) return kDead;
    std::string bytes = partial.bytes;
    bytes.push_back(static_cast<char>(b));
    if (bytes.size() == partial.total_len) {
      return boundary(char_transition(char_state, text::decode_utf8(bytes).code_point));
    }
    if (uint32_t p = find_partial(bytes)) return boundary(char_state) + p;
    return generic(char_state, partial.total_len - static_cast<uint32_t>(bytes.size()), 0);
  }
  const uint32_t g = sub - 1 - partials;
  const uint32_t remaining = g / kRanges + 1;
  if (!in_range(g % kRanges, b)) return kDead;
  if (remaining == 1) return boundary(transitions_[char_state * (alphabet_.size() + 1) - 1]);
  return generic(char_state, remaining - 1, 0);
}

Distance LevenshteinDfa::distance(uint32_t state) const {
  const auto over = static_cast<uint8_t>(max_distance_ + 1);
  if (state == kDead || (state - 1) % width_ != 0) return Distance{false, over};
  const uint8_t d = distances_[(state - 1) / width_];
  return d <= max_distance_ ? Distance{true, d} : Distance{false, over};
}

uint32_t LevenshteinDfa::eval(std::string_view bytes) const {
  uint32_t s = initial_;
  for (char c : bytes) s = transition(s, static_cast<uint8_t>(c));
  return s;
}

LevenshteinDfa LevenshteinAutomatonBuilder::build(std::string_view text, bool prefix) const {
  const uint8_t d = max_distance_;
  const auto inf = static_cast<uint8_t>(d + 1);

  std::vector<char32_t> query;
  for (size_t i = 0; i < text.size();) {
    text::DecodedChar c = text::decode_utf8(text.substr(i));
    query.push_back(c.code_point);
    i += c.length;
  }
  const size_t n = query.size();

  LevenshteinDfa dfa;
  dfa.max_distance_ = d;
  dfa.alphabet_ = query;
  std::sort(dfa.alphabet_.begin(), dfa.alphabet_.end());
  dfa.alphabet_.erase(std::unique(dfa.alphabet_.begin(), dfa.alphabet_.end()), dfa.alphabet_.end());
  for (char32_t c : dfa.alphabet_) {
    std::string encoded;
    text::append_utf8(encoded, c);
    for (size_t len = 1; len < encoded.size(); ++len) {
      std::string head = encoded.substr(0, len);
      bool known = std::any_of(dfa.partials_.begin(), dfa.partials_.end(),
                               [&](const auto& p) { return p.bytes == head; });
      if (!known) {
        dfa.partials_.push_back({head, static_cast<uint32_t>(encoded.size())});
      }
    }
  }
  dfa.width_ = 1 + static_cast<uint32_t>(dfa.partials_.size()) + LevenshteinDfa::kGenericKinds;

  // A character state: for each number i of query characters consumed, the fewest edits that
  // reach it (inf when more than the maximum). Deleting query characters is free to follow.
  using Vector = std::vector<uint8_t>;
  auto close = [&](Vector& e) {
    for (size_t i = 0; i < n; ++i)
      e[i + 1] = std::min<uint8_t>(e[i + 1], std::min<uint8_t>(inf, e[i] + 1));
  };
  auto step = [&](const Vector& e, std::optional<char32_t> c) {
    Vector next(n + 1, inf);
    for (size_t i = 0; i <= n; ++i) {
      if (e[i] > d) continue;
      next[i] = std::min<uint8_t>(next[i], std::min<uint8_t>(inf, e[i] + 1));  // inserted character
      if (i < n) {
        const uint8_t cost = c && query[i] == *c ? 0 : 1;  // match or substitution
        next[i + 1] = std::min<uint8_t>(next[i + 1], std::min<uint8_t>(inf, e[i] + cost));
      } else if (prefix) {
        next[n] = std::min(next[n], e[n]);  // anything may follow a matched prefix
      }
    }
    close(next);
    return next;
  };
  auto dead = [&](const Vector& e) {
    return std::all_of(e.begin(), e.end(), [&](uint8_t v) { return v > d; });
  };

  std::map<Vector, uint32_t> ids;
  std::deque<Vector> pending;
  auto intern = [&](Vector e) -> uint32_t {
    if (dead(e)) return LevenshteinDfa::kDead;
    auto [it, inserted] = ids.emplace(e, static_cast<uint32_t>(ids.size() + 1));
    if (inserted) pending.push_back(std::move(e));
    return it->second;
  };

  Vector start(n + 1, inf);
  start[0] = 0;
  close(start);
  const uint32_t initial_char = intern(start);
  const size_t stride = dfa.alphabet_.size() + 1;
  // States are numbered in the order they are first met, which is the order `pending` pops them.
  while (!pending.empty()) {
    Vector e = std::move(pending.front());
    pending.pop_front();
    dfa.distances_.push_back(e[n]);
    const size_t base = dfa.transitions_.size();
    dfa.transitions_.resize(base + stride);
    for (size_t a = 0; a < dfa.alphabet_.size(); ++a) {
      dfa.transitions_[base + a] = intern(step(e, dfa.alphabet_[a]));
    }
    dfa.transitions_[base + stride - 1] = intern(step(e, std::nullopt));
  }
  dfa.char_states_ = static_cast<uint32_t>(ids.size());
  dfa.initial_ = dfa.boundary(initial_char);
  return dfa;
}

const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t max_distance) {
  static const std::array<LevenshteinAutomatonBuilder, 3> builders = {
      LevenshteinAutomatonBuilder(0), LevenshteinAutomatonBuilder(1),
      LevenshteinAutomatonBuilder(2)};
  QUORVA_CHECK(max_distance <= 2, "assertion failed: distance <= 2");
  return builders[max_distance];
}

LevenshteinDfa build_fuzzy_dfa(std::string_view text, uint8_t max_distance, bool prefix) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("search::levenshtein_dfa::build_fuzzy_dfa");
  QUORVA_CHECK(max_distance <= 2, "assertion failed: distance <= 2");
  const LevenshteinAutomatonBuilder& builder = levenshtein_builder(max_distance);
  return prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
}

}  // namespace quorva::search
