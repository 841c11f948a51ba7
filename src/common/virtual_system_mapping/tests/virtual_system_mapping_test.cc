#include "common/virtual_system_mapping/virtual_system_mapping.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "base/error/error.h"

namespace quorva::common::virtual_system_mapping {
namespace {
namespace virtual_system_mapping_test {

using types::IndexName;
using value::TableName;

TableName T(std::string_view name) { return TableName::from_str(name); }

// Shows only the system document's user fields, and counts the documents it looked up.
class FilterMapper final : public VirtualSystemDocMapper {
 public:
  runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      GetDocument& tx, const VirtualSystemMapping&, document::ResolvedDocument doc,
      const value::TableMapping&, version::ClientVersion) const override {
    std::optional<document::ResolvedDocument> related = co_await tx.get_document(doc.id());
    value::QuorvaObject out = doc.value().filter_system_fields();
    co_return out.insert(value::FieldName::from_str("found"),
                         value::QuorvaValue::boolean(related.has_value()));
  }
};

class NoDocuments final : public GetDocument {
 public:
  runtime::Future<std::optional<document::ResolvedDocument>> get_document(
      value::ResolvedDocumentId) override {
    co_return std::nullopt;
  }
};

VirtualIndexMap system_indexes(const TableName& virtual_table, const TableName& system_table) {
  VirtualIndexMap m;
  m.insert_or_assign(IndexName::by_creation_time(virtual_table),
                     IndexName::by_creation_time(system_table));
  m.insert_or_assign(IndexName::by_id(virtual_table), IndexName::by_id(system_table));
  return m;
}

// The registrations the system table registry makes.
VirtualSystemMapping registered() {
  auto mapper = std::make_shared<FilterMapper>();
  VirtualSystemMapping m;
  m.add_table(T("_file_storage"),
              AssociatedVirtualTable::primary(system_indexes(T("_storage"), T("_file_storage")),
                                              T("_storage"), mapper));
  m.add_table(T("_scheduled_jobs"),
              AssociatedVirtualTable::primary(
                  system_indexes(T("_scheduled_functions"), T("_scheduled_jobs")),
                  T("_scheduled_functions"), mapper));
  m.add_table(T("_scheduled_job_args"),
              AssociatedVirtualTable::secondary(T("_scheduled_functions")));
  return m;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

TEST(VirtualSystemMapping, TableLookups) {
  VirtualSystemMapping m = registered();
  EXPECT_TRUE(m.is_virtual_table(T("_storage")));
  EXPECT_TRUE(m.is_virtual_table(T("_scheduled_functions")));
  EXPECT_FALSE(m.is_virtual_table(T("_file_storage")));
  EXPECT_FALSE(m.is_virtual_table(T("_scheduled_job_args")));
  for (const char* name :
       {"_storage", "_scheduled_functions", "_file_storage", "_scheduled_job_args"}) {
    EXPECT_TRUE(m.has_virtual_table(T(name))) << name;
  }
  EXPECT_FALSE(m.has_virtual_table(T("_tables")));

  EXPECT_EQ(m.virtual_to_system_table(T("_storage")), T("_file_storage"));
  EXPECT_EQ(error_of([&] { m.virtual_to_system_table(T("_file_storage")); }),
            "Could not find system table for virtual table _file_storage");

  EXPECT_EQ(*m.associated_virtual_table_name(T("_scheduled_job_args")), T("_scheduled_functions"));
  EXPECT_EQ(m.primary_system_to_virtual_table(T("_scheduled_job_args")), nullptr);
  EXPECT_EQ(m.system_to_virtual_doc_mapper(T("_scheduled_job_args")), nullptr);
  EXPECT_EQ(*m.primary_system_to_virtual_table(T("_scheduled_jobs")), T("_scheduled_functions"));
  EXPECT_NE(m.system_to_virtual_doc_mapper(T("_file_storage")), nullptr);
  EXPECT_EQ(m.associated_virtual_table_name(T("_tables")), nullptr);
}

TEST(VirtualSystemMapping, IndexLookups) {
  VirtualSystemMapping m = registered();
  EXPECT_EQ(m.virtual_to_system_index(IndexName::by_id(T("_storage"))),
            IndexName::by_id(T("_file_storage")));
  EXPECT_EQ(m.virtual_to_system_index(IndexName::by_creation_time(T("_scheduled_functions"))),
            IndexName::by_creation_time(T("_scheduled_jobs")));
  EXPECT_EQ(
      error_of([&] { m.virtual_to_system_index(IndexName::create(T("_storage"), "by_owner")); }),
      "Could not find system index for virtual index _storage.by_owner");
  EXPECT_EQ(error_of([&] { m.virtual_to_system_index(IndexName::by_id(T("_file_storage"))); }),
            "Could not find system index for virtual index _file_storage.by_id");

  // A virtual table whose system table is only `Secondary` has no indexes.
  VirtualSystemMapping odd;
  odd.add_table(T("_a"), AssociatedVirtualTable::primary({}, T("_v"), nullptr));
  odd.add_table(T("_a"), AssociatedVirtualTable::secondary(T("_v")));
  EXPECT_EQ(error_of([&] { odd.virtual_to_system_index(IndexName::by_id(T("_v"))); }),
            "Could not find system index for virtual index _v.by_id");
}

TEST(VirtualSystemMapping, LaterPrimaryRegistrationWins) {
  VirtualSystemMapping m = registered();
  VirtualSystemMapping before = m;  // copies share structure but never see later changes
  m.add_table(T("_other_storage"), AssociatedVirtualTable::primary({}, T("_storage"), nullptr));
  EXPECT_EQ(m.virtual_to_system_table(T("_storage")), T("_other_storage"));
  EXPECT_EQ(before.virtual_to_system_table(T("_storage")), T("_file_storage"));
}

value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

TEST(VirtualSystemMapping, NumbersAndIds) {
  VirtualSystemMapping m = registered();
  value::TableMapping tables;
  auto ns = value::TableNamespace::global();
  auto num = [](uint32_t n) { return value::TableNumber::try_from(n); };
  tables.insert(tablet(1), ns, num(10), T("_scheduled_jobs"));
  tables.insert(tablet(2), ns, num(11), T("_scheduled_job_args"));
  tables.insert(tablet(3), ns, num(12), T("messages"));

  auto to_name = all_tables_number_to_name(tables.namespace_view(ns), m);
  EXPECT_EQ(to_name(num(10)), T("_scheduled_functions"));
  EXPECT_EQ(to_name(num(11)), T("_scheduled_job_args"));
  EXPECT_EQ(to_name(num(12)), T("messages"));
  EXPECT_EQ(error_of([&] { to_name(num(99)); }), "cannot find table TableNumber(99)");

  value::InternalId internal;
  value::DeveloperDocumentId virtual_id(num(10), internal);
  value::ResolvedDocumentId resolved =
      m.virtual_id_v6_to_system_resolved_doc_id(ns, virtual_id, tables);
  EXPECT_EQ(resolved.tablet_id, tablet(1));
  EXPECT_EQ(resolved.developer_id, virtual_id);
  // Any table of the namespace will do, virtual or not.
  EXPECT_EQ(m.virtual_id_v6_to_system_resolved_doc_id(
                 ns, value::DeveloperDocumentId(num(12), internal), tables)
                .tablet_id,
            tablet(3));
  EXPECT_EQ(error_of([&] {
              m.virtual_id_v6_to_system_resolved_doc_id(
                  ns, value::DeveloperDocumentId(num(7), internal), tables);
            }),
            "cannot find table with id 7 in Global: cannot find table with id 7");
}

TEST(VirtualSystemMapping, MappersRunAsCoroutines) {
  VirtualSystemMapping m = registered();
  value::TabletId t = tablet(1);
  value::ResolvedDocumentId id{
      t, value::DeveloperDocumentId(value::TableNumber::try_from(10), value::InternalId())};
  value::FieldMap fields;
  fields.emplace(value::FieldName::from_str("name"), value::QuorvaValue::string("job"));
  document::ResolvedDocument doc = document::ResolvedDocument::make(
      id, document::CreationTime::try_from(1), value::QuorvaObject::try_from(std::move(fields)));

  boost::asio::io_context io;
  NoDocuments tx;
  value::TableMapping tables;
  auto mapper = m.system_to_virtual_doc_mapper(T("_scheduled_jobs"));
  std::future<value::QuorvaObject> out = boost::asio::co_spawn(
      io, mapper->system_to_virtual_doc(tx, m, doc, tables, version::ClientVersion::unknown()),
      boost::asio::use_future);
  io.run();
  value::QuorvaObject virtual_doc = out.get();
  EXPECT_EQ(virtual_doc.len(), 2u);
  EXPECT_EQ(*virtual_doc.get("name"), value::QuorvaValue::string("job"));
  EXPECT_EQ(*virtual_doc.get("found"), value::QuorvaValue::boolean(false));
}

}  // namespace virtual_system_mapping_test
}  // namespace
}  // namespace quorva::common::virtual_system_mapping
