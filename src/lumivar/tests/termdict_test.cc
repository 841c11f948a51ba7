#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/termdict/fst.h"
#include "lumivar/termdict/term_dictionary.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace termdict_test {

using testing::golden;
using testing::hex;

std::vector<uint8_t> b(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> build_fst(const std::map<std::string, uint64_t>& m) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  FstBuilder builder(w);
  for (const auto& [k, v] : m) builder.insert(b(k), v);
  builder.finish();
  EXPECT_EQ(builder.written(), out.size());
  return out;
}

std::map<std::string, uint64_t> read_all(const Fst& fst, const std::vector<uint8_t>* ge = nullptr,
                                         const std::vector<uint8_t>* lt = nullptr) {
  std::map<std::string, uint64_t> out;
  auto s = fst.stream(ge, lt);
  std::string prev;
  bool first = true;
  while (s.next()) {
    std::string k(s.key().begin(), s.key().end());
    EXPECT_TRUE(first || prev < k);
    first = false;
    prev = k;
    out[k] = s.value();
  }
  return out;
}

TEST(Fst, AgreesWithAMapOverRandomKeySets) {
  std::mt19937 rng(9);
  for (int round = 0; round < 60; ++round) {
    std::map<std::string, uint64_t> m;
    const int n = round % 5 == 0 ? static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 400);
    // Narrow alphabets share prefixes and suffixes; wide ones make nodes with many transitions
    // (more than 32 needs the index, 256 the full fan-out).
    const int alphabet = round % 3 == 0 ? 256 : round % 3 == 1 ? 33 : 4;
    for (int i = 0; i < n; ++i) {
      std::string k;
      const int len = static_cast<int>(rng() % 6);
      for (int j = 0; j < len; ++j) k.push_back(static_cast<char>(alphabet == 4 ? 'a' + rng() % 4 : rng() % alphabet));
      m[k] = 0;
    }
    uint64_t ord = 0;
    for (auto& [k, v] : m) v = round % 2 ? ord++ : (rng() % 3 == 0 ? rng() : rng() % 1000);
    const auto bytes = build_fst(m);
    const Fst fst = Fst::open(OwnedBytes(bytes));
    EXPECT_EQ(fst.len(), m.size());
    for (const auto& [k, v] : m) ASSERT_EQ(fst.get(b(k)), v) << round;
    for (int probe = 0; probe < 50; ++probe) {
      std::string k;
      for (int j = 0; j < static_cast<int>(rng() % 6); ++j) k.push_back(static_cast<char>(rng() % 256));
      auto it = m.find(k);
      EXPECT_EQ(fst.get(b(k)), it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second));
    }
    EXPECT_EQ(read_all(fst), m);
    // Ranges.
    if (!m.empty()) {
      auto it = m.begin();
      std::advance(it, static_cast<ptrdiff_t>(rng() % m.size()));
      const std::vector<uint8_t> ge = b(it->first + (rng() % 2 ? "" : "\x01"));
      const std::string ge_s(ge.begin(), ge.end());
      std::map<std::string, uint64_t> want;
      for (const auto& [k, v] : m) {
        if (k >= ge_s) want[k] = v;
      }
      EXPECT_EQ(read_all(fst, &ge), want);
      const std::vector<uint8_t> lt = b(std::prev(m.end())->first);
      want.erase(std::prev(m.end())->first);
      EXPECT_EQ(read_all(fst, &ge, &lt), want);
    }
  }
}

TEST(Fst, GoldenNodes) {
  auto one = build_fst({{"a", 0}});
  auto two = build_fst({{"a", 0}, {"b", 1}});
  one.insert(one.end(), two.begin(), two.end());
  EXPECT_EQ(hex(one), hex(golden("fst_small")));
  const Fst f = Fst::open(OwnedBytes(two));
  EXPECT_EQ(f.get(b("b")), 1u);
  EXPECT_EQ(f.get(b("c")), std::nullopt);
}

TEST(Fst, FullFanOutNode) {
  std::map<std::string, uint64_t> m;
  for (int c = 0; c < 256; ++c) m[std::string("x") + static_cast<char>(c)] = static_cast<uint64_t>(c) * 1000;
  const Fst fst = Fst::open(OwnedBytes(build_fst(m)));
  for (const auto& [k, v] : m) ASSERT_EQ(fst.get(b(k)), v);
  EXPECT_EQ(read_all(fst), m);
}

TEST(Fst, OrderAndCorruption) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  FstBuilder builder(w);
  builder.insert(b("b"), 0);
  EXPECT_THROW(builder.insert(b("a"), 1), errors::Error);
  EXPECT_THROW(builder.insert(b("b"), 1), errors::Error);

  auto message = [](const std::vector<uint8_t>& bytes) {
    try {
      Fst::open(OwnedBytes(bytes));
    } catch (const errors::Error& e) {
      return find_io_error(e)->message();
    }
    return std::string("opened");
  };
  std::vector<uint8_t> v3(32, 0);
  v3[0] = 3;
  EXPECT_EQ(message(v3).rfind("Fst data is corrupted: ", 0), 0u);
  EXPECT_EQ(message(std::vector<uint8_t>(31, 0)).rfind("Fst data is corrupted: ", 0), 0u);
  // Garbage nodes: reading never goes outside the bytes, whatever they hold.
  std::mt19937 rng(4);
  const auto good = build_fst({{"apple", 1}, {"apply", 2}, {"banana", 3}, {"band", 4}});
  for (int i = 0; i < 2000; ++i) {
    auto bad = good;
    for (int k = 0; k < 3; ++k) bad[16 + rng() % (bad.size() - 32)] = static_cast<uint8_t>(rng());
    try {
      const Fst fst = Fst::open(OwnedBytes(bad));
      fst.get(b("apply"));
      size_t n = 0;
      auto s = fst.stream();
      while (s.next() && n++ < 1000) {
      }
    } catch (const errors::Error&) {
    }
  }
}

TEST(TermDictionary, EmptyGoldenAndBlocks) {
  const OwnedBytes empty = empty_term_dict_file().read_bytes();
  EXPECT_EQ(hex(std::vector<uint8_t>(empty.data(), empty.data() + empty.len())), hex(golden("term_dict_empty")));
  EXPECT_EQ(TermDictionary::empty().num_terms(), 0u);

  for (uint64_t n : {1u, 255u, 256u, 257u, 600u}) {
    std::vector<uint8_t> out;
    VecWriter w(out);
    TermDictionaryBuilder builder(w);
    std::vector<TermInfo> infos;
    uint64_t postings = 0, positions = 0;
    std::mt19937 rng(static_cast<unsigned>(n));
    for (uint64_t i = 0; i < n; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "term%06llu", static_cast<unsigned long long>(i));
      builder.insert_key(b(key));
      TermInfo t;
      t.doc_freq = n == 600 ? 1 : 1 + rng() % 5000;
      t.postings_range = {postings, postings + 1 + rng() % 3000};
      postings = t.postings_range.end;
      if (n != 257) {  // a field without positions stores nothing for them
        t.positions_range = {positions, positions + rng() % 7000};
        positions = t.positions_range.end;
      }
      builder.insert_term_info(t);
      infos.push_back(t);
    }
    builder.finish();
    const TermDictionary d = TermDictionary::open(FileSlice::from_vec(out));
    ASSERT_EQ(d.num_terms(), n);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(d.term_info_from_ord(i), infos[i]) << n << " " << i;
    EXPECT_EQ(d.term_ord(b("term000000")), 0u);
    EXPECT_EQ(d.get(b("term")), std::nullopt);
    EXPECT_THROW(d.term_info_from_ord(n), errors::Error);
  }
}

TermDictionary dict_of(const std::vector<std::string>& keys) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  TermDictionaryBuilder builder(w);
  for (const auto& k : keys) {
    builder.insert_key(b(k));
    builder.insert_term_info(TermInfo{1, {}, {}});
  }
  builder.finish();
  return TermDictionary::open(FileSlice::from_vec(out));
}

TEST(TermMerger, MergesInTermOrder) {
  TermMerger merger({dict_of({"a", "c"}), dict_of({}), dict_of({"b", "c"})});
  std::vector<std::pair<std::string, std::vector<std::pair<size_t, uint64_t>>>> got;
  while (merger.advance()) got.emplace_back(std::string(merger.key().begin(), merger.key().end()), merger.matches());
  using M = std::vector<std::pair<size_t, uint64_t>>;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("a"), M{{0, 0}}));
  EXPECT_EQ(got[1], std::make_pair(std::string("b"), M{{2, 0}}));
  EXPECT_EQ(got[2], std::make_pair(std::string("c"), M{{0, 1}, {2, 1}}));
  EXPECT_FALSE(merger.advance());
}

TEST(TermDictionary, DamagedSubFiles) {
  const std::vector<uint8_t> golden_bytes = golden("term_dict_empty");
  for (size_t n = 0; n < golden_bytes.size(); ++n) {
    std::vector<uint8_t> cut(golden_bytes.begin(), golden_bytes.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_THROW(TermDictionary::open(FileSlice::from_vec(cut)), errors::Error) << n;
  }
  auto big = golden_bytes;
  big[big.size() - 8] = 0xFF;  // store length beyond the file
  EXPECT_THROW(TermDictionary::open(FileSlice::from_vec(big)), errors::Error);
}

}  // namespace termdict_test
}  // namespace
}  // namespace quorva::lumivar
