#include "search/memory_index/term_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "search/tests/edit_distance.h"

namespace quorva::search {
namespace {
namespace term_table_test {

using lumivar::Field;
using lumivar::Term;

std::string search_term(std::string_view text) {
  return std::string(TermTable::bytes_of(Term::from_field_text(Field{3}, text)));
}

TEST(SmallSlice, InlineAndShared) {
  for (size_t len : {0, 1, 15, 16, 17, 300}) {
    std::string bytes(len, 'x');
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 7);
    SmallSlice s(bytes);
    EXPECT_EQ(s.is_inline(), len <= 15);
    EXPECT_EQ(s.view(), bytes);
    SmallSlice copy = s;
    SmallSlice moved = std::move(s);
    EXPECT_EQ(copy.view(), bytes);
    EXPECT_EQ(moved.view(), bytes);
    // The last copy may be dropped on another thread.
    std::thread([c = std::move(copy), bytes] { EXPECT_EQ(c.view(), bytes); }).join();
  }
}

TEST(TermTable, SizesAndIdReuse) {
  TermTable t;
  const std::string inline_term = search_term("0123456789");   // 5 + 10 = 15 bytes
  const std::string shared_term = search_term("0123456789a");  // 16 bytes
  const uint32_t a = t.incref(inline_term);
  EXPECT_EQ(t.size(), 48u);
  EXPECT_TRUE(t.get(a)->term.is_inline());
  const uint32_t b = t.incref(shared_term);
  EXPECT_EQ(t.size(), 48u + 80u);
  EXPECT_FALSE(t.get(b)->term.is_inline());
  EXPECT_EQ(t.incref(shared_term), b);
  EXPECT_EQ(t.get(b)->refcount, 2u);
  EXPECT_EQ(t.size(), 128u);  // a second occurrence costs nothing
  t.decref(b, 2);
  EXPECT_EQ(t.lookup(shared_term), std::nullopt);
  EXPECT_EQ(t.size(), 48u);
  // A new term takes the id that was just freed.
  EXPECT_EQ(t.incref(search_term("new")), b);
  t.decref(a, 1);
  t.decref(b, 1);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.size(), 0u);
}

TEST(TermTableDeathTest, BrokenContracts) {
  TermTable t;
  const uint32_t id = t.incref(search_term("cat"));
  EXPECT_DEATH(t.decref(id, 2), "assertion failed: entry.refcount >= count");
  EXPECT_DEATH(t.decref(id + 1, 1), "Invalid search term ID");
  EXPECT_DEATH(t.get_fuzzy(search_term("cat"), 3, false), "assertion failed: max_distance <= 2");
  EXPECT_EQ(t.get(id)->refcount, 1u);
}

TEST(TermTable, FuzzyRequestsThatAreNotStrings) {
  TermTable t;
  t.incref(search_term("cat"));
  const std::string u64_term(TermTable::bytes_of(Term::from_field_u64(Field{3}, 7)));
  const std::string bad_utf8 = search_term("") + "\xff";
  const std::string bad_type = std::string("\x00\x00\x00\x03", 4) + "z";
  struct Case {
    std::string term;
    const char* message;
  };
  const Case cases[] = {{"abc", "the byte representation is too short"},
                        {bad_type, "The term has an invalid type code"},
                        {u64_term, "Term must be string for get_fuzzy"},
                        {bad_utf8, "Term must be string for get_fuzzy"}};
  for (const Case& c : cases) {
    try {
      t.get_fuzzy(c.term, 0, false);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

// Random increfs and decrefs against a model; copies taken along the way keep every term, id
// and count while the original goes on. Fuzzy lookups against brute force over the model's
// search-field terms, from a term of another field too.
TEST(TermTable, MatchesModelWithClones) {
  std::mt19937_64 rng(9);
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "中"};
  std::vector<std::string> pool;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (size_t k = rng() % 8; k > 0; --k) text += alphabet[rng() % alphabet.size()];
    if (i % 10 == 0) text += "-a-rather-long-suffix";  // shared buffers
    const uint32_t field = i % 4 == 0 ? 5 : 3;
    pool.push_back(std::string(TermTable::bytes_of(Term::from_field_text(Field{field}, text))));
  }
  struct Model {
    std::map<std::string, std::pair<uint32_t, uint32_t>> terms;  // bytes -> (id, refcount)
    uint64_t size = 0;
  };
  auto check = [](const TermTable& t, const Model& m) {
    EXPECT_EQ(t.num_terms(), m.terms.size());
    EXPECT_EQ(t.size(), m.size);
    for (const auto& [bytes, idc] : m.terms) {
      EXPECT_EQ(t.lookup(bytes), idc.first);
      const TermEntry* e = t.get(idc.first);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->term.view(), bytes);
      EXPECT_EQ(e->refcount, idc.second);
    }
  };
  TermTable t;
  Model m;
  std::vector<std::pair<TermTable, Model>> clones;
  for (int op = 0; op < 6000; ++op) {
    const std::string& term = pool[rng() % pool.size()];
    auto it = m.terms.find(term);
    if (it == m.terms.end() || rng() % 2) {
      const uint32_t id = t.incref(term);
      if (it == m.terms.end()) {
        for (const auto& [_, idc] : m.terms) ASSERT_NE(idc.first, id) << "an id given out twice";
        m.terms[term] = {id, 1};
        m.size += 48 + (term.size() >= 16 ? term.size() + 16 : 0);
      } else {
        EXPECT_EQ(id, it->second.first);
        ++it->second.second;
      }
    } else {
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % it->second.second);
      t.decref(it->second.first, count);
      it->second.second -= count;
      if (it->second.second == 0) {
        m.size -= 48 + (term.size() >= 16 ? term.size() + 16 : 0);
        m.terms.erase(it);
      }
    }
    if (op % 1000 == 0) clones.emplace_back(t, m);
  }
  check(t, m);
  std::thread reader([&] {
    for (auto& [clone, model] : clones) check(clone, model);
  });
  for (int op = 0; op < 2000; ++op) {
    const std::string& term = pool[rng() % pool.size()];
    const uint64_t share = 48 + (term.size() >= 16 ? term.size() + 16 : 0);
    if (auto id = t.lookup(term)) {
      t.decref(*id, t.get(*id)->refcount);
      m.terms.erase(term);
      m.size -= share;
    } else {
      m.terms[term] = {t.incref(term), 1};
      m.size += share;
    }
  }
  reader.join();
  check(t, m);

  const std::string head(term_string_metadata_bits());
  ASSERT_EQ(head, std::string("\x00\x00\x00\x03s", 5));
  for (int round = 0; round < 40; ++round) {
    std::string query;
    for (size_t k = rng() % 4; k > 0; --k) query += alphabet[rng() % alphabet.size()];
    const uint8_t max = static_cast<uint8_t>(rng() % 3);
    const bool prefix = rng() % 2;
    std::map<std::string, std::pair<uint32_t, uint8_t>> want;
    for (const auto& [bytes, idc] : m.terms) {
      if (bytes.compare(0, 5, head) != 0) continue;
      const size_t d = testing::fuzzy_distance(std::string_view(bytes).substr(5), query, prefix);
      if (d <= max) want[bytes] = {idc.first, static_cast<uint8_t>(d)};
    }
    // The lookup runs over the search field whatever the given term's field.
    const Term asked = Term::from_field_text(Field{round % 2 ? 3u : 5u}, query);
    std::map<std::string, std::pair<uint32_t, uint8_t>> got;
    FuzzyTerms seq = t.get_fuzzy(asked, max, prefix);
    while (auto match = seq.next()) got[match->term] = {match->term_id, match->distance};
    EXPECT_EQ(got, want) << query << " " << int(max) << " " << prefix;
  }
}

TEST(TermTable, FuzzyWithoutSearchFieldTerms) {
  TermTable t;
  t.incref(std::string(TermTable::bytes_of(Term::from_field_text(Field{4}, "cat"))));
  EXPECT_FALSE(t.get_fuzzy(Term::from_field_text(Field{4}, "cat"), 2, true).next().has_value());
}

}  // namespace term_table_test
}  // namespace
}  // namespace quorva::search
