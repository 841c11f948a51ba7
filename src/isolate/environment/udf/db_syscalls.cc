#include "isolate/environment/udf/db_syscalls.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/table.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/query/mod.h"
#include "database/table_summary/table_summary.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/document_json.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "value/value_json.h"

namespace quorva::isolate::async_syscall {
namespace {

using common::tracing::Span;
using database::query::DeveloperQuery;
using database::query::QueryPaging;

[[noreturn]] void bad_request(errors::ErrorText tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

// The id of a patch, replace or delete with the table under which the function sees it.
struct TargetDocument {
  value::DeveloperDocumentId id;
  value::TableName table;
};

TargetDocument read_target(DatabaseUdfSyscallProvider& p, database::Transaction& tx,
                           const std::optional<std::string>& table, std::string_view id_text) {
  value::DeveloperDocumentId id = decode_document_id(id_text);
  value::TableName name = resolve_document_table(tx, p.table_namespace(), id, p.is_system(), table);
  return TargetDocument{id, std::move(name)};
}

// The tablet of a user table of the running namespace that `resolve_document_table` found.
value::ResolvedDocumentId resolved_id(database::Transaction& tx, const value::TableNamespace& ns,
                                      const TargetDocument& target) {
  value::TabletIdAndTableNumber table = tx.table_mapping().namespace_view(ns).id(target.table);
  return value::ResolvedDocumentId{table.tablet_id, target.id};
}

}  // namespace

runtime::Future<std::string> query_page(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::query_page");
  struct Decoded {
    syscall_args::QueryPageArgs raw;
    common::query::Query query;
    database::query::ClientVersionOpt version;
  };
  Decoded d = with_argument_error("queryPage", [&] {
    syscall_args::QueryPageArgs raw = syscall_args::read_query_page_args(args);
    common::query::Query query = decode_query(raw.query);
    database::query::ClientVersionOpt version = parse_version(raw.version);
    return Decoded{std::move(raw), std::move(query), std::move(version)};
  });
  const uint64_t page_size = d.raw.page_size;
  if (page_size == 0) {
    bad_request("NoDocumentsForPagination", "Must request at least 1 document while paginating");
  }
  if (page_size > common::knobs::TRANSACTION_MAX_READ_SIZE_ROWS.get()) {
    bad_request("PageSizeTooLarge", fmt::format("Requested too many items: {}", page_size));
  }
  if (d.raw.maximum_rows_read == 0u || d.raw.maximum_bytes_read == 0u) {
    bad_request("InvalidPaginationLimit",
                "maximumRowsRead and maximumBytesRead must be greater than 0");
  }
  std::optional<common::query::Cursor> start_cursor;
  if (d.raw.cursor.has_value()) start_cursor = p.decrypt_cursor(*d.raw.cursor);
  std::optional<common::query::Cursor> end_cursor;
  if (d.raw.end_cursor.has_value()) {
    end_cursor = p.decrypt_cursor(*d.raw.end_cursor);
  } else {
    end_cursor = p.prev_journal().end_cursor;
  }

  if (!p.component().is_root() && !p.is_system()) {
    bad_request("PaginationUnsupportedInComponents", "paginate() is only supported in the app.");
  }
  database::Transaction& tx = p.tx();
  const value::TableNamespace ns = p.table_namespace();
  const bool bounded = end_cursor.has_value();
  DeveloperQuery query = DeveloperQuery::new_bounded(
      tx, ns, std::move(d.query),
      QueryPaging::between_cursors(std::move(start_cursor), std::move(end_cursor),
                                   d.raw.maximum_rows_read, d.raw.maximum_bytes_read),
      std::move(d.version), p.table_filter());

  std::vector<database::query::DocumentAndTs> page;
  page.reserve(std::min<uint64_t>(page_size, 1024));
  std::optional<PageStatus> status;
  while (bounded || page.size() < page_size) {
    const uint64_t hint = bounded ? page_size : page_size - page.size();
    database::query::QueryBatch batch;
    batch.emplace(0, std::make_pair(&query, std::optional<uint64_t>(hint)));
    auto results = co_await database::query::query_batch_next(std::move(batch), tx);
    auto it = results.find(0);
    if (it == results.end()) throw errors::Error("batch_key missing");
    if (auto* error = std::get_if<errors::Error>(&it->second)) {
      if (!errors::is_pagination_limit(*error)) throw std::move(*error);
      // A page cut short by the caller's read limits ends where the read stopped.
      if (!query.cursor().has_value()) {
        throw errors::Error(fmt::format(
            "This should be impossible. Hit pagination limit before setting query cursor: {}",
            error->display()));
      }
      status = PageStatus::SplitRequired;
      break;
    }
    auto& item = std::get<std::optional<database::query::DocumentAndTs>>(it->second);
    if (!item.has_value()) break;
    page.push_back(std::move(*item));
  }
  if (!status.has_value() &&
      (query.is_approaching_data_limit() || page.size() > kSplitRecommendedDocuments)) {
    status = PageStatus::SplitRecommended;
  }
  std::optional<common::query::Cursor> continue_cursor =
      query.end_cursor().has_value() ? query.end_cursor() : query.cursor();
  if (!continue_cursor.has_value()) {
    throw errors::Error(
        "Cursor was None. This should be impossible if `.next` was called on the query.");
  }
  std::optional<common::query::Cursor> split_cursor = query.split_cursor();

  QueryPageResult result;
  result.page.reserve(page.size());
  for (const auto& [document, ts] : page) {
    result.page.push_back(developer_document_to_json(tx, ns, document, ts));
  }
  if (split_cursor.has_value()) result.split_cursor = p.encrypt_cursor(*split_cursor);
  result.continue_cursor = p.encrypt_cursor(*continue_cursor);
  result.is_done = continue_cursor->position.is_end();
  result.page_status = status;

  if (p.next_journal().end_cursor.has_value()) {
    bad_request("MultiplePaginatedDatabaseQueries",
                "This query or mutation function ran multiple paginated queries. Quorva only "
                "supports a single paginated query in each function.");
  }
  p.set_next_journal(common::query::QueryJournal{std::move(continue_cursor)});
  co_return to_json_text(result);
}

runtime::Future<std::string> count(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::count");
  value::TableName table = with_argument_error(
      "db.count", [&] { return decode_table_name(syscall_args::read_count_args(args).table); });
  database::Transaction& tx = p.tx();
  std::optional<uint64_t> n = co_await tx.count(p.table_namespace(), std::move(table));
  if (!n.has_value()) {
    throw database::table_summary::table_summary_bootstrapping_error(
        "Table count unavailable while bootstrapping");
  }
  if (*n > UINT32_MAX) {
    throw errors::Error(fmt::format("out of range integral type conversion attempted: {}", *n));
  }
  std::string out;
  json::Writer(out).number(static_cast<double>(*n));
  co_return out;
}

runtime::Future<std::string> insert(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::insert");
  struct Decoded {
    value::TableName table;
    value::PendingValue value;
  };
  Decoded d = with_argument_error("db.insert", [&] {
    syscall_args::InsertArgs raw = syscall_args::read_insert_args(args);
    value::PendingValue value = decode_document_value(raw.value);
    return Decoded{decode_table_name(raw.table), std::move(value)};
  });
  system_table_guard(d.table, false);
  database::Transaction& tx = p.tx();
  const value::TableNamespace ns = p.table_namespace();

  auto model_span = Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::insert");
  co_await database::bootstrap_model::UserFacingModel(tx, ns).require_active_component();
  const value::InternalId internal_id = tx.id_generator().generate_internal();
  const common::document::CreationTime creation_time = tx.take_next_creation_time();
  co_await database::bootstrap_model::TableModel(tx).insert_table_metadata(ns, d.table);
  std::optional<value::TabletIdAndTableNumber> table_id =
      tx.table_mapping().namespace_view(ns).id_and_number_if_exists(d.table);
  if (!table_id.has_value()) throw errors::into_error(value::table_does_not_exist(d.table));
  value::ResolvedDocumentId id{table_id->tablet_id,
                               value::DeveloperDocumentId(table_id->table_number, internal_id)};
  common::document::PendingDocument document =
      common::document::PendingDocument::make(id, creation_time, std::move(d.value));
  value::ResolvedDocumentId inserted = co_await tx.insert_pending_document(std::move(document));
  co_return to_json_text(InsertResult{inserted.developer_id});
}

runtime::Future<std::string> shallow_merge(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span =
      Span::enter_with_local_parent("isolate::environment::udf::async_syscall::shallow_merge");
  database::Transaction& tx = p.tx();
  struct Decoded {
    TargetDocument target;
    database::PatchValue patch;
  };
  Decoded d = with_argument_error("db.patch", [&] {
    syscall_args::UpdateArgs raw = syscall_args::read_update_args(args);
    TargetDocument target = read_target(p, tx, raw.table, raw.id);
    return Decoded{std::move(target), decode_patch(raw.value)};
  });
  system_table_guard(d.target.table, false);
  common::document::PendingDocument patched =
      co_await database::bootstrap_model::UserFacingModel(tx, p.table_namespace())
          .patch(d.target.id, std::move(d.patch));
  co_return patched.to_uncommitted_internal_json();
}

runtime::Future<std::string> replace(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::replace");
  database::Transaction& tx = p.tx();
  struct Decoded {
    TargetDocument target;
    value::PendingValue value;
  };
  Decoded d = with_argument_error("db.replace", [&] {
    syscall_args::ReplaceArgs raw = syscall_args::read_replace_args(args);
    TargetDocument target = read_target(p, tx, raw.table, raw.id);
    return Decoded{std::move(target), decode_document_value(raw.value)};
  });
  system_table_guard(d.target.table, false);
  const value::TableNamespace ns = p.table_namespace();
  auto model_span = Span::enter_with_local_parent(
      "database::bootstrap_model::user_facing::UserFacingModel::replace");
  co_await database::bootstrap_model::UserFacingModel(tx, ns).require_active_component();
  common::document::PendingDocument replaced =
      co_await tx.replace_inner(resolved_id(tx, ns, d.target), std::move(d.value));
  co_return replaced.to_uncommitted_internal_json();
}

runtime::Future<std::string> remove(DatabaseUdfSyscallProvider& p, json::Value args) {
  auto span = Span::enter_with_local_parent("isolate::environment::udf::async_syscall::remove");
  database::Transaction& tx = p.tx();
  TargetDocument target = with_argument_error("db.delete", [&] {
    syscall_args::RemoveArgs raw = syscall_args::read_remove_args(args);
    return read_target(p, tx, raw.table, raw.id);
  });
  system_table_guard(target.table, false);
  database::query::DeveloperDocument removed =
      co_await database::bootstrap_model::UserFacingModel(tx, p.table_namespace())
          .delete_document(target.id);
  co_return value::json_serialize(removed.value);
}

}  // namespace quorva::isolate::async_syscall
