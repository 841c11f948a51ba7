// Fuzz target for term dictionaries. The input is used two ways:
// - as a field's term dictionary sub-file (and as a bare FST): opening either fails with an
//   `errors::Error` or gives a dictionary whose streams, lookups and term infos either work or
//   fail with an error, never reading outside the input;
// - as a key set (keys separated by 0xFF): written as a dictionary with term infos made from
//   the keys and read back, every key must have its ordinal and its info.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/error/error.h"
#include "lumivar/termdict/fst.h"
#include "lumivar/termdict/term_dictionary.h"

namespace {

using namespace quorva::lumivar;

void check(bool ok) {
  if (!ok) std::abort();
}

void read_as_files(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const TermDictionary d = TermDictionary::open(FileSlice::from_vec(bytes));
    auto s = d.stream();
    for (int n = 0; n < 5000 && s.next(); ++n) {
      try {
        d.term_info_from_ord(s.value());
        check(d.term_ord(s.key()).has_value());
      } catch (const quorva::errors::Error&) {
      }
    }
  } catch (const quorva::errors::Error&) {
  }
  try {
    const Fst fst = Fst::open(OwnedBytes(bytes));
    fst.get(std::vector<uint8_t>(data, data + std::min<size_t>(size, 8)));
    const std::vector<uint8_t> ge(data, data + std::min<size_t>(size, 2));
    auto s = fst.stream(&ge);
    for (int n = 0; n < 5000 && s.next(); ++n) {
    }
  } catch (const quorva::errors::Error&) {
  }
}

void round_trip(const uint8_t* data, size_t size) {
  std::set<std::vector<uint8_t>> keys;
  std::vector<uint8_t> cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      keys.insert(cur);
      cur.clear();
    } else {
      cur.push_back(data[i]);
    }
  }
  keys.insert(cur);
  std::vector<uint8_t> out;
  VecWriter w(out);
  TermDictionaryBuilder b(w);
  std::vector<TermInfo> infos;
  uint64_t offset = 0;
  for (const auto& k : keys) {
    b.insert_key(k);
    TermInfo t;
    t.doc_freq = static_cast<uint32_t>(k.size() * 7 + 1);
    t.postings_range = {offset, offset + k.size() + 1};
    offset = t.postings_range.end;
    b.insert_term_info(t);
    infos.push_back(t);
  }
  b.finish();
  const TermDictionary d = TermDictionary::open(FileSlice::from_vec(out));
  check(d.num_terms() == keys.size());
  uint64_t ord = 0;
  for (const auto& k : keys) {
    check(d.term_ord(k) == ord);
    check(d.term_info_from_ord(ord) == infos[ord]);
    ++ord;
  }
  auto s = d.stream();
  for (const auto& k : keys) {
    check(s.next());
    check(s.key() == k);
  }
  check(!s.next());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_as_files(data, size);
  if (size <= 4096) round_trip(data, size);
  return 0;
}
