#include "database/schema_registry.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/interval/interval.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "value/field_name.h"
#include "value/sorting.h"

namespace quorva::database {

namespace {

using common::document::ResolvedDocument;

const common::types::IndexedFields& schema_state_fields() {
  static const common::types::IndexedFields fields =
      common::types::IndexedFields::try_from({value::FieldPath::from_str(kSchemaStateField)});
  return fields;
}

std::optional<ParsedSchemaDocument> parse(const ResolvedDocument* document) {
  if (document == nullptr) return std::nullopt;
  return common::document::parse_document<SchemaMetadata>(*document);
}

}  // namespace

bool is_registered_schema_state(const SchemaState& state) noexcept {
  return std::holds_alternative<SchemaState::Pending>(state.v) ||
         std::holds_alternative<SchemaState::Validated>(state.v) ||
         std::holds_alternative<SchemaState::Active>(state.v);
}

DatabaseSchemaPtr SchemaRegistryEntry::parsed_schema() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (parsed_ == nullptr) {
    // Only a successful parse fills the cell.
    parsed_ = std::make_shared<const common::schemas::DatabaseSchema>(metadata_.database_schema());
  }
  return parsed_;
}

bool SchemaRegistryEntry::is_parsed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parsed_ != nullptr;
}

void NamespacedSchemaRegistry::insert(const ParsedSchemaDocument& document) {
  documents_by_state_.insert_or_assign(document->state, document.id());
  documents_.insert_or_assign(
      document.id(), std::make_shared<const SchemaRegistryEntry>(SchemaMetadata(document.value())));
}

std::optional<value::ResolvedDocumentId> NamespacedSchemaRegistry::remove(
    const SchemaState& state) {
  const value::ResolvedDocumentId* registered = documents_by_state_.find(state);
  if (registered == nullptr) return std::nullopt;
  value::ResolvedDocumentId id = *registered;
  documents_by_state_.erase(state);
  documents_.erase(id);
  return id;
}

SchemaRegistry SchemaRegistry::bootstrap(
    std::map<value::TableNamespace, std::vector<ParsedSchemaDocument>> documents) {
  SchemaRegistry registry;
  for (auto& [ns, docs] : documents) {
    NamespacedSchemaRegistry namespaced;
    for (const auto& doc : docs) {
      if (is_registered_schema_state(doc->state)) namespaced.insert(doc);
    }
    registry.registries_.insert_or_assign(ns, std::move(namespaced));
  }
  return registry;
}

SchemaRegistry::Update SchemaRegistry::begin_update(const value::TableMapping& table_mapping,
                                                    const value::ResolvedDocumentId& id,
                                                    const ResolvedDocument* old_document,
                                                    const ResolvedDocument* new_document) {
  // Every write must name a known tablet, `_schemas` or not.
  value::TableNamespace ns = table_mapping.tablet_namespace(id.tablet_id);
  if (table_mapping.tablet_name(id.tablet_id) != kSchemasTableName) {
    return Update(this, std::nullopt);
  }
  std::optional<ParsedSchemaDocument> old_parsed = parse(old_document);
  std::optional<ParsedSchemaDocument> new_parsed = parse(new_document);
  return Update(this, SchemaUpdate{ns, std::move(old_parsed), std::move(new_parsed)});
}

void SchemaRegistry::apply(const SchemaUpdate& update) {
  NamespacedSchemaRegistry* namespaced = registries_.find_mut(update.table_namespace);
  if (namespaced == nullptr) {
    registries_.insert(update.table_namespace, NamespacedSchemaRegistry());
    namespaced = registries_.find_mut(update.table_namespace);
  }
  if (update.old_document && is_registered_schema_state((*update.old_document)->state)) {
    const SchemaMetadata& old = update.old_document->value();
    // Only the very document registered for the state leaves: a stale old version (another
    // state or other schema text) must not unregister a newer document.
    if (const auto* id = namespaced->documents_by_state().find(old.state)) {
      if (const auto* entry = namespaced->documents().find(*id)) {
        const SchemaMetadata& registered = (*entry)->metadata();
        if (registered.state.v.index() == old.state.v.index() && registered.schema == old.schema) {
          namespaced->remove(old.state);
        }
      }
    }
  }
  if (update.new_document && is_registered_schema_state((*update.new_document)->state)) {
    namespaced->insert(*update.new_document);
  }
}

std::optional<std::pair<value::ResolvedDocumentId, DatabaseSchemaPtr>> SchemaRegistry::get_by_state(
    const value::TableNamespace& ns, const SchemaState& state,
    const value::TabletId& schemas_tablet, TransactionReadSet& reads) const {
  // The read a query of `_schemas` by state would make: the prefix of keys whose `state` equals
  // the state's stored value. Recorded before the lookup, so a miss is a read too.
  std::optional<value::QuorvaValue> state_value = state.to_value();
  value::SortKeyBuffer prefix =
      value::values_to_bytes(std::span<const std::optional<value::QuorvaValue>>(&state_value, 1));
  auto index_name =
      common::types::TabletIndexName::create(schemas_tablet, kSchemasStateIndexDescriptor);
  reads.record_indexed_derived(
      index_name, schema_state_fields(),
      common::interval::Interval::prefix(common::interval::BinaryKey(std::move(prefix))));

  const NamespacedSchemaRegistry* namespaced = registries_.find(ns);
  if (namespaced == nullptr) return std::nullopt;
  const value::ResolvedDocumentId* id = namespaced->documents_by_state().find(state);
  if (id == nullptr) return std::nullopt;
  const SchemaRegistryEntryPtr* entry = namespaced->documents().find(*id);
  if (entry == nullptr) {
    throw errors::Error(
        fmt::format("Schema registry missing database schema for document {}", id->display()));
  }
  return std::make_pair(*id, (*entry)->parsed_schema());
}

}  // namespace quorva::database
