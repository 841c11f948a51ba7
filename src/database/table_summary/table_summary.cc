#include "database/table_summary/table_summary.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/persistence/global_key.h"
#include "errors/error_metadata.h"
#include "shape_inference/json.h"
#include "value/internal_id.h"

namespace quorva::database::table_summary {

using errors::Error;
using shape_inference::CountedEnum;
using shape_inference::ShapeKind;

namespace {

constexpr std::string_view kTarget = "database::table_summary";

[[noreturn]] void invalid(const std::string& what) {
  throw Error(what).context("Invalid table summary checkpoint");
}

const json::Value& member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) invalid(fmt::format("missing field `{}`", key));
  size_t seen = 0;
  for (const auto& m : object) {
    if (m.key == key) ++seen;
  }
  if (seen > 1) invalid(fmt::format("duplicate field `{}`", key));
  return *v;
}

uint64_t unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value& v = member(object, key);
  std::optional<uint64_t> n;
  if (v.is_number()) n = v.as_number().as_u64();
  if (!n.has_value()) invalid(fmt::format("field `{}` is not a non-negative integer", key));
  return *n;
}

}  // namespace

Error table_summary_bootstrapping_error(std::string_view message) {
  return Error(errors::ErrorMetadata::feature_temporarily_unavailable("TableSummariesUnavailable",
                                                                      std::string(message)));
}

TableSummary TableSummary::insert(const common::document::ResolvedDocument& document) const {
  return TableSummary{shape_inference::insert(inferred_type, document.value()),
                      total_size + static_cast<int64_t>(document.size())};
}

TableSummary TableSummary::remove(const common::document::ResolvedDocument& document) const {
  const int64_t size = total_size - static_cast<int64_t>(document.size());
  if (inferred_type.num_values() == 0) {
    throw Error(fmt::format("Table summary underflow removing document {}", document.id().display()));
  }
  try {
    return TableSummary{shape_inference::remove(inferred_type, document.value()), size};
  } catch (const Error& e) {
    log::error(kTarget, "Table summary shape lost: {}", e.chain());
    const uint64_t left = inferred_type.num_values() - 1;
    return TableSummary{CountedShape::make(CountedEnum::of(left == 0 ? ShapeKind::Never
                                                                     : ShapeKind::Unknown),
                                           left),
                        size};
  }
}

TableSummary TableSummaries::tablet_summary(const value::TabletId& tablet) const {
  const TableSummary* s = tables_.find(tablet);
  return s == nullptr ? TableSummary{} : *s;
}

void TableSummaries::update(const value::TabletId& tablet,
                            const common::document::ResolvedDocument* old_document,
                            const common::document::ResolvedDocument* new_document) {
  if (old_document == nullptr && new_document == nullptr) return;
  TableSummary summary = tablet_summary(tablet);
  if (old_document != nullptr) summary = summary.remove(*old_document);
  if (new_document != nullptr) summary = summary.insert(*new_document);
  tables_.insert_or_assign(tablet, std::move(summary));
}

bool operator==(const TableSummaries& a, const TableSummaries& b) { return a.tables_ == b.tables_; }

json::Value TableSummarySnapshot::to_json() const {
  json::Array tables_json;
  tables_json.reserve(tables.tables().size());
  for (const auto& [tablet, summary] : tables.tables()) {
    json::Object entry;
    entry.set("tabletId", json::Value(tablet.to_string()));
    entry.set("totalSize", json::Value(summary.total_size));
    entry.set("inferredTypeWithOptionalFields", shape_inference::to_json(summary.inferred_type));
    tables_json.push_back(json::Value(std::move(entry)));
  }
  json::Object out;
  out.set("ts", json::Value(ts.nanos()));
  out.set("tables", json::Value(std::move(tables_json)));
  return json::Value(std::move(out));
}

TableSummarySnapshot TableSummarySnapshot::from_json(const json::Value& json) {
  if (!json.is_object()) invalid("expected an object");
  const json::Object& object = json.as_object();
  const uint64_t ts = unsigned_member(object, "ts");
  if (ts > Timestamp::kMaxNanos) invalid(fmt::format("ts {} too large", ts));
  const json::Value& tables_json = member(object, "tables");
  if (!tables_json.is_array()) invalid("field `tables` is not an array");
  TableSummaries::Map tables;
  for (const json::Value& entry : tables_json.as_array()) {
    if (!entry.is_object()) invalid("a table entry is not an object");
    const json::Object& e = entry.as_object();
    const json::Value& tablet_json = member(e, "tabletId");
    if (!tablet_json.is_string()) invalid("field `tabletId` is not a string");
    value::TabletId tablet;
    try {
      tablet.bytes = value::InternalId::from_str(tablet_json.as_string()).bytes();
    } catch (const Error& err) {
      invalid(err.chain());
    }
    const uint64_t size = unsigned_member(e, "totalSize");
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      invalid("field `totalSize` is too large");
    }
    CountedShape shape;
    try {
      shape = shape_inference::shape_from_json(member(e, "inferredTypeWithOptionalFields"));
    } catch (const Error& err) {
      invalid(err.chain());
    }
    if (tables.find(tablet) != nullptr) invalid(fmt::format("tablet {} listed twice", tablet.to_string()));
    tables.insert_or_assign(tablet, TableSummary{std::move(shape), static_cast<int64_t>(size)});
  }
  return TableSummarySnapshot{TableSummaries(std::move(tables)), Timestamp::from_u64(ts)};
}

TableShapes TableShapes::from(const TableSummarySnapshot& snapshot) {
  persistent::PersistentMap<value::TabletId, CountedShape> shapes;
  for (const auto& [tablet, summary] : snapshot.tables.tables()) {
    shapes.insert_or_assign(tablet, summary.inferred_type);
  }
  return TableShapes(snapshot.ts, std::move(shapes));
}

std::optional<CountedShape> TableShapes::tablet_shape(const value::TabletId& tablet) const {
  const CountedShape* shape = shapes_.find(tablet);
  if (shape == nullptr) return std::nullopt;
  return *shape;
}

std::optional<CountedShape> TableShapes::table_shape(const value::TableMapping& mapping,
                                                     const value::TableNamespace& ns,
                                                     const value::TableName& name) const {
  std::optional<value::TabletId> tablet = mapping.namespace_view(ns).id_if_exists(name);
  if (!tablet.has_value()) return std::nullopt;
  return tablet_shape(*tablet);
}

runtime::Future<void> TableSummaryWriter::checkpoint(common::persistence::Persistence& persistence,
                                                     const TableSummarySnapshot& snapshot) {
  log::info(kTarget, "Writing table summary checkpoint at ts {}", snapshot.ts.display());
  co_await persistence.write_persistence_global(common::persistence::PersistenceGlobalKey::TableSummary,
                                                snapshot.to_json());
}

}  // namespace quorva::database::table_summary
