#include "exports/zip_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_both.h"
#include "common/runtime/join_set.h"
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
// Entries are deflated in blocks of this many bytes, at most this many at once: the blocks of an
// entry start at fixed offsets, so the archive's bytes do not depend on how its data arrives.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr size_t kDeflateThreads = 4;
constexpr size_t kPoolQueue = 2 * kDeflateThreads;
constexpr size_t kWindow = 32 * 1024;
constexpr runtime::TaskName kPoolName = "export_deflate";
constexpr runtime::TaskName kBlockTask = "export_deflate_block";

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Blocks [from, from + count * kBlockBytes) of `text` (the last one maybe shorter, ending at the
// text's end), each deflated on the pool, in order.
runtime::Future<std::vector<zip::DeflatedBlock>> deflate_blocks(
    std::shared_ptr<runtime::BoundedThreadPool> pool, std::shared_ptr<const std::string> text,
    size_t from, size_t count) {
  auto block = [text, from](size_t i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
    const size_t begin = from + i * kBlockBytes;
    const size_t end = std::min(text->size(), begin + kBlockBytes);
    return zip::deflate_block({bytes, begin}, {bytes + begin, end - begin});
  };
  std::vector<zip::DeflatedBlock> out(count);
  if (!pool || count == 1) {
    for (size_t i = 0; i < count; ++i) {
      if (pool) {
        // Named, not a temporary of the co_await expression (g++ 12 frees those twice).
        auto job = [block, i] { return block(i); };
        out[i] = co_await pool->execute(std::move(job));
      } else {
        out[i] = block(i);
      }
    }
    co_return out;
  }
  // In waves of at most one block a thread, so that the pool's queue never overflows.
  for (size_t wave = 0; wave < count; wave += kDeflateThreads) {
    runtime::JoinSet<std::pair<size_t, zip::DeflatedBlock>> set;
    for (size_t i = wave; i < std::min(count, wave + kDeflateThreads); ++i) {
      auto one = [](std::shared_ptr<runtime::BoundedThreadPool> pool, decltype(block) block,
                    size_t i) -> runtime::Future<std::pair<size_t, zip::DeflatedBlock>> {
        auto job = [block, i] { return block(i); };
        zip::DeflatedBlock b = co_await pool->execute(std::move(job));
        co_return std::pair<size_t, zip::DeflatedBlock>(i, std::move(b));
      };
      set.spawn(kBlockTask, one(pool, block, i));
    }
    while (auto outcome = co_await set.join_next()) {
      auto [i, b] = std::move(*outcome).get();
      out[i] = std::move(b);
    }
  }
  co_return out;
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
  if (rt) {
    pool_ = std::make_shared<runtime::BoundedThreadPool>(std::move(rt), kPoolQueue,
                                                         kDeflateThreads, kPoolName);
  }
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
  state_->pending.clear();
  state_->pending_from = 0;
  state_->blocks = false;
}

runtime::Future<void> ZipSnapshotUpload::deflate_pending(bool all) {
  State& st = *state_;
  const size_t waiting = st.pending.size() - st.pending_from;
  size_t count = 0;
  if (all) {
    count = (waiting + kBlockBytes - 1) / kBlockBytes;
  } else if (waiting >= kDeflateThreads * kBlockBytes) {
    count = waiting / kBlockBytes;
  }
  if (count == 0) co_return;
  const size_t from = st.pending_from;
  const size_t end = std::min(st.pending.size(), from + count * kBlockBytes);
  auto text = std::make_shared<const std::string>(std::move(st.pending));
  std::vector<zip::DeflatedBlock> blocks = co_await deflate_blocks(pool_, text, from, count);
  State& after = *state_;
  for (const zip::DeflatedBlock& b : blocks) {
    after.zip.write_deflated(b.bytes, b.crc, b.size, after.buffer);
  }
  const size_t keep_from = end - std::min(end, kWindow);
  after.pending.assign(*text, keep_from);
  after.pending_from = end - keep_from;
  co_await flush_if_full();
}

runtime::Future<void> ZipSnapshotUpload::write(std::span<const uint8_t> bytes) {
  if (!state_->blocks) {
    state_->zip.write(bytes, state_->buffer);
    co_await flush_if_full();
    co_return;
  }
  // A wave of blocks at a time, so that a large write is never copied whole.
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kDeflateThreads * kBlockBytes);
    state_->pending.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
    co_await deflate_pending(false);
  }
}

runtime::Future<bool> ZipSnapshotUpload::write_lines(
    std::vector<common::persistence::LatestDocument> documents) {
  // From here the entry is deflated in blocks (the ZIP writer refuses them after other bytes).
  state_->blocks = true;
  // The lines are appended to the entry's waiting bytes on the pool's thread.
  auto job = [state = state_, documents = std::move(documents)]() {
    std::string& text = state->pending;
    for (const common::persistence::LatestDocument& doc : documents) {
      json::Writer(text).value(
          value::export_object(doc.value.value(), value::ValueFormat::ExportJson));
      text.push_back('\n');
    }
    return true;
  };
  if (pool_) {
    (void)co_await pool_->execute(std::move(job));
  } else {
    job();
  }
  co_await deflate_pending(false);
  co_return true;
}

runtime::Future<void> ZipSnapshotUpload::end_entry() {
  if (state_->blocks) co_await deflate_pending(true);
  state_->zip.end_entry(state_->buffer);
  state_->pending.clear();
  state_->pending_from = 0;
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
