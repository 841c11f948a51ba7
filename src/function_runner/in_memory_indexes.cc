#include "function_runner/in_memory_indexes.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/document/creation_time.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/id_generator.h"
#include "database/transaction_index.h"
#include "function_runner/metrics.h"
#include "indexing/database_index_snapshot.h"
#include "model/modules/module_model.h"
#include "model/system_tables.h"

namespace quorva::function_runner {

namespace cp = common::persistence;
namespace document = common::document;
using common::interval::Interval;
using common::interval::Order;
using errors::Error;

namespace {

// Pages of the whole-index scans: the scan reads every key either way.
constexpr size_t kLoadPageSize = 1024;

// Every entry of the index at the reader's timestamp, ascending.
runtime::Future<std::vector<std::shared_ptr<const cp::IndexPageEntry>>> scan_index(
    std::shared_ptr<cp::IndexReader> reader, IndexId index_id, value::TabletId tablet_id) {
  std::vector<std::shared_ptr<const cp::IndexPageEntry>> out;
  Interval remaining = Interval::all();
  for (;;) {
    auto pending = reader->index_page(index_id, tablet_id, remaining, Order::Asc, kLoadPageSize);
    cp::IndexPage page = co_await std::move(pending);
    for (auto& entry : page.first) out.push_back(std::move(entry));
    if (page.second.is_end()) break;
    remaining = remaining.split(page.second, Order::Asc).second;
    if (remaining.is_empty()) break;
  }
  co_return out;
}

template <typename T>
std::vector<document::ParsedDocument<T>> parse_all(
    const std::vector<document::PackedDocument>& docs) {
  std::vector<document::ParsedDocument<T>> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(document::parse_document<T>(d));
  return out;
}

const value::TableName& components_table() {
  static const value::TableName name = value::TableName::from_str(database::kComponentsTableName);
  return name;
}
const value::TableName& schemas_table() {
  static const value::TableName name = value::TableName::from_str(database::kSchemasTableName);
  return name;
}

}  // namespace

// ---- Keys and values -------------------------------------------------------------------------

std::string IndexCacheKey::debug_string() const {
  return fmt::format("IndexCacheKey {{ deployment_name: \"{}\", index_id: {}, last_modified: {} }}",
                     deployment_name, index_id.debug_string(), last_modified.debug_string());
}

template <int Kind>
std::string RegistryKey<Kind>::debug_string() const {
  static constexpr std::string_view kKinds[] = {"TableRegistry", "IndexRegistry",
                                                "ComponentRegistry", "SchemaRegistry"};
  return fmt::format("{}::Key {{ deployment_name: \"{}\", {}: {} }}", kKinds[Kind], deployment_name,
                     Kind == 0 ? "tables_last_modified" : "last_modified",
                     last_modified.debug_string());
}
template struct RegistryKey<0>;
template struct RegistryKey<1>;
template struct RegistryKey<2>;
template struct RegistryKey<3>;

IndexCacheValue::IndexCacheValue(std::vector<Row> rows) : rows_(std::move(rows)) {
  for (const Row& r : rows_) size_ += r.key.len() + r.document.packed().packed_len();
}

std::vector<indexing::MemoryIndexEntry> IndexCacheValue::range(const Interval& interval,
                                                               Order order) const {
  std::vector<indexing::MemoryIndexEntry> out;
  if (interval.is_empty()) return out;
  auto below = [](const Row& row, common::interval::KeyBytes key) {
    return common::interval::compare_keys(row.key.as_span(), key) < 0;
  };
  auto first = std::lower_bound(rows_.begin(), rows_.end(), interval.start.bytes(), below);
  auto last = rows_.end();
  if (std::optional<common::interval::KeyBytes> end = interval.end.bytes()) {
    last = std::lower_bound(first, rows_.end(), *end, below);
  }
  out.reserve(static_cast<size_t>(last - first));
  auto push = [&](const Row& r) { out.push_back({r.key, r.ts, r.document}); };
  if (order == Order::Asc) {
    std::for_each(first, last, push);
  } else {
    std::for_each(std::make_reverse_iterator(last), std::make_reverse_iterator(first), push);
  }
  return out;
}

runtime::Future<std::shared_ptr<const IndexCacheValue>> load_index(
    std::string label, std::shared_ptr<cp::IndexReader> reader, IndexId index_id,
    value::TabletId tablet_id) {
  auto span = common::tracing::Span::enter_with_local_parent("load_index");
  metrics::Timer timer = load_index_timer(label);
  auto pending = scan_index(std::move(reader), index_id, tablet_id);
  std::vector<std::shared_ptr<const cp::IndexPageEntry>> entries = co_await std::move(pending);
  std::vector<IndexCacheValue::Row> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    rows.push_back({e->key, e->ts, indexing::MemoryDocument::make(e->value)});
  }
  log_ostrel_index_load_rows(rows.size(), label);
  co_return std::make_shared<const IndexCacheValue>(std::move(rows));
}

// ---- FunctionRunnerInMemoryIndexes -----------------------------------------------------------

const Timestamp* FunctionRunnerInMemoryIndexes::last_modified_of(const IndexId& id) const {
  auto it = last_modified_.find(id);
  return it == last_modified_.end() ? nullptr : &it->second;
}

runtime::Future<std::optional<std::vector<indexing::MemoryIndexEntry>>>
FunctionRunnerInMemoryIndexes::range(IndexId index_id, Interval interval, Order order,
                                     value::TabletId tablet_id, value::TableName table_name) const {
  auto span = common::tracing::Span::enter_with_local_parent("get_or_load");
  auto pending = get_or_load(index_id, tablet_id, std::move(table_name));
  std::optional<std::shared_ptr<const IndexCacheValue>> value = co_await std::move(pending);
  if (!value) co_return std::nullopt;
  co_return (*value)->range(interval, order);
}

runtime::Future<std::optional<std::shared_ptr<const IndexCacheValue>>>
FunctionRunnerInMemoryIndexes::get_or_load(IndexId index_id, value::TabletId tablet_id,
                                           value::TableName table_name) const {
  const Timestamp* ts = last_modified_of(index_id);
  if (ts == nullptr) co_return std::nullopt;
  std::string label = table_name.to_string();
  // Counted once the cache has answered, whatever the answer.
  struct CountGet {
    const std::string& label;
    ~CountGet() { log_ostrel_index_cache_get(label); }
  } count{label};
  auto pending = cache_->get(IndexCacheKey(deployment_name_, index_id, *ts),
                             [label, reader = reader_, index_id, tablet_id] {
                               return load_index(label, reader, index_id, tablet_id);
                             });
  std::shared_ptr<const IndexCacheValue> value = co_await std::move(pending);
  co_return value;
}

runtime::Future<FunctionRunnerInMemoryIndexes::Unpacked>
FunctionRunnerInMemoryIndexes::load_unpacked_index(std::string label,
                                                   std::shared_ptr<cp::IndexReader> reader,
                                                   IndexId index_id, value::TabletId tablet_id) {
  auto span = common::tracing::Span::enter_with_local_parent("load_unpacked_index");
  metrics::Timer timer = load_index_timer(label);
  auto pending = scan_index(std::move(reader), index_id, tablet_id);
  std::vector<std::shared_ptr<const cp::IndexPageEntry>> entries = co_await std::move(pending);
  Unpacked out;
  out.documents.reserve(entries.size());
  for (const auto& e : entries) {
    out.size += e->value.size();
    out.documents.push_back(e->value);
  }
  log_ostrel_index_load_rows(out.documents.size(), label);
  co_return out;
}

namespace {

using TableRegistryValue = WithSize<database::TableRegistry>;
using IndexRegistryValue = WithSize<indexing::IndexRegistry>;
using ComponentRegistryValue = WithSize<database::ComponentRegistry>;
using SchemaRegistryValue = WithSize<database::SchemaRegistry>;

}  // namespace

runtime::Future<LoadedRegistries> FunctionRunnerInMemoryIndexes::load_registries(
    BootstrapTableIds bootstrap) const {
  auto span = common::tracing::Span::enter_with_local_parent("load_registries");

  // `_tables`: the table registry.
  const Timestamp* tables_ts = last_modified_of(bootstrap.tables_by_id);
  if (tables_ts == nullptr) throw Error("_tables not configured to be in-memory");
  const Timestamp table_key_ts = *tables_ts;
  std::shared_ptr<const TableRegistryValue> tables;
  {
    auto load_span = common::tracing::Span::enter_with_local_parent("load_table_registry");
    log_ostrel_index_cache_get(kTableRegistryLabel);
    auto pending = cache_->get(
        TableRegistryKey(deployment_name_, table_key_ts),
        [reader = reader_, bootstrap]() -> runtime::Future<std::shared_ptr<TableRegistryValue>> {
          return [](std::shared_ptr<cp::IndexReader> reader, BootstrapTableIds bootstrap)
                     -> runtime::Future<std::shared_ptr<TableRegistryValue>> {
            auto load = load_unpacked_index(std::string(kTableRegistryLabel), reader,
                                            bootstrap.tables_by_id, bootstrap.tables_table_id);
            Unpacked docs = co_await std::move(load);
            auto parsed = parse_all<common::bootstrap_model::TableMetadata>(docs.documents);
            auto [mapping, states] = database::table_mapping_and_states(parsed);
            co_return std::make_shared<TableRegistryValue>(
                database::TableRegistry::bootstrap(std::move(mapping), std::move(states)),
                docs.size);
          }(reader, bootstrap);
        });
    tables = co_await std::move(pending);
  }
  database::TableRegistry table_registry = tables->value;
  tables.reset();
  const value::TableMapping& mapping = table_registry.table_mapping();

  // `_index`: the index registry, checked against the table registry.
  const Timestamp* index_ts = last_modified_of(bootstrap.index_by_id);
  if (index_ts == nullptr) throw Error("_index not configured to be in-memory");
  const Timestamp index_key_ts = std::max(table_key_ts, *index_ts);
  std::shared_ptr<const IndexRegistryValue> indexes;
  {
    auto load_span = common::tracing::Span::enter_with_local_parent("load_index_registry");
    log_ostrel_index_cache_get(kIndexRegistryLabel);
    auto pending = cache_->get(
        IndexRegistryKey(deployment_name_, index_key_ts),
        [reader = reader_, bootstrap,
         table_registry]() -> runtime::Future<std::shared_ptr<IndexRegistryValue>> {
          return [](std::shared_ptr<cp::IndexReader> reader, BootstrapTableIds bootstrap,
                    database::TableRegistry table_registry)
                     -> runtime::Future<std::shared_ptr<IndexRegistryValue>> {
            auto load = load_unpacked_index(std::string(kIndexRegistryLabel), reader,
                                            bootstrap.index_by_id, bootstrap.index_table_id);
            Unpacked docs = co_await std::move(load);
            indexing::IndexRegistry registry =
                indexing::IndexRegistry::bootstrap(table_registry.table_mapping(), docs.documents);
            database::verify_invariants(table_registry, registry);
            co_return std::make_shared<IndexRegistryValue>(std::move(registry), docs.size);
          }(reader, bootstrap, table_registry);
        });
    indexes = co_await std::move(pending);
  }
  indexing::IndexRegistry index_registry = indexes->value;
  indexes.reset();

  // `_components` of the global namespace: the component registry.
  const value::TabletId components_tablet =
      mapping.namespace_view(value::TableNamespace::global()).id(components_table()).tablet_id;
  const IndexId components_by_id = index_registry.must_get_by_id(components_tablet).id();
  const Timestamp* components_ts = last_modified_of(components_by_id);
  if (components_ts == nullptr) throw Error("_components not configured to be in-memory");
  const Timestamp component_key_ts = std::max(index_key_ts, *components_ts);
  std::shared_ptr<const ComponentRegistryValue> components;
  {
    auto load_span = common::tracing::Span::enter_with_local_parent("load_component_registry");
    log_ostrel_index_cache_get(kComponentRegistryLabel);
    auto pending = cache_->get(
        ComponentRegistryKey(deployment_name_, component_key_ts),
        [reader = reader_, components_by_id, components_tablet,
         mapping]() -> runtime::Future<std::shared_ptr<ComponentRegistryValue>> {
          return [](std::shared_ptr<cp::IndexReader> reader, IndexId by_id, value::TabletId tablet,
                    value::TableMapping mapping)
                     -> runtime::Future<std::shared_ptr<ComponentRegistryValue>> {
            auto load =
                load_unpacked_index(std::string(kComponentRegistryLabel), reader, by_id, tablet);
            Unpacked docs = co_await std::move(load);
            auto parsed = parse_all<common::components::ComponentMetadata>(docs.documents);
            co_return std::make_shared<ComponentRegistryValue>(
                database::ComponentRegistry::bootstrap(mapping, std::move(parsed)), docs.size);
          }(reader, components_by_id, components_tablet, mapping);
        });
    components = co_await std::move(pending);
  }
  database::ComponentRegistry component_registry = components->value;
  components.reset();

  // `_schemas` of every component's namespace: the schema registry.
  Timestamp schema_key_ts = component_key_ts;
  struct SchemaTable {
    value::TableNamespace ns;
    value::TabletId tablet;
    IndexId by_id;
  };
  std::vector<SchemaTable> schema_tables;
  std::shared_ptr<const SchemaRegistryValue> schemas;
  {
    auto load_span = common::tracing::Span::enter_with_local_parent("load_schema_registry");
    database::TransactionReadSet scratch;
    for (const auto& [component, path] : component_registry.all_component_paths(scratch)) {
      value::TableNamespace ns = model::modules::component_namespace(component);
      // A component's `_schemas` is created with its first schema: until then it has none to
      // contribute (as when the database loads its registries), and creating it changes `_tables`
      // and so every key.
      std::optional<value::TabletId> found =
          mapping.namespace_view(ns).id_if_exists(schemas_table());
      if (!found) continue;
      const value::TabletId tablet = *found;
      const IndexId by_id = index_registry.must_get_by_id(tablet).id();
      const Timestamp* ts = last_modified_of(by_id);
      if (ts == nullptr) throw Error("_schemas not configured to be in-memory");
      schema_key_ts = std::max(schema_key_ts, *ts);
      schema_tables.push_back({std::move(ns), tablet, by_id});
      log_ostrel_index_cache_get(kSchemaRegistryLabel);
    }
    auto pending = cache_->get(
        SchemaRegistryKey(deployment_name_, schema_key_ts),
        [reader = reader_,
         schema_tables]() -> runtime::Future<std::shared_ptr<SchemaRegistryValue>> {
          return [](std::shared_ptr<cp::IndexReader> reader, std::vector<SchemaTable> tables)
                     -> runtime::Future<std::shared_ptr<SchemaRegistryValue>> {
            std::map<value::TableNamespace, std::vector<database::ParsedSchemaDocument>> by_ns;
            uint64_t size = 0;
            for (const SchemaTable& t : tables) {
              auto load =
                  load_unpacked_index(std::string(kSchemaRegistryLabel), reader, t.by_id, t.tablet);
              Unpacked docs = co_await std::move(load);
              auto parsed = parse_all<common::bootstrap_model::SchemaMetadata>(docs.documents);
              auto& list = by_ns[t.ns];
              for (auto& p : parsed) list.push_back(std::move(p));
              size += docs.size;
            }
            co_return std::make_shared<SchemaRegistryValue>(
                database::SchemaRegistry::bootstrap(std::move(by_ns)), size);
          }(reader, schema_tables);
        });
    schemas = co_await std::move(pending);
  }
  database::SchemaRegistry schema_registry = schemas->value;
  schemas.reset();

  co_return LoadedRegistries{std::move(table_registry),
                             std::move(index_registry),
                             std::move(schema_registry),
                             std::move(component_registry),
                             table_key_ts,
                             index_key_ts,
                             component_key_ts,
                             schema_key_ts};
}

// ---- InMemoryIndexCache ----------------------------------------------------------------------

InMemoryIndexCache::InMemoryIndexCache(runtime::RuntimePtr rt)
    : InMemoryIndexCache(rt, common::knobs::OSTREL_INDEX_CACHE_SIZE.get(),
                         common::knobs::OSTREL_INDEX_CACHE_CONCURRENCY.get(),
                         common::knobs::OSTREL_INDEX_CACHE_QUEUE_SIZE.get()) {}

InMemoryIndexCache::InMemoryIndexCache(runtime::RuntimePtr rt, uint64_t max_size,
                                       size_t concurrency, size_t queue_size)
    : rt_(rt),
      cache_(std::make_shared<async_lru::MultiTypeAsyncLru>(rt, max_size, concurrency, queue_size,
                                                            "ostrel_index_cache")) {}

runtime::Future<database::Transaction> InMemoryIndexCache::begin_tx(
    common::identity::Identity identity, std::shared_ptr<cp::IndexReader> reader,
    database::TableCountSnapshotPtr table_count_snapshot,
    database::TransactionTextSnapshotPtr text_snapshot,
    database::FunctionUsageTrackerPtr usage_tracker, std::string deployment_name,
    std::vector<document::PendingDocumentUpdate> updates, LastModifiedMap last_modified,
    BootstrapTableIds bootstrap) const {
  auto span = common::tracing::Span::enter_with_local_parent("begin_tx");
  metrics::Timer timer = begin_tx_timer();
  const Timestamp ts = reader->timestamp();
  for (const auto& [index_id, modified] : last_modified) {
    if (modified > ts) {
      throw Error(fmt::format(
          "Last modified timestamp {} for index {} is ahead of transaction timestamp {}",
          modified.display(), index_id.display(), ts.display()));
    }
  }
  auto in_memory = std::make_shared<const FunctionRunnerInMemoryIndexes>(
      cache_, std::move(deployment_name), reader, std::move(last_modified));
  auto pending = in_memory->load_registries(bootstrap);
  LoadedRegistries registries = co_await std::move(pending);

  indexing::DatabaseIndexSnapshot index_snapshot(registries.index_registry, in_memory,
                                                 registries.table_registry.table_mapping(), reader,
                                                 std::nullopt, std::nullopt);
  if (text_snapshot == nullptr) text_snapshot = std::make_shared<database::SearchNotEnabled>();
  database::TransactionIndex index(registries.index_registry, std::move(index_snapshot),
                                   std::move(text_snapshot));

  database::TransactionIdGenerator id_generator = database::TransactionIdGenerator::make(*rt_);
  // New documents are created no earlier than the timestamp they were read at, even when the
  // wall clock is behind it.
  const Timestamp now = Timestamp::from_system_time(rt_->system_time());
  const document::CreationTime creation_time = document::CreationTime::try_from(std::max(now, ts));
  database::Transaction tx(
      std::move(identity), std::move(id_generator), std::move(index),
      std::move(registries.table_registry), std::move(registries.schema_registry),
      std::move(registries.component_registry), std::move(table_count_snapshot), creation_time, rt_,
      std::move(usage_tracker), model::virtual_system_mapping());
  // A new transaction holds no writes and is not nested: an empty merge would change nothing.
  if (!updates.empty()) tx.merge_writes(std::move(updates));
  co_return tx;
}

}  // namespace quorva::function_runner
