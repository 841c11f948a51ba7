#pragma once
// Builders shared by the database tests.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/document/document.h"
#include "common/document/tests/test_util.h"
#include "common/types/index_name.h"
#include "database/bootstrap_table_ids.h"
#include "database/query_reads.h"
#include "errors/error_metadata.h"

namespace quorva::database::testing {

using common::document::testing::catch_error;
using common::document::testing::Caught;
using common::document::testing::I;
using common::document::testing::O;
using common::document::testing::S;

// The code of the metadata `fn` throws with; none when it throws none or nothing.
template <typename Fn>
std::optional<errors::ErrorCode::Kind> error_code(Fn&& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    if (const auto* md = e.find<errors::ErrorMetadata>()) return md->code.kind();
  }
  return std::nullopt;
}

inline value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

inline value::ResolvedDocumentId doc_id(uint8_t tablet_fill, uint32_t table, uint8_t fill) {
  return common::document::testing::make_id(table, fill, tablet_fill);
}

inline common::document::ResolvedDocument doc(const value::ResolvedDocumentId& id,
                                              value::QuorvaObject object) {
  return common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(1000.0), std::move(object));
}

inline common::document::PendingDocument pending(const value::ResolvedDocumentId& id,
                                                 value::QuorvaObject object) {
  return common::document::PendingDocument::make(
      id, common::document::CreationTime::try_from(1000.0),
      value::PendingValue(value::QuorvaValue(std::move(object))));
}

// `_tables` is tablet 0x01 (number 1), `_index` tablet 0x02.
inline BootstrapTableIds bootstrap() {
  return BootstrapTableIds{{tablet(0x01), value::TableNumber::try_from(1)}, tablet(0x02)};
}

inline common::types::TabletIndexName index_name(uint8_t tablet_fill, std::string_view descriptor) {
  return common::types::TabletIndexName::create(tablet(tablet_fill), descriptor);
}

// Text reads of exact tokens of `field` (no filter conditions).
inline QueryReadsPtr text_reads(std::string_view field, const std::vector<std::string>& tokens) {
  std::vector<search::TextQueryTermRead> reads;
  for (const std::string& t : tokens) {
    reads.push_back({value::FieldPath::from_str(field), search::TextQueryTerm{false, t}});
  }
  return std::make_shared<const QueryReads>(
      value::WithHeapSize<std::vector<search::TextQueryTermRead>>(std::move(reads)),
      value::WithHeapSize<std::vector<search::FilterConditionRead>>());
}

}  // namespace quorva::database::testing
