#pragma once
// What the index layer reads index pages through: a reader fixed at one timestamp. Persistence
// snapshots implement it here; the index layer's cached readers build on the same interface.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/document/packed_document.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::common::persistence {

// One entry of an index page: the key, the revision's timestamp, the document packed and the
// previous revision's timestamp.
struct IndexPageEntry {
  index::IndexKeyBytes key;
  sync_types::Timestamp ts = sync_types::Timestamp::min();
  document::PackedDocument value;
  std::optional<sync_types::Timestamp> prev_ts;
};

using IndexPage =
    std::pair<std::vector<std::shared_ptr<const IndexPageEntry>>, interval::CursorPosition>;

class IndexReader {
 public:
  virtual ~IndexReader() = default;
  // Up to about `max_size` entries of the interval in `order`, and where the page stopped.
  virtual runtime::Future<IndexPage> index_page(types::IndexId index_id, value::TabletId tablet_id,
                                                interval::Interval interval, interval::Order order,
                                                size_t max_size) = 0;
  // The timestamp the reader reads at.
  virtual sync_types::Timestamp timestamp() const = 0;
};

// "index_page_seconds"{source, status}: time to execute `IndexReader::index_page`.
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::HistogramVec> INDEX_PAGE_SECONDS;
// "index_page_point_lookup_total": `index_page` calls whose interval is a single key.
extern constinit ::quorva::metrics::Lazy<::quorva::metrics::Counter> INDEX_PAGE_POINT_LOOKUP_TOTAL;

}  // namespace quorva::common::persistence
