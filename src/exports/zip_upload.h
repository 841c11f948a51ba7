#pragma once
// The writers of single entries of a snapshot archive. `ZipSnapshotUpload` owns the archive's ZIP
// writer over the channel writer that carries its bytes to export storage: entries are written
// one after another, each deflated as its bytes arrive, and handed on in chunks, so an archive is
// never held whole. `ZipSnapshotTableUpload` is one open JSON-lines entry. `write_table` writes a
// user table's documents and generated-schema entries; `write_tables_table` a component's
// `_tables` entry.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "base/zip/zip_deflate_stream_writer.h"
#include "common/components/component_path.h"
#include "common/persistence/rows.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "database/usage.h"
#include "exports/export_provider.h"
#include "storage/buffered_upload.h"
#include "table_iteration/table_iterator.h"
#include "value/table_mapping.h"

namespace quorva::exports {

// The archive's README.md.
std::string_view readme_text();

// 1234567 as "1,234,567".
std::string format_with_commas(uint64_t n);

// What the export knows of one user table at its snapshot.
struct ExportTable {
  value::TableNamespace table_namespace;
  value::TableNumber number;
  value::TableName name;
  uint64_t count = 0;
};
using ExportTables = std::map<value::TabletId, ExportTable>;

class ZipSnapshotUpload {
 public:
  // The channel writer must outlive this object. With a runtime, deflating runs on a thread of
  // the archive's own (`write_lines`), so that it overlaps the reading of the next documents;
  // without one it runs on the calling task.
  // Entries of documents are deflated in blocks (`zip::deflate_block`), several at once on that
  // thread pool.
  explicit ZipSnapshotUpload(storage::ChannelWriter& out, runtime::RuntimePtr rt = nullptr);
  // Writes README.md.
  runtime::Future<void> open();

  // One complete entry from bytes held in memory.
  runtime::Future<void> stream_full_file(std::string name, std::string_view bytes);
  // Entries streamed by their writer: one open at a time.
  void begin_entry(std::string_view name);
  runtime::Future<void> write(std::span<const uint8_t> bytes);
  // The documents serialized as compact JSON lines in the lossless export form and written into
  // the open entry, both on the archive's thread; the documents are owned by that work. One call
  // at a time, and no other call while it runs.
  runtime::Future<bool> write_lines(std::vector<common::persistence::LatestDocument> documents);
  runtime::Future<void> end_entry();
  // The central directory and end records, then the last chunk.
  runtime::Future<void> finish();

 private:
  runtime::Future<void> flush_if_full();
  // Deflates the open entry's whole blocks once there are enough to keep the pool's threads
  // busy, or with `all` every byte still waiting, and writes them into the entry.
  runtime::Future<void> deflate_pending(bool all);

  // The writer and its output; shared with work on the archive's thread, which keeps it alive
  // when the task that waits for that work is dropped first.
  struct State {
    zip::ZipDeflateStreamWriter zip;
    std::string buffer;
    // The open entry's bytes not yet deflated, from `pending_from`, after up to 32 KiB of those
    // before them (the next block's dictionary).
    std::string pending;
    size_t pending_from = 0;
    // The open entry is deflated in blocks: one that `write_lines` writes into. Any other entry
    // (stored files, README, system tables) is deflated as its bytes arrive, on the calling task.
    bool blocks = false;
  };

  storage::ChannelWriter& out_;
  std::shared_ptr<State> state_;
  std::shared_ptr<runtime::BoundedThreadPool> pool_;
};

class ZipSnapshotTableUpload {
 public:
  // Opens `{prefix}{table_name}/documents.jsonl`.
  ZipSnapshotTableUpload(ZipSnapshotUpload& zip, std::string_view prefix,
                         std::string_view table_name);
  // One compact JSON line.
  runtime::Future<void> write_json_line(const json::Value& value);
  runtime::Future<void> close();

 private:
  ZipSnapshotUpload& zip_;
  std::string line_;
};

// `{prefix}{table_name}/documents.jsonl` for a system table's name ("_tables", "_storage");
// any other name fails with "Condition failed: `table_name.is_system()`" and opens nothing.
ZipSnapshotTableUpload start_system_table(ZipSnapshotUpload& zip, std::string_view prefix,
                                          const value::TableName& table_name);

// The table's documents at the snapshot in by-id order, each counted as database egress, then
// its generated-schema entry ("uniform"). Documents are read in batches; while one batch is
// serialized and deflated the next is read.
runtime::Future<void> write_table(ZipSnapshotUpload& zip, runtime::Runtime& rt,
                                  const std::string& prefix,
                                  const common::components::ComponentPath& component_path,
                                  const value::TableName& table_name, uint64_t count,
                                  value::TabletId tablet_id, common::types::IndexId by_id,
                                  table_iteration::MultiTableIterator& iterator,
                                  database::FunctionUsageTracker& usage,
                                  const ProgressCallback& progress);

// The namespace's user tables as {"name", "id"} lines, by number then name.
runtime::Future<void> write_tables_table(ZipSnapshotUpload& zip, const std::string& prefix,
                                         const value::TableNamespace& ns,
                                         const ExportTables& tables);

}  // namespace quorva::exports
