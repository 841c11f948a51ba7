#include "search/levenshtein_dfa.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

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
  for (uint32_t i = offsets_[char_state - 1]; i < offsets_[char_state]; ++i) {
    if (entries_[i].first == c) return entries_[i].second;
  }
  return other_[char_state - 1];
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
  if (remaining == 1) return boundary(other_[char_state - 1]);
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
  std::vector<char32_t> alphabet = query;
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  for (char32_t c : alphabet) {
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
  // reach it; deleting query characters is free to follow. Only the positions within the
  // maximum are kept: e[k] is position lo + k, and every position outside is beyond reach. After
  // m characters of a word only positions within d of m are, so a window spans at most 2d + 1.
  struct Window {
    uint32_t lo = 0;
    std::vector<uint8_t> e;
  };
  auto trimmed = [&](uint32_t lo, std::vector<uint8_t> e) {
    size_t first = 0;
    while (first < e.size() && e[first] > d) ++first;
    size_t last = e.size();
    while (last > first && e[last - 1] > d) --last;
    return Window{lo + static_cast<uint32_t>(first),
                  std::vector<uint8_t>(e.begin() + static_cast<std::ptrdiff_t>(first),
                                       e.begin() + static_cast<std::ptrdiff_t>(last))};
  };
  auto step = [&](const Window& w, std::optional<char32_t> c) {
    const size_t end = std::min(n, w.lo + w.e.size() + d);  // last position that may be reached
    std::vector<uint8_t> next(end - w.lo + 1, inf);
    for (size_t k = 0; k < w.e.size(); ++k) {
      const size_t i = w.lo + k;
      const uint8_t e = w.e[k];
      if (e > d) continue;
      next[k] = std::min<uint8_t>(next[k], e + 1);  // an inserted character
      if (i < n) {
        const uint8_t cost = c && query[i] == *c ? 0 : 1;  // a match or a substitution
        next[k + 1] = std::min<uint8_t>(next[k + 1], e + cost);
      } else if (prefix) {
        next[k] = std::min(next[k], e);  // anything may follow a matched prefix
      }
    }
    for (size_t k = 0; k + 1 < next.size(); ++k) {
      next[k + 1] = std::min<uint8_t>(next[k + 1], std::min<uint8_t>(inf, next[k] + 1));
    }
    for (uint8_t& v : next) v = std::min(v, inf);
    return trimmed(w.lo, std::move(next));
  };
  auto key_of = [](const Window& w) {
    std::string key(reinterpret_cast<const char*>(&w.lo), sizeof(w.lo));
    key.append(w.e.begin(), w.e.end());
    return key;
  };

  std::unordered_map<std::string, uint32_t> ids;
  std::deque<Window> pending;
  auto intern = [&](Window w) -> uint32_t {
    if (w.e.empty()) return LevenshteinDfa::kDead;
    auto [it, inserted] = ids.emplace(key_of(w), static_cast<uint32_t>(ids.size() + 1));
    if (inserted) pending.push_back(std::move(w));
    return it->second;
  };

  std::vector<uint8_t> start(std::min<size_t>(n, d) + 1);
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i);
  const uint32_t initial_char = intern(Window{0, std::move(start)});
  // States are numbered in the order they are first met, which is the order `pending` pops them.
  dfa.offsets_.push_back(0);
  std::vector<char32_t> chars;
  while (!pending.empty()) {
    Window w = std::move(pending.front());
    pending.pop_front();
    const size_t top = w.lo + w.e.size() - 1;
    dfa.distances_.push_back(top == n ? w.e.back() : inf);
    chars.clear();
    for (size_t i = w.lo; i <= top && i < n; ++i) chars.push_back(query[i]);
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    for (char32_t c : chars) dfa.entries_.emplace_back(c, intern(step(w, c)));
    dfa.offsets_.push_back(static_cast<uint32_t>(dfa.entries_.size()));
    dfa.other_.push_back(intern(step(w, std::nullopt)));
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
