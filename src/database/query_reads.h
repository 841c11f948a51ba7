#pragma once
// What a text query read from one text index (its terms, fuzzy terms and filter values), as the
// read set, the write log and subscriptions need it. The text search layer builds and implements
// these; the database layer only records, merges and matches them.
#include <cstdint>
#include <memory>

#include "common/document/packed_document.h"
#include "common/document_index_keys/document_index_keys.h"

namespace quorva::database {

class QueryReads {
 public:
  virtual ~QueryReads() = default;

  // The reads of both: this one's and `other`'s. Neither is changed.
  virtual std::shared_ptr<const QueryReads> merged(const QueryReads& other) const = 0;
  // Whether the document's searchable and filter fields could match what was read.
  virtual bool overlaps_document(const common::document::PackedDocument& document) const = 0;
  // Whether a document's contribution to the index could match what was read.
  virtual bool overlaps_search_index_key_value(
      const common::document_index_keys::SearchIndexKeyValue& value) const = 0;
  virtual uint64_t heap_size() const = 0;
};

using QueryReadsPtr = std::shared_ptr<const QueryReads>;

}  // namespace quorva::database
