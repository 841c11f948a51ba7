#pragma once
// Documents of chosen packed sizes for the per-transaction cache tests.
#include <string>

#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/cache/tests/fixture.h"

namespace quorva::indexing::testing {

// A document {s: "x" * n} of tablet 1.
inline PackedDocument padded(uint8_t fill, size_t n) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("s"),
                     value::QuorvaValue::string(std::string(n, 'x')));
  return PackedDocument::pack(common::document::ResolvedDocument::make(
      doc_id(1, fill), common::document::CreationTime::try_from(1000.0),
      value::QuorvaObject::try_from(std::move(m))));
}

// The smallest such document whose packed form is at least `len` bytes long. (Packed lengths
// grow in steps of a few bytes, so not every length is reachable.)
inline PackedDocument sized_at_least(uint8_t fill, size_t len) {
  for (size_t n = 0;; ++n) {
    PackedDocument d = padded(fill, n);
    if (d.packed_len() >= len) return d;
  }
}

}  // namespace quorva::indexing::testing
