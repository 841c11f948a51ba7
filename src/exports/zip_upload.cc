#include "exports/zip_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_both.h"
#include "value/value_json.h"

namespace quorva::exports {
namespace {

constexpr std::string_view kTarget = "exports::zip_upload";
// Compressed bytes gathered before they go to the channel writer.
constexpr size_t kFlushBytes = 1 << 20;
// A table's documents go to the archive's thread in batches of about this many bytes (or
// documents): large enough that a hand-over costs little, small enough to keep two in memory.
constexpr uint64_t kBatchBytes = 1 << 20;
constexpr size_t kBatchDocuments = 8192;
constexpr size_t kPoolQueue = 4;
constexpr runtime::TaskName kPoolName = "export_deflate";

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view readme_text() {
  return "# Welcome to your Quorva snapshot export!\n"
         "\n"
         "This ZIP file contains a snapshot of the tables in your Quorva deployment.\n"
         "\n"
         "Documents for each table are listed as lines of JSON in\n"
         "<table_name>/documents.jsonl files.\n"
         "\n"
         "For details on the format and how to use this snapshot with npx quorva import,\n"
         "check out [the docs](https://docs.quorva.dev/database/import-export/) or\n"
         "ask us in [Discord](https://quorva.dev/community).\n";
}

std::string format_with_commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// ---- ZipSnapshotUpload

ZipSnapshotUpload::ZipSnapshotUpload(storage::ChannelWriter& out, runtime::RuntimePtr rt)
    : out_(out), state_(std::make_shared<State>()) {
  if (rt) pool_.emplace(std::move(rt), kPoolQueue, 1, kPoolName);
}

runtime::Future<void> ZipSnapshotUpload::open() {
  co_await stream_full_file("README.md", readme_text());
}

runtime::Future<void> ZipSnapshotUpload::flush_if_full() {
  if (state_->buffer.size() < kFlushBytes) co_return;
  co_await out_.write_all(span_of(state_->buffer));
  state_->buffer.clear();
}

runtime::Future<void> ZipSnapshotUpload::stream_full_file(std::string name,
                                                          std::string_view bytes) {
  begin_entry(name);
  co_await write(span_of(bytes));
  co_await end_entry();
}

void ZipSnapshotUpload::begin_entry(std::string_view name) {
  state_->zip.begin_entry(name, state_->buffer);
}

runtime::Future<void> ZipSnapshotUpload::write(std::span<const uint8_t> bytes) {
  state_->zip.write(bytes, state_->buffer);
  co_await flush_if_full();
}

runtime::Future<bool> ZipSnapshotUpload::write_lines(
    std::vector<common::persistence::LatestDocument> documents) {
  auto job = [state = state_, documents = std::move(documents)]() {
    std::string text;
    for (const common::persistence::LatestDocument& doc : documents) {
      json::Writer(text).value(
          value::export_object(doc.value.value(), value::ValueFormat::ExportJson));
      text.push_back('\n');
    }
    state->zip.write(span_of(text), state->buffer);
    return true;
  };
  if (pool_) {
    (void)co_await pool_->execute(std::move(job));
  } else {
    job();
  }
  co_await flush_if_full();
  co_return true;
}

runtime::Future<void> ZipSnapshotUpload::end_entry() {
  state_->zip.end_entry(state_->buffer);
  co_await flush_if_full();
}

runtime::Future<void> ZipSnapshotUpload::finish() {
  state_->zip.finish(state_->buffer);
  co_await out_.write_all(span_of(state_->buffer));
  state_->buffer.clear();
  co_await out_.shutdown();
}

// ---- ZipSnapshotTableUpload

ZipSnapshotTableUpload::ZipSnapshotTableUpload(ZipSnapshotUpload& zip, std::string_view prefix,
                                               std::string_view table_name)
    : zip_(zip) {
  zip_.begin_entry(fmt::format("{}{}/documents.jsonl", prefix, table_name));
}

runtime::Future<void> ZipSnapshotTableUpload::write_json_line(const json::Value& value) {
  line_.clear();
  line_.reserve(128);
  line_ = json::to_string(value);
  line_.push_back('\n');
  co_await zip_.write(span_of(line_));
}

runtime::Future<void> ZipSnapshotTableUpload::close() { co_await zip_.end_entry(); }

ZipSnapshotTableUpload start_system_table(ZipSnapshotUpload& zip, std::string_view prefix,
                                          const value::TableName& table_name) {
  if (!table_name.is_system()) throw errors::Error("Condition failed: `table_name.is_system()`");
  return ZipSnapshotTableUpload(zip, prefix, table_name.as_str());
}

// ---- tables

runtime::Future<void> write_table(ZipSnapshotUpload& zip, runtime::Runtime& rt,
                                  const std::string& prefix,
                                  const common::components::ComponentPath& component_path,
                                  const value::TableName& table_name, uint64_t count,
                                  value::TabletId tablet_id, common::types::IndexId by_id,
                                  table_iteration::MultiTableIterator& iterator,
                                  database::FunctionUsageTracker& usage,
                                  const ProgressCallback& progress) {
  const std::string suffix = component_path.in_component_str();
  const auto interval = *common::knobs::EXPORT_PROGRESS_UPDATE_INTERVAL;
  ZipSnapshotTableUpload upload(zip, prefix, table_name.as_str());
  uint64_t documents = 0;
  uint64_t bytes = 0;
  auto last_report = rt.monotonic_now();
  {
    table_iteration::BoxStream<common::persistence::LatestDocument> stream =
        iterator.stream_documents_in_table(tablet_id, by_id, std::nullopt);
    auto read_batch = [&]() -> runtime::Future<std::vector<common::persistence::LatestDocument>> {
      std::vector<common::persistence::LatestDocument> batch;
      uint64_t batch_bytes = 0;
      while (batch.size() < kBatchDocuments && batch_bytes < kBatchBytes) {
        std::optional<common::persistence::LatestDocument> doc = co_await stream->next();
        if (!doc) break;
        const uint64_t size = doc->value.size();
        usage.track_database_egress(component_path, table_name, size, false);
        usage.track_database_egress_v2(component_path, table_name, size, false);
        batch.push_back(std::move(*doc));
        documents += 1;
        bytes += size;
        batch_bytes += size;
        if (rt.monotonic_now() - last_report >= interval) {
          log::info(kTarget, "Export table {} in progress: {} documents, {} bytes written so far",
                    table_name.as_str(), documents, bytes);
          co_await progress(fmt::format("Backing up {}{}: {} / {} documents", table_name.as_str(),
                                        suffix, format_with_commas(documents),
                                        format_with_commas(count)));
          last_report = rt.monotonic_now();
        }
      }
      co_return batch;
    };
    // Reading batch k+1 overlaps serializing and deflating batch k.
    std::vector<common::persistence::LatestDocument> batch = co_await read_batch();
    while (!batch.empty()) {
      auto [next, written] = co_await runtime::try_join_both(read_batch(), zip.write_lines(std::move(batch)));
      (void)written;
      batch = std::move(next);
    }
  }
  log::info(kTarget, "Export table {} complete: {} documents, {} bytes", table_name.as_str(),
            documents, bytes);
  co_await upload.close();
  co_await zip.stream_full_file(
      fmt::format("{}{}/generated_schema.jsonl", prefix, table_name.as_str()), "\"uniform\"\n");
}

runtime::Future<void> write_tables_table(ZipSnapshotUpload& zip, const std::string& prefix,
                                         const value::TableNamespace& ns,
                                         const ExportTables& tables) {
  ZipSnapshotTableUpload upload =
      start_system_table(zip, prefix, value::TableName::from_str("_tables"));
  std::vector<std::pair<value::TableNumber, value::TableName>> listed;
  for (const auto& [tablet, table] : tables) {
    if (table.table_namespace == ns) listed.emplace_back(table.number, table.name);
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.as_str() < b.second.as_str();
  });
  for (const auto& [number, name] : listed) {
    json::Object line;
    line.push_back("name", json::Value(name.as_str()));
    line.push_back("id", json::Value(static_cast<int64_t>(number.value())));
    co_await upload.write_json_line(json::Value(std::move(line)));
  }
  co_await upload.close();
}

}  // namespace quorva::exports
