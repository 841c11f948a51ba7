#include "database/reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"

namespace quorva::database {

namespace {

constexpr const char* kReadHint =
    "Consider using smaller limits in your queries, paginating your queries, or using indexed "
    "queries with a selective index range expressions.";

errors::Error limit_error(errors::ErrorText tag, std::string msg) {
  return errors::Error(errors::ErrorMetadata::pagination_limit(tag, std::move(msg)));
}

}  // namespace

bool read_set_capture_backtraces() { return common::knobs::READ_SET_CAPTURE_BACKTRACES.get(); }

IndexReads& ReadSet::index_entry_begin(const TabletIndexName& name,
                                       const common::types::IndexedFields& fields) {
  auto it = indexed_.find(name);
  if (it == indexed_.end()) {
    IndexReads entry{fields, {}, std::nullopt};
    if (read_set_capture_backtraces()) entry.stack_traces.emplace();
    it = indexed_.emplace(name, std::move(entry)).first;
    indexed_heap_ += name.heap_size();
  } else {
    // One index name always comes with the same fields within a transaction.
    if (it->second.fields != fields) {
      throw errors::Error(
          fmt::format("trying to change index fields for index {}!", name.to_string()));
    }
  }
  indexed_heap_ -= std::min(indexed_heap_, it->second.heap_size());
  return it->second;
}

std::pair<uint64_t, uint64_t> ReadSet::record_indexed(const TabletIndexName& name,
                                                      const common::types::IndexedFields& fields,
                                                      common::interval::Interval interval) {
  IndexReads& entry = index_entry_begin(name, fields);
  uint64_t before = entry.interval_count();
  if (entry.stack_traces)
    entry.stack_traces->emplace_back(interval, stack_trace::StackTrace::capture());
  entry.intervals.add(std::move(interval));
  index_entry_done(entry);
  return {before, entry.interval_count()};
}

void ReadSet::record_search(const TabletIndexName& name, const QueryReadsPtr& reads) {
  auto it = search_.find(name);
  if (it == search_.end()) {
    search_.emplace(name, reads);
    search_heap_ += name.heap_size() + reads->heap_size();
    return;
  }
  search_heap_ -= std::min(search_heap_, it->second->heap_size());
  // Read sets share their reads: the merge goes into a copy.
  auto merged = std::make_shared<QueryReads>(*it->second);
  merged->merge(*reads);
  it->second = std::move(merged);
  search_heap_ += it->second->heap_size();
}

std::optional<ConflictingRead> ReadSet::overlaps_document(
    const common::document::PackedDocument& document) const {
  const value::TabletId& tablet = document.id().tablet_id;
  for (const auto& [name, reads] : indexed_) {
    if (name.table() != tablet) continue;
    auto key = document.index_key_bytes(reads.fields.fields());
    if (!reads.intervals.contains(key.as_span())) continue;
    ConflictingRead conflict{name, document.id(), {}};
    if (reads.stack_traces) {
      for (const auto& [interval, trace] : *reads.stack_traces) {
        if (interval.contains(key.as_span())) conflict.stack_traces.push_back(trace);
      }
    }
    return conflict;
  }
  for (const auto& [name, reads] : search_) {
    if (name.table() != tablet) continue;
    if (reads->overlaps_document(document)) return ConflictingRead{name, document.id(), {}};
  }
  return std::nullopt;
}

void TransactionReadSet::record_indexed_directly(const TabletIndexName& name,
                                                 const common::types::IndexedFields& fields,
                                                 common::interval::Interval interval,
                                                 const TransactionLimits& limits) {
  auto [before, after] = read_set_.record_indexed(name, fields, std::move(interval));
  num_intervals_ = (num_intervals_ >= before ? num_intervals_ - before : 0) + after;
  if (num_intervals_ > limits.databaseQueries) {
    throw errors::Error("top three: " + top_three_intervals())
        .context(errors::ErrorMetadata::pagination_limit(
            "TooManyReads",
            fmt::format("Too many reads in a single function execution (limit: {}). {}",
                        limits.databaseQueries, kReadHint)));
  }
}

void TransactionReadSet::record_indexed_derived(const TabletIndexName& name,
                                                const common::types::IndexedFields& fields,
                                                common::interval::Interval interval) {
  read_set_.record_indexed(name, fields, std::move(interval));
}

void TransactionReadSet::record_search(const TabletIndexName& name, QueryReadsPtr reads) {
  read_set_.record_search(name, reads);
}

void TransactionReadSet::record_read_document(
    const common::components::ComponentPath& component, const value::TableName& table,
    uint64_t size, FunctionUsageTracker* usage,
    const common::virtual_system_mapping::VirtualSystemMapping* mapping,
    const TransactionLimits& limits) {
  const bool is_system = table.is_system();
  if (usage != nullptr) {
    usage->track_database_egress(component, table, size, is_system);
    usage->track_database_egress_v2(component, table, size, is_system);
    if (mapping != nullptr) {
      if (const value::TableName* virtual_name = mapping->associated_virtual_table_name(table)) {
        usage->track_virtual_table_egress(component, *virtual_name, size);
      }
    }
    usage->track_database_egress_rows(component, table, 1, is_system);
  }
  if (is_system) {
    system_size_.documents += 1;
    system_size_.bytes += size;
    return;
  }
  const uint64_t documents_before = user_size_.documents;
  user_size_.documents += 1;
  user_size_.bytes += size;
  if (documents_before >= limits.documentsRead) {
    throw limit_error(
        "TooManyDocumentsRead",
        fmt::format("Too many documents read in a single function execution (limit: {}). {}",
                    limits.documentsRead, kReadHint));
  }
  if (user_size_.bytes > limits.bytesRead) {
    throw limit_error(
        "TooManyBytesRead",
        fmt::format("Too many bytes read in a single function execution (limit: {} bytes). {}",
                    limits.bytesRead, kReadHint));
  }
}

void TransactionReadSet::merge(TransactionReadSet other) {
  for (auto& [name, reads] : other.read_set_.indexed_) {
    IndexReads& entry = read_set_.index_entry_begin(name, reads.fields);
    auto it = reads.intervals.iter();
    while (auto interval = it.next()) {
      auto owned = interval->to_owned();
      if (entry.stack_traces)
        entry.stack_traces->emplace_back(owned, stack_trace::StackTrace::capture());
      entry.intervals.add(std::move(owned));
    }
    read_set_.index_entry_done(entry);
  }
  for (auto& [name, reads] : other.read_set_.search_) read_set_.record_search(name, reads);
  num_intervals_ += other.num_intervals_;
  user_size_.documents += other.user_size_.documents;
  user_size_.bytes += other.user_size_.bytes;
  system_size_.documents += other.system_size_.documents;
  system_size_.bytes += other.system_size_.bytes;
}

std::string TransactionReadSet::top_three_intervals() const {
  std::vector<std::pair<uint64_t, const TabletIndexName*>> counts;
  for (const auto& [name, reads] : read_set_.indexed()) {
    counts.emplace_back(reads.interval_count(), &name);
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  size_t taken = 0;
  for (auto it = counts.rbegin(); it != counts.rend() && taken < 3; ++it, ++taken) {
    if (taken > 0) out += ",";
    out += fmt::format("{}: {}", it->second->to_string(), it->first);
  }
  return out;
}

}  // namespace quorva::database
