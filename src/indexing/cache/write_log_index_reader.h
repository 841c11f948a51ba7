#pragma once
// What the shared index cache needs of a database's write log: the index writes committed after a
// timestamp. The write log implements it; the cache uses it to validate a page it has just stored.
#include <memory>

#include "common/document_index_keys/document_index_keys.h"
#include "common/types/index_name.h"
#include "sync_types/timestamp.h"

namespace quorva::indexing {

using common::document_index_keys::DatabaseIndexWrite;

// An iteration over index writes in commit order. It owns (or shares) the log contents it walks,
// so later commits do not change it.
class WriteLogIndexIter {
 public:
  virtual ~WriteLogIndexIter() = default;
  // The next write, or null at the end. The pointer stays valid until the next call.
  virtual const DatabaseIndexWrite* next() = 0;
};

class WriteLogIndexReader {
 public:
  virtual ~WriteLogIndexReader() = default;
  // Every write to `index` committed strictly after `ts`, up to the newest commit in the log at
  // the time of the call, in commit order (none when the index has no writes in the log). Throws
  // "Timestamp is out of retention window" when `ts` is older than the log still holds.
  virtual std::unique_ptr<WriteLogIndexIter> iter_writes_after(
      const common::types::TabletIndexName& index, sync_types::Timestamp ts) const = 0;
};

}  // namespace quorva::indexing
