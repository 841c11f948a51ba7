#include "search/memory_index/term_table.h"

#include <limits>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/text/utf8.h"
#include "lumivar/schema/field_type.h"

namespace quorva::search {

namespace {

uint64_t term_share(size_t len) { return 48 + (len > SmallSlice::kInlineCapacity ? len + 16 : 0); }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

std::string_view term_string_metadata_bits() {
  static const std::string bits = [] {
    lumivar::Term t = lumivar::Term::from_field_text(lumivar::Field{3}, "");
    return std::string(TermTable::bytes_of(t));
  }();
  return bits;
}

std::optional<FuzzyTermMatch> FuzzyTerms::next() {
  std::optional<ArtMatch<uint32_t>> m = inner_.next();
  if (!m) return std::nullopt;
  return FuzzyTermMatch{*m->value, m->distance, std::move(m->key)};
}

uint32_t TermTable::incref(std::string_view term) {
  if (const uint32_t* id = art_.get(term)) {
    TermEntry* entry = slab_.get_mut(*id);
    if (entry == nullptr) QUORVA_PANIC("Invalid search term ID");
    QUORVA_CHECK(entry->refcount < std::numeric_limits<uint32_t>::max(),
                 "term reference count overflow");
    ++entry->refcount;
    return *id;
  }
  const uint32_t id = slab_.alloc(TermEntry{SmallSlice(term), 1});
  size_ += term_share(term.size());
  art_.insert(term, id);
  return id;
}

void TermTable::decref(uint32_t id, uint32_t count) {
  TermEntry* entry = slab_.get_mut(id);
  if (entry == nullptr) QUORVA_PANIC("Invalid search term ID");
  QUORVA_CHECK(entry->refcount >= count, "assertion failed: entry.refcount >= count");
  entry->refcount -= count;
  if (entry->refcount != 0) return;
  TermEntry removed = slab_.free(id);
  std::optional<uint32_t> removed_id = art_.remove(removed.term.view());
  QUORVA_CHECK(removed_id == id,
               "assertion failed: `(left == right)`: the term tree lost a term of the table");
  size_ -= term_share(removed.term.size());
}

std::optional<uint32_t> TermTable::lookup(std::string_view term) const {
  const uint32_t* id = art_.get(term);
  if (id == nullptr) return std::nullopt;
  return *id;
}

FuzzyTerms TermTable::get_fuzzy(std::string_view term, uint8_t max_distance, bool prefix) const {
  QUORVA_CHECK(max_distance <= 2, "assertion failed: max_distance <= 2");
  if (term.size() < lumivar::kTermHeaderLen)
    throw errors::Error("the byte representation is too short");
  const auto code = static_cast<uint8_t>(term[4]);
  if (!lumivar::type_from_code(code)) throw errors::Error("The term has an invalid type code");
  std::string_view text = term.substr(lumivar::kTermHeaderLen);
  if (code != static_cast<uint8_t>(lumivar::Type::kStr) || !valid_utf8(text)) {
    throw errors::Error("Term must be string for get_fuzzy");
  }
  return FuzzyTerms(
      art_.intersect(build_fuzzy_dfa(text, max_distance, prefix), term_string_metadata_bits()));
}

}  // namespace quorva::search
