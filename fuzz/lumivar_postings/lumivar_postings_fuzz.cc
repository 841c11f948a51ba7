// Fuzz target for postings. The input is used two ways:
// - as the bytes of one term: a 4-byte document frequency, one byte choosing the record option,
//   then postings and positions split at a point the next byte chooses. Opening and walking the
//   postings (advances, seeks, positions) either works or fails with an `errors::Error`, never
//   reading outside the input;
// - as a list of documents (a gap, a frequency and deltas from each few bytes): written with the
//   field serializer and read back, every document, frequency and position must come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error/error.h"
#include "lumivar/postings/segment_postings.h"
#include "lumivar/postings/serializer.h"

namespace {

using namespace quorva::lumivar;

void check(bool ok) {
  if (!ok) std::abort();
}

IndexRecordOption option_of(uint8_t b) {
  return b % 3 == 0 ? IndexRecordOption::kBasic : b % 3 == 1 ? IndexRecordOption::kWithFreqs
                                                             : IndexRecordOption::kWithFreqsAndPositions;
}

void read_as_term(const uint8_t* data, size_t size) {
  if (size < 6) return;
  uint32_t doc_freq;
  std::memcpy(&doc_freq, data, 4);
  doc_freq %= 100000;
  const IndexRecordOption stored = option_of(data[4]);
  const size_t split = size > 6 ? data[5] % (size - 6 + 1) : 0;
  const std::vector<uint8_t> postings(data + 6, data + 6 + split);
  const std::vector<uint8_t> positions(data + 6 + split, data + size);
  try {
    auto block = BlockSegmentPostings::open(doc_freq, OwnedBytes(postings), stored, stored);
    std::optional<PositionReader> pr;
    if (has_positions(stored)) pr.emplace(OwnedBytes(positions));
    SegmentPostings p(std::move(block), std::move(pr));
    std::vector<uint32_t> pos;
    uint32_t prev = 0;
    for (int n = 0; n < 2000 && p.doc() != kEndOfPostings; ++n) {
      p.positions(pos);
      prev = p.doc();
      p.advance();
    }
    p.seek(prev + 1000);
  } catch (const quorva::errors::Error&) {
  }
}

void round_trip(const uint8_t* data, size_t size) {
  const IndexRecordOption option = size ? option_of(data[0]) : IndexRecordOption::kBasic;
  struct Doc {
    uint32_t doc, tf;
    std::vector<uint32_t> deltas;
  };
  std::vector<Doc> docs;
  uint32_t doc = 0;
  for (size_t i = 1; i + 1 < size; i += 2) {
    doc += 1 + data[i];
    const uint32_t tf = has_freqs(option) ? 1 + data[i + 1] % 5 : 0;
    std::vector<uint32_t> deltas;
    if (has_positions(option)) {
      for (uint32_t k = 0; k < tf; ++k) deltas.push_back((data[i + 1] >> k) & 7);
    }
    docs.push_back({doc, tf, deltas});
  }
  std::vector<uint8_t> terms, postings, positions;
  VecWriter t(terms), p(postings), q(positions);
  FieldSerializer fs(t, p, has_positions(option) ? &q : nullptr, option, std::nullopt, 0);
  fs.new_term(std::vector<uint8_t>{'x'}, static_cast<uint32_t>(docs.size()));
  for (const Doc& d : docs) fs.write_doc(d.doc, d.tf, d.deltas);
  fs.close();
  auto block = BlockSegmentPostings::open(static_cast<uint32_t>(docs.size()), OwnedBytes(postings), option, option);
  std::optional<PositionReader> pr;
  if (has_positions(option)) pr.emplace(OwnedBytes(positions));
  SegmentPostings sp(std::move(block), std::move(pr));
  std::vector<uint32_t> pos;
  for (const Doc& d : docs) {
    check(sp.doc() == d.doc);
    if (has_freqs(option)) check(sp.term_freq() == d.tf);
    sp.positions(pos);
    uint32_t acc = 0;
    check(pos.size() == d.deltas.size());
    for (size_t k = 0; k < d.deltas.size(); ++k) {
      acc += d.deltas[k];
      check(pos[k] == acc);
    }
    sp.advance();
  }
  check(sp.doc() == kEndOfPostings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_as_term(data, size);
  if (size <= 8192) round_trip(data, size);
  return 0;
}
