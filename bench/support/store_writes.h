#pragma once
// The write batches the store benchmarks time (bench/postgres, bench/mysql, bench/sqlite): one
// tablet, documents with 4-byte big-endian ids, and `Write`s of 64 documents (about 200 bytes of
// JSON each) with 4 index rows per document, one timestamp per write.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/persistence/persistence.h"
#include "value/field_name.h"

namespace quorva::bench {

inline constexpr int kWriteDocuments = 64;
inline constexpr int kWriteIndexes = 4;

inline value::TabletId tablet() {
  value::TabletId t;
  t.bytes.fill(1);
  return t;
}

inline common::types::IndexId index_id(int j) {
  std::array<uint8_t, 16> b{};
  b.fill(static_cast<uint8_t>(0x10 + j));
  return common::types::IndexId(value::InternalId(b));
}

inline value::ResolvedDocumentId doc_id(int i) {
  std::array<uint8_t, 16> b{};
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (24 - 8 * k));
  b[15] = 1;
  return value::ResolvedDocumentId{
      tablet(), value::DeveloperDocumentId(value::TableNumber::try_from(1), value::InternalId(b))};
}

struct Write {
  std::vector<common::persistence::DocumentLogEntry> documents;
  std::vector<common::persistence::PersistenceIndexEntry> indexes;
};

inline std::vector<Write> make_writes(int n) {
  namespace cp = common::persistence;
  std::vector<Write> out;
  out.reserve(n);
  for (int w = 0; w < n; ++w) {
    Write write;
    auto ts = cp::Timestamp::from_u64(static_cast<uint64_t>(w) + 1);
    for (int d = 0; d < kWriteDocuments; ++d) {
      const int i = w * kWriteDocuments + d;
      value::FieldMap m;
      m.insert_or_assign(value::FieldName::from_str("n"), value::QuorvaValue::int64(i));
      m.insert_or_assign(value::FieldName::from_str("name"),
                         value::QuorvaValue::string("user-" + std::to_string(i)));
      m.insert_or_assign(
          value::FieldName::from_str("text"),
          value::QuorvaValue::string(std::string(100, static_cast<char>('a' + i % 26))));
      auto doc = common::document::ResolvedDocument::make(
          doc_id(i), common::document::CreationTime::try_from(1.7e12 + i),
          value::QuorvaObject::try_from(std::move(m)));
      auto iid = doc_id(i).internal_document_id();
      write.documents.push_back(cp::DocumentLogEntry{ts, iid, std::move(doc), std::nullopt});
      for (int j = 0; j < kWriteIndexes; ++j) {
        std::vector<uint8_t> key(24, static_cast<uint8_t>(j));
        for (int k = 0; k < 4; ++k) key[k + 1] = static_cast<uint8_t>(i >> (24 - 8 * k));
        write.indexes.push_back(cp::PersistenceIndexEntry{
            ts, index_id(j), common::index::IndexKeyBytes(std::move(key)), iid});
      }
    }
    out.push_back(std::move(write));
  }
  return out;
}

}  // namespace quorva::bench
