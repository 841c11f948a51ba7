#pragma once
// A database over a SQLite file with the user table "users" (index "by_a" on field `a`) for the
// query engine's tests, and helpers that run queries to their end.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identity/identity.h"
#include "database/bootstrap_model/index.h"
#include "database/database.h"
#include "database/query/mod.h"
#include "database/tests/database_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database::query::testing {

using database::testing::insert_doc;
using database::testing::int_object;

inline value::FieldPath path(std::string_view text) { return value::FieldPath::from_str(text); }
inline value::TableName table_name(std::string_view text) {
  return value::TableName::from_str(text);
}
inline common::types::IndexName by_a() {
  return common::types::IndexName::create(table_name("users"), "by_a");
}
inline common::query::Expression field_eq(std::string_view field, int64_t v) {
  return common::query::Expression::eq(
      common::query::Expression::field(path(field)),
      common::query::Expression::literal(common::types::MaybeValue(value::QuorvaValue::int64(v))));
}
// The `a >= from` range of "users.by_a" in `order`.
inline common::query::Query range_from(int64_t from, common::query::Order order) {
  std::vector<common::query::IndexRangeExpression> bounds;
  bounds.push_back(common::query::IndexRangeExpression::gte(
      path("a"), common::types::MaybeValue(value::QuorvaValue::int64(from))));
  return common::query::Query::index_range(
      common::query::IndexRange{by_a(), std::move(bounds), order});
}

inline int64_t a_of(const DeveloperDocument& doc) {
  const value::QuorvaValue* v = doc.value.get("a");
  return v != nullptr && v->as_int64().has_value() ? *v->as_int64() : -1;
}

class QueryTest : public database::testing::SqliteDatabaseTest {
 protected:
  QueryTest() : SqliteDatabaseTest(11) {}

  // "users" with the enabled index "by_a", then one committed document per value of `a` (field
  // `b` is `a % 2`).
  void create_users(std::vector<int64_t> values) { run(setup_users(*db_, std::move(values))); }

  static runtime::Future<void> setup_users(Database db, std::vector<int64_t> values) {
    std::vector<value::FieldPath> fields;
    fields.push_back(path("a"));
    common::bootstrap_model::DeveloperIndexMetadata index{
        by_a(), bootstrap_model::enabled_database_index_config(
                    common::types::IndexedFields::try_from(std::move(fields)))};
    Transaction create = co_await db.begin_system();
    co_await bootstrap_model::IndexModel(create).add_system_index(value::TableNamespace::global(),
                                                                  std::move(index));
    const char* create_source = "create_users";
    co_await db.commit_with_write_source(std::move(create), create_source);
    Transaction tx = co_await db.begin_system();
    for (int64_t a : values) {
      value::QuorvaObject object = int_object({{"a", a}, {"b", a % 2}});
      std::string table = "users";
      co_await insert_doc(tx, std::move(table), std::move(object));
    }
    const char* insert_source = "insert_users";
    co_await db.commit_with_write_source(std::move(tx), insert_source);
  }

  // Every remaining document of the query, one batch step at a time.
  std::vector<int64_t> drain(Transaction& tx, DeveloperQuery& q,
                             std::optional<uint64_t> prefetch = std::nullopt) {
    return run([](Transaction& tx, DeveloperQuery& q,
                  std::optional<uint64_t> prefetch) -> runtime::Future<std::vector<int64_t>> {
      std::vector<int64_t> out;
      for (;;) {
        QueryBatch batch;
        batch.emplace(7, std::make_pair(&q, prefetch));
        std::map<BatchKey, QueryResult> results = co_await query_batch_next(std::move(batch), tx);
        QueryResult& r = results.at(7);
        if (auto* e = std::get_if<errors::Error>(&r)) throw std::move(*e);
        auto& item = std::get<std::optional<DocumentAndTs>>(r);
        if (!item.has_value()) co_return out;
        out.push_back(a_of(item->first));
      }
    }(tx, q, prefetch));
  }

  // The error the next steps of the query end with.
  errors::Error drain_error(Transaction& tx, DeveloperQuery& q,
                            std::optional<uint64_t> prefetch = std::nullopt) {
    try {
      drain(tx, q, prefetch);
    } catch (const errors::Error& e) {
      return e;
    }
    ADD_FAILURE() << "expected the query to fail";
    return errors::Error("no error");
  }

  DeveloperQuery build(Transaction& tx, common::query::Query query, QueryPaging paging) {
    return DeveloperQuery::new_bounded(tx, value::TableNamespace::global(), std::move(query),
                                       std::move(paging), std::nullopt,
                                       TableFilter::ExcludePrivateSystemTables);
  }
};

inline std::string short_msg_of(const errors::Error& e) {
  const errors::ErrorMetadata* md = errors::find_metadata(e);
  return md == nullptr ? std::string() : md->short_msg.str();
}

}  // namespace quorva::database::query::testing
