#pragma once
// Levenshtein automata: deterministic automata over the UTF-8 bytes of a word that accept the
// words within an edit distance (0, 1 or 2) of a query text, or, in prefix form, the words that
// begin with such a word. They are walked byte by byte against a term dictionary (the memory
// index's radix tree, a segment's term dictionary), which prunes every branch that reaches the
// dead state.
//
// Edits count characters, not bytes: an insertion, a deletion or a substitution of one Unicode
// character (however many UTF-8 bytes it takes) is one edit. A transposition of two adjacent
// characters counts as two edits. A byte sequence that is not well-formed UTF-8 leads to the dead
// state; an ill-formed byte in the query text stands for U+FFFD.
//
// Distances: the word's state after its last byte carries either the exact distance (the word is
// accepted at that distance) or "at least" max + 1 (not accepted). In prefix form the distance is
// the smallest distance of any prefix of the word to the query text.
//
// An automaton is immutable once built and may be read from several threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::search {

// The distance of a state: `exact` for an accepting state, else at least `value`.
struct Distance {
  bool exact = false;
  uint8_t value = 0;
  friend bool operator==(const Distance&, const Distance&) = default;
};

class LevenshteinDfa {
 public:
  // State 0 is the dead state: nothing is accepted from it.
  static constexpr uint32_t kDead = 0;

  uint32_t initial_state() const { return initial_; }
  uint32_t transition(uint32_t state, uint8_t byte) const;
  Distance distance(uint32_t state) const;

  // The state after feeding `bytes` from the initial state (for tests and checks).
  uint32_t eval(std::string_view bytes) const;

  size_t num_char_states() const { return char_states_; }

 private:
  friend class LevenshteinAutomatonBuilder;

  // Byte-level states are (character state, position inside a character): the character state
  // decides acceptance; the sub-state tracks a multi-byte character being read.
  //   sub 0: at a character boundary;
  //   sub 1..P: the bytes read so far are prefix number sub-1 of a query character's encoding;
  //   sub P+1..: `kGenericKinds` kinds of "a character that no query character begins like",
  //   (remaining continuation bytes, allowed range of the next byte).
  static constexpr uint32_t kRanges = 5;  // 80-BF, A0-BF, 80-9F, 90-BF, 80-8F
  static constexpr uint32_t kGenericKinds = 3 * kRanges;

  uint32_t char_transition(uint32_t char_state, char32_t c) const;
  uint32_t boundary(uint32_t char_state) const;
  uint32_t generic(uint32_t char_state, uint32_t remaining, uint32_t range) const;

  // Character states are numbered from 1 (0 is dead). State s's transitions are, for each query
  // character that can match at the positions it holds, entries_[offsets_[s - 1] ..
  // offsets_[s]) as (character, target), and other_[s - 1] for every other character.
  std::vector<uint32_t> offsets_;
  std::vector<std::pair<char32_t, uint32_t>> entries_;
  std::vector<uint32_t> other_;
  std::vector<uint8_t> distances_;  // per character state (index s - 1); > max means not accepted
  uint8_t max_distance_ = 0;
  uint32_t char_states_ = 0;
  uint32_t initial_ = kDead;

  // Proper prefixes (1 to 3 bytes) of the multi-byte query characters' encodings.
  struct PartialChar {
    std::string bytes;
    uint32_t total_len;  // the length of the characters that begin with these bytes
  };
  std::vector<PartialChar> partials_;
  uint32_t width_ = 1;  // sub-states per character state
};

// Builds the automata of one maximum distance.
class LevenshteinAutomatonBuilder {
 public:
  explicit LevenshteinAutomatonBuilder(uint8_t max_distance) : max_distance_(max_distance) {}
  uint8_t max_distance() const { return max_distance_; }
  // Accepts the words within the distance of `text`.
  LevenshteinDfa build_dfa(std::string_view text) const { return build(text, false); }
  // Accepts every word that begins with a word within the distance of `text`.
  LevenshteinDfa build_prefix_dfa(std::string_view text) const { return build(text, true); }

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;
  uint8_t max_distance_;
};

// The builders for the distances 0, 1 and 2, made once per process on first use.
const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t max_distance);

// The automaton of `text` for `max_distance` (at most 2: larger is a broken precondition of the
// caller), plain or in prefix form.
LevenshteinDfa build_fuzzy_dfa(std::string_view text, uint8_t max_distance, bool prefix);

}  // namespace quorva::search
