#include "database/table_dependency.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/bootstrap_model/table_metadata.h"
#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace table_dependency_test {

using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;
using common::document::ResolvedDocument;
using namespace testing;  // NOLINT

ResolvedDocument table_record(uint8_t fill, std::string_view name, TableState state) {
  TableMetadata m{value::TableName::from_str(name), value::TableNumber::try_from(10 + fill), state,
                  value::TableNamespace::global()};
  return doc(doc_id(0x01, 1, fill), m.to_object());
}

TEST(TableDependencySortKey, OrdersWritesByDependency) {
  BootstrapTableIds boot = bootstrap();
  struct Write {
    value::ResolvedDocumentId id;
    std::optional<ResolvedDocument> new_document;
    const char* label;
  };
  auto hidden = table_record(0x05, "old", TableState::Hidden);
  auto created = table_record(0x03, "users", TableState::Active);
  auto tables = table_record(0x09, "_tables", TableState::Active);
  auto deleting = table_record(0x04, "gone", TableState::Deleting);
  std::vector<Write> writes = {
      {doc_id(0xA1, 20, 0x01), doc(doc_id(0xA1, 20, 0x01), O({})), "doc in A1"},
      {doc_id(0xA0, 21, 0x07), doc(doc_id(0xA0, 21, 0x07), O({})), "doc in A0"},
      {doc_id(0x02, 2, 0x02), doc(doc_id(0x02, 2, 0x02), O({})), "index insert 2"},
      {doc_id(0x02, 2, 0x01), doc(doc_id(0x02, 2, 0x01), O({})), "index insert 1"},
      {hidden.id(), hidden, "hide table"},
      {created.id(), created, "create table"},
      {tables.id(), tables, "_tables record"},
      {deleting.id(), deleting, "deleting table"},
      {doc_id(0x01, 1, 0x08), std::nullopt, "delete table"},
      {doc_id(0x02, 2, 0x05), std::nullopt, "delete index"},
  };
  std::stable_sort(writes.begin(), writes.end(), [&](const Write& a, const Write& b) {
    return table_dependency_sort_key(boot, a.id, a.new_document ? &*a.new_document : nullptr) <
           table_dependency_sort_key(boot, b.id, b.new_document ? &*b.new_document : nullptr);
  });
  std::vector<std::string> order;
  for (const Write& w : writes) order.push_back(w.label);
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "delete index", "deleting table", "delete table", "_tables record", "create table",
                "hide table", "index insert 1", "index insert 2", "doc in A0", "doc in A1"}));
}

TEST(TableDependencySortKeyDeathTest, InvalidTableRecordIsFatal) {
  auto bad = doc(doc_id(0x01, 1, 0x01), O({{"name", I(3)}}));
  EXPECT_DEATH(table_dependency_sort_key(bootstrap(), bad.id(), &bad),
               "Writing invalid TableMetadata");
}

}  // namespace table_dependency_test
}  // namespace
}  // namespace quorva::database
