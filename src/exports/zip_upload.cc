#include "exports/zip_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "value/value_json.h"

namespace quorva::exports {
namespace {

constexpr std::string_view kTarget = "exports::zip_upload";
// Compressed bytes gathered before they go to the channel writer.
constexpr size_t kFlushBytes = 1 << 20;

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

ZipSnapshotUpload::ZipSnapshotUpload(storage::ChannelWriter& out) : out_(out) {}

runtime::Future<void> ZipSnapshotUpload::open() {
  co_await stream_full_file("README.md", readme_text());
}

runtime::Future<void> ZipSnapshotUpload::flush_if_full() {
  if (buffer_.size() < kFlushBytes) co_return;
  co_await out_.write_all(span_of(buffer_));
  buffer_.clear();
}

runtime::Future<void> ZipSnapshotUpload::stream_full_file(std::string name,
                                                          std::string_view bytes) {
  begin_entry(name);
  co_await write(span_of(bytes));
  co_await end_entry();
}

void ZipSnapshotUpload::begin_entry(std::string_view name) { zip_.begin_entry(name, buffer_); }

runtime::Future<void> ZipSnapshotUpload::write(std::span<const uint8_t> bytes) {
  zip_.write(bytes, buffer_);
  co_await flush_if_full();
}

runtime::Future<void> ZipSnapshotUpload::end_entry() {
  zip_.end_entry(buffer_);
  co_await flush_if_full();
}

runtime::Future<void> ZipSnapshotUpload::finish() {
  zip_.finish(buffer_);
  co_await out_.write_all(span_of(buffer_));
  buffer_.clear();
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
    while (std::optional<common::persistence::LatestDocument> doc = co_await stream->next()) {
      const uint64_t size = doc->value.size();
      usage.track_database_egress(component_path, table_name, size, false);
      usage.track_database_egress_v2(component_path, table_name, size, false);
      co_await upload.write_json_line(
          value::export_object(doc->value.value(), value::ValueFormat::ExportJson));
      documents += 1;
      bytes += size;
      if (rt.monotonic_now() - last_report >= interval) {
        log::info(kTarget, "Export table {} in progress: {} documents, {} bytes written so far",
                  table_name.as_str(), documents, bytes);
        co_await progress(fmt::format("Backing up {}{}: {} / {} documents", table_name.as_str(),
                                      suffix, format_with_commas(documents),
                                      format_with_commas(count)));
        last_report = rt.monotonic_now();
      }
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
