#pragma once
// The store the retention tests run over: tablet 1 with an index on "a" (id 1) and a by-id index
// (id 2), and an index of tablet 2 (id 3) that must never be consulted. At 10 four documents are
// inserted with a = 1; at 20 B is rewritten with the same value, C moves to a = 5 and D is
// deleted. Each commit writes the document log and the index rows a committer would.
#include <vector>

#include "common/persistence/tests/memory_persistence.h"

namespace quorva::common::persistence::testing {

struct RetentionFixture {
  MemoryPersistence p;
  IndexMap indexes;
  value::ResolvedDocumentId a = doc_id(1, 1), b = doc_id(1, 2), c = doc_id(1, 3), d = doc_id(1, 4);

  RetentionFixture() {
    indexes.emplace(index_id(1),
                    std::make_pair(types::TabletIndexName::create(tablet(1), "by_a"), fields_a()));
    indexes.emplace(index_id(2), std::make_pair(types::TabletIndexName::by_id(tablet(1)),
                                                types::IndexedFields::by_id()));
    indexes.emplace(index_id(3),
                    std::make_pair(types::TabletIndexName::create(tablet(2), "by_a"), fields_a()));
    for (const auto& id : {a, b, c, d}) commit(ts(10), id, std::nullopt, doc(id, 1));
    commit(ts(20), b, doc(b, 1), doc(b, 1));
    commit(ts(20), c, doc(c, 1), doc(c, 5));
    commit(ts(20), d, doc(d, 1), std::nullopt);
  }

  void commit(Timestamp at, const value::ResolvedDocumentId& id,
              std::optional<document::ResolvedDocument> old_doc,
              std::optional<document::ResolvedDocument> new_doc) {
    auto iid = id.internal_document_id();
    std::optional<Timestamp> prev;
    if (old_doc) prev = Timestamp::from_u64(10);
    std::vector<DocumentLogEntry> log = {{at, iid, new_doc, prev}};
    std::vector<PersistenceIndexEntry> rows;
    for (const auto& [index, name_and_fields] : indexes) {
      if (name_and_fields.first.table() != id.tablet_id) continue;
      const auto& fields = name_and_fields.second;
      std::optional<index::IndexKeyBytes> old_key, new_key;
      if (old_doc) old_key = key_of(*old_doc, fields);
      if (new_doc) new_key = key_of(*new_doc, fields);
      if (old_key && old_key != new_key) rows.push_back({at, index, *old_key, std::nullopt});
      if (new_key) rows.push_back({at, index, *new_key, iid});
    }
    run(p.write(log, rows, ConflictStrategy::Error));
  }

  RepeatablePersistence view(uint64_t bound) {
    return RepeatablePersistence(p.reader(), RepeatableTimestamp::new_validated(ts(bound)),
                                 std::make_shared<NoopRetentionValidator>());
  }
};

}  // namespace quorva::common::persistence::testing
