#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/postings/alive_bitset.h"
#include "lumivar/postings/block_codec.h"
#include "lumivar/postings/segment_postings.h"
#include "lumivar/postings/serializer.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace postings_test {

using testing::golden;
using testing::hex;

TEST(BlockCodec, Sse2AgreesWithTheScalarReference) {
  std::mt19937 rng(1);
  for (uint8_t w = 0; w <= 32; ++w) {
    uint32_t in[128];
    const uint64_t mask = w == 32 ? 0xFFFFFFFFull : (uint64_t{1} << w) - 1;
    for (auto& v : in) v = static_cast<uint32_t>(rng() & mask);
    uint8_t a[512], b[512];
    ASSERT_EQ(pack_block(in, w, a), 16u * w);
    ASSERT_EQ(scalar::pack_block(in, w, b), 16u * w);
    ASSERT_EQ(std::vector<uint8_t>(a, a + 16 * w), std::vector<uint8_t>(b, b + 16 * w)) << int(w);
    uint32_t out1[128], out2[128];
    unpack_block(a, w, out1);
    scalar::unpack_block(a, w, out2);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(out1[i], in[i]) << int(w);
      ASSERT_EQ(out2[i], in[i]) << int(w);
    }
  }
}

TEST(BlockCodec, GoldenSortedBlock) {
  uint32_t docs[128];
  for (uint32_t i = 0; i < 128; ++i) docs[i] = i;
  EXPECT_EQ(block_num_bits_sorted(0, docs), 1);
  uint8_t out[512];
  const size_t n = pack_block_sorted(0, docs, 1, out);
  EXPECT_EQ(hex(std::vector<uint8_t>(out, out + n)), hex(golden("block_docs_0_127")));
  uint32_t back[128];
  unpack_block_sorted(0, out, 1, back);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(back[i], i);
}

// One field's three sub-files written by a field serializer, in memory.
struct Written {
  std::vector<uint8_t> terms, postings, positions;
};

struct Doc {
  uint32_t doc;
  uint32_t tf;
  std::vector<uint32_t> deltas;
};

Written write_term(IndexRecordOption option, const std::vector<Doc>& docs, std::optional<FieldNormReader> norms = {}) {
  Written w;
  VecWriter t(w.terms), p(w.postings), q(w.positions);
  FieldSerializer fs(t, p, has_positions(option) ? &q : nullptr, option, std::move(norms), 3.0f);
  fs.new_term(std::vector<uint8_t>{'t'}, static_cast<uint32_t>(docs.size()));
  for (const auto& d : docs) fs.write_doc(d.doc, d.tf, d.deltas);
  fs.close();
  return w;
}

TEST(PostingsFormat, GoldenAndLayout) {
  EXPECT_EQ(hex(write_term(IndexRecordOption::kWithFreqs, {{7, 2, {}}}).postings), hex(golden("postings_doc7")));
  // Exactly 128 documents: the skip length, one entry, one block, no tail.
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 128; ++i) docs.push_back({i, 1, {0}});
  struct Case {
    IndexRecordOption option;
    size_t skip_len;
    size_t blocks_len;
  };
  for (const Case& c : {Case{IndexRecordOption::kBasic, 5, 16}, Case{IndexRecordOption::kWithFreqs, 8, 32},
                        Case{IndexRecordOption::kWithFreqsAndPositions, 12, 32}}) {
    const Written w = write_term(c.option, docs);
    ASSERT_EQ(w.postings.size(), 1 + c.skip_len + c.blocks_len);
    EXPECT_EQ(w.postings[0], 0x80 | c.skip_len);
    EXPECT_EQ(load_u32_le(&w.postings[1]), 127u);  // last document of the block
    EXPECT_EQ(w.postings[5], 1);                    // document bits
    const std::vector<uint8_t> block(w.postings.begin() + 1 + static_cast<ptrdiff_t>(c.skip_len),
                                     w.postings.begin() + 1 + static_cast<ptrdiff_t>(c.skip_len) + 16);
    EXPECT_EQ(hex(block), hex(golden("block_docs_0_127")));
    if (c.option == IndexRecordOption::kWithFreqsAndPositions) {
      EXPECT_EQ(load_u32_le(&w.postings[7]), 128u);
    }
  }
  // 129 documents: the tail's one delta is relative to the 128th document.
  docs.push_back({200, 3, {1, 1, 1}});
  const Written w129 = write_term(IndexRecordOption::kWithFreqs, docs);
  EXPECT_EQ(w129.postings[w129.postings.size() - 2], 0x80 | (200 - 127));
  EXPECT_EQ(w129.postings.back(), 0x83);
  // 130 positions: one block holds the first 128 deltas across documents, then 2 VInts.
  std::vector<Doc> pos_docs = {{0, 100, std::vector<uint32_t>(100, 1)}, {1, 30, std::vector<uint32_t>(30, 2)}};
  const Written wp = write_term(IndexRecordOption::kWithFreqsAndPositions, pos_docs);
  ASSERT_EQ(wp.positions.size(), 1u + 1 + 16 * 2 + 2);
  EXPECT_EQ(wp.positions[0], 0x81);
  EXPECT_EQ(wp.positions[1], 2);
  EXPECT_EQ(wp.positions[wp.positions.size() - 1], 0x82);
  // Documents with frequency 0 (non-text JSON terms) have the positions entry 0x80.
  EXPECT_EQ(hex(write_term(IndexRecordOption::kWithFreqsAndPositions, {{3, 0, {}}}).positions), "80");
  // A basic field writes no frequencies.
  EXPECT_EQ(hex(write_term(IndexRecordOption::kBasic, {{7, 5, {}}}).postings), "87");
}

TEST(PostingsFormat, BlockMaxPairs) {
  std::vector<uint8_t> norm_bytes(128, 10);
  norm_bytes[5] = 1;
  const FieldNormReader norms{OwnedBytes(norm_bytes)};
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 128; ++i) docs.push_back({i, i == 9 ? 300u : 1u, {}});
  const Written w = write_term(IndexRecordOption::kWithFreqs, docs, norms);
  // Entry: last doc, doc bits, tf bits, norm id, tf capped at 255.
  EXPECT_EQ(w.postings[7], 10);
  EXPECT_EQ(w.postings[8], 255);
  // Equal factors: the later document wins.
  std::vector<Doc> flat;
  for (uint32_t i = 0; i < 128; ++i) flat.push_back({i, 2, {}});
  norm_bytes.assign(128, 7);
  const Written w2 = write_term(IndexRecordOption::kWithFreqs, flat, FieldNormReader{OwnedBytes(norm_bytes)});
  EXPECT_EQ(w2.postings[7], 7);
  EXPECT_EQ(w2.postings[8], 2);
  // Without norms there is no weight: (0, 0).
  const Written w3 = write_term(IndexRecordOption::kWithFreqs, flat);
  EXPECT_EQ(w3.postings[7], 0);
  EXPECT_EQ(w3.postings[8], 0);
}

SegmentPostings open_postings(const Written& w, uint32_t doc_freq, IndexRecordOption stored, IndexRecordOption requested) {
  auto block = BlockSegmentPostings::open(doc_freq, OwnedBytes(w.postings), stored, requested);
  std::optional<PositionReader> pr;
  if (has_positions(requested) && has_positions(stored)) pr.emplace(OwnedBytes(w.positions));
  return SegmentPostings(std::move(block), std::move(pr));
}

TEST(SegmentPostings, CursorSeekAndPositions) {
  std::mt19937 rng(3);
  for (uint32_t n : {0u, 5u, 127u, 128u, 129u, 300u, 1000u}) {
    std::vector<Doc> docs;
    uint32_t doc = 0;
    for (uint32_t i = 0; i < n; ++i) {
      doc += 1 + rng() % 50;
      const uint32_t tf = 1 + rng() % 4;
      std::vector<uint32_t> deltas(tf);
      for (auto& d : deltas) d = rng() % 9;
      docs.push_back({doc, tf, deltas});
    }
    const Written w = write_term(IndexRecordOption::kWithFreqsAndPositions, docs);
    // Every document with its frequency and positions.
    SegmentPostings p = open_postings(w, n, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqsAndPositions);
    std::vector<uint32_t> pos;
    for (const Doc& d : docs) {
      ASSERT_EQ(p.doc(), d.doc);
      ASSERT_EQ(p.term_freq(), d.tf);
      p.positions_with_offset(10, pos);
      uint32_t acc = 10;
      for (size_t k = 0; k < d.deltas.size(); ++k) {
        acc += d.deltas[k];
        ASSERT_EQ(pos[k], acc);
      }
      p.advance();
    }
    EXPECT_EQ(p.doc(), kEndOfPostings);
    EXPECT_EQ(p.advance(), kEndOfPostings);
    EXPECT_EQ(p.seek(5), kEndOfPostings);
    // Seeks, without frequencies asked for: every document still found, frequency 1.
    for (int trial = 0; trial < 20 && n > 0; ++trial) {
      SegmentPostings s = open_postings(w, n, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic);
      uint32_t target = 0;
      size_t k = 0;
      while (true) {
        target += rng() % 400;
        while (k < docs.size() && docs[k].doc < target) ++k;
        const uint32_t got = s.seek(target);
        if (k == docs.size()) {
          EXPECT_EQ(got, kEndOfPostings);
          break;
        }
        ASSERT_EQ(got, docs[k].doc);
        EXPECT_EQ(s.term_freq(), 1u);
        EXPECT_EQ(s.seek(got), got);  // a target equal to the current document does not move
      }
    }
    // A target past the end marker (a damaged document id plus one) ends the walk.
    for (const uint32_t beyond : {kEndOfPostings, kEndOfPostings + 1, UINT32_MAX}) {
      SegmentPostings s = open_postings(w, n, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic);
      EXPECT_EQ(s.seek(beyond), kEndOfPostings);
    }
    // Positions asked for out of order start the reader over.
    if (n >= 300) {
      SegmentPostings late = open_postings(w, n, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kWithFreqsAndPositions);
      late.seek(docs[250].doc);
      late.positions(pos);
      PositionReader reader{OwnedBytes(w.positions)};
      std::vector<uint32_t> all(10);
      reader.read(500, all);
      reader.read(0, all);  // below the anchor
      EXPECT_EQ(all[0], docs[0].deltas[0]);
    }
    // Deletes.
    if (n > 0) {
      SegmentPostings c = open_postings(w, n, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic);
      const uint32_t max_doc = docs.back().doc + 1;
      EXPECT_EQ(c.doc_freq_given_deletes(AliveBitSet::for_test_from_deleted_docs({}, max_doc)), n);
      std::vector<uint32_t> all_docs;
      for (const Doc& d : docs) all_docs.push_back(d.doc);
      EXPECT_EQ(c.doc_freq_given_deletes(AliveBitSet::for_test_from_deleted_docs(all_docs, max_doc)), 0u);
      EXPECT_EQ(c.doc(), docs[0].doc);
    }
  }
}

TEST(SegmentPostings, BlockMaxScores) {
  std::vector<uint8_t> norm_bytes(400, 3);
  const FieldNormReader norms{OwnedBytes(norm_bytes)};
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 200; ++i) docs.push_back({i * 2, 1 + i % 7, {}});
  const Written w = write_term(IndexRecordOption::kWithFreqs, docs, norms);
  const Bm25Weight weight = Bm25Weight::for_one_term(200, 400, 3.0f);
  auto block = BlockSegmentPostings::open(200, OwnedBytes(w.postings), IndexRecordOption::kWithFreqs,
                                          IndexRecordOption::kWithFreqs);
  float best = 0;
  for (size_t i = 0; i < 128; ++i) best = std::max(best, weight.score(3, block.freqs()[i]));
  EXPECT_FLOAT_EQ(block.block_max_score(norms, weight), best);
  block.advance();  // the tail, decoded
  float tail_best = 0;
  for (size_t i = 0; i < 72; ++i) tail_best = std::max(tail_best, weight.score(3, block.freqs()[i]));
  EXPECT_FLOAT_EQ(block.block_max_score(norms, weight), tail_best);
  // The bound holds for every pair, short fields with many occurrences included.
  for (int id = 0; id < 256; ++id) {
    for (uint32_t tf : {1u, 7u, 1000u, 4294967295u}) EXPECT_GE(weight.upper_bound_score(), weight.score(id, tf));
  }
  EXPECT_GE(weight.upper_bound_score(), best);

}

TEST(SegmentPostings, DamagedBytesNeverReadOutside) {
  std::mt19937 rng(8);
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 400; ++i) docs.push_back({i * 3 + 1, 1 + i % 3, std::vector<uint32_t>(1 + i % 3, 2)});
  const Written w = write_term(IndexRecordOption::kWithFreqsAndPositions, docs);
  for (int trial = 0; trial < 3000; ++trial) {
    Written bad = w;
    auto& target = trial % 2 ? bad.postings : bad.positions;
    const size_t cut = rng() % (target.size() + 1);
    if (trial % 3 == 0) {
      target.resize(cut);
    } else if (!target.empty()) {
      target[rng() % target.size()] = static_cast<uint8_t>(rng());
    }
    try {
      SegmentPostings p = open_postings(bad, 400, IndexRecordOption::kWithFreqsAndPositions,
                                        IndexRecordOption::kWithFreqsAndPositions);
      std::vector<uint32_t> pos;
      for (int k = 0; k < 500 && p.doc() != kEndOfPostings; ++k) {
        p.positions(pos);
        p.advance();
      }
    } catch (const errors::Error&) {
    }
  }
}

TEST(FieldNorms, TableEncodingAndWriter) {
  struct Row {
    uint8_t id;
    uint32_t norm;
  };
  for (const Row& r : {Row{40, 40}, Row{41, 42}, Row{48, 56}, Row{49, 60}, Row{64, 152}, Row{80, 536}, Row{128, 32792},
                       Row{200, 16777240}, Row{248, 1073741848}, Row{255, 2013265944}}) {
    EXPECT_EQ(decode_norm(r.id), r.norm) << int(r.id);
  }
  struct Enc {
    uint32_t n;
    uint8_t id;
  };
  for (const Enc& e : {Enc{0, 0}, Enc{1, 1}, Enc{40, 40}, Enc{41, 40}, Enc{42, 41}, Enc{43, 41}, Enc{57, 48},
                       Enc{60, 49}, Enc{1000, 87}, Enc{2013265943, 254}, Enc{2013265944, 255}, Enc{4294967295u, 255}}) {
    EXPECT_EQ(encode_norm(e.n), e.id) << e.n;
  }
  SchemaBuilder sb;
  TextOptions o;
  o.set_indexing_options(TextFieldIndexing());
  const Field f = sb.add_field(FieldEntry::new_text("t", o));
  const Field unused = sb.add_field(FieldEntry::new_text("u", o));
  const Schema two_fields = sb.build();
  FieldNormsWriter w = FieldNormsWriter::for_schema(two_fields);
  w.record(0, f, 5);
  w.record(3, f, 7);
  EXPECT_EQ(hex(*w.buffer(f)), "05 00 00 07");
  EXPECT_THROW(w.record(2, f, 1), errors::Error);
  FieldNormsWriter only = FieldNormsWriter::for_schema([] {
    SchemaBuilder b;
    TextOptions t;
    t.set_indexing_options(TextFieldIndexing());
    b.add_field(FieldEntry::new_text("t", t));
    return b.build();
  }());
  only.record(0, Field{0}, 5);
  only.record(3, Field{0}, 7);
  RamDirectory ram;
  only.serialize(FieldNormsSerializer(ram.open_write("n")), nullptr);
  EXPECT_EQ(hex(ram.atomic_read("n")), hex(golden("fieldnorms")));
  const FieldNormReaders readers = FieldNormReaders::open(ram.open_read("n"));
  EXPECT_EQ(readers.get_field(Field{0})->norm(3), 7u);
  EXPECT_FALSE(readers.get_field(Field{1}).has_value());
  // Remapped through [2, 0, 1].
  FieldNormsWriter three = FieldNormsWriter::for_schema(two_fields);
  three.record(0, f, 10);
  three.record(1, f, 11);
  three.record(2, f, 12);
  three.fill_up_to_max_doc(3);
  const std::vector<uint32_t> mapping = {2, 0, 1};
  three.serialize(FieldNormsSerializer(ram.open_write("m")), &mapping);
  const auto remapped = ram.atomic_read("m");
  EXPECT_EQ(hex(std::vector<uint8_t>(remapped.begin(), remapped.begin() + 3)), "0C 0A 0B");
  w.fill_up_to_max_doc(6);
  EXPECT_EQ(hex(*w.buffer(unused)), "00 00 00 00 00 00");
  EXPECT_EQ(FieldNormReader::constant(10, 1).norm_id(3), 1);
}

}  // namespace postings_test
}  // namespace
}  // namespace quorva::lumivar
