#pragma once
// The index meta file "meta.json" and the records it holds: the index settings, the segments
// (id, document count, deletes), the schema, the opstamp and an optional payload. Written whole
// and atomically as pretty JSON with a final line feed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "lumivar/schema/schema.h"
#include "lumivar/store/compressor.h"

namespace quorva::lumivar {

class Directory;

inline constexpr const char* kMetaFilepath = "meta.json";

// A segment's 128-bit UUID; segments order by its bytes.
struct SegmentId {
  std::array<uint8_t, 16> bytes{};

  // A fresh random version-4 UUID.
  static SegmentId generate_random();
  // The hyphenated 36-character form, or the 32 digits.
  static std::optional<SegmentId> parse(std::string_view text);
  // 32 lower-case hexadecimal digits: the stem of the segment's file names.
  std::string uuid_string() const;
  std::string short_uuid_string() const { return uuid_string().substr(0, 8); }
  // 8-4-4-4-12, as meta.json writes it.
  std::string hyphenated() const;
  // "Seg(\"xxxxxxxx\")"
  std::string debug_string() const { return "Seg(\"" + short_uuid_string() + "\")"; }
  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
};

enum class SegmentComponent { kPostings, kPositions, kFastFields, kFieldNorms, kTerms, kStore, kTempStore, kDelete };
// ".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".store.temp"; ".del" is formed with
// the delete opstamp.
std::string_view component_extension(SegmentComponent c);

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

enum class Order { kAsc, kDesc };

struct IndexSortByField {
  std::string field;
  Order order = Order::kAsc;
  friend bool operator==(const IndexSortByField&, const IndexSortByField&) = default;
};

struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  Compressor docstore_compression = Compressor::lz4();
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  std::shared_ptr<std::atomic<bool>> includes_temp_store = std::make_shared<std::atomic<bool>>(false);
};

class LiveSegmentRegistry;

// A shared handle on one registered segment record: the segment stays among the registry's live
// records while any copy exists.
class SegmentMeta {
 public:
  SegmentMeta() = default;
  const SegmentId& id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  uint32_t num_deleted_docs() const { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<uint64_t> delete_opstamp() const {
    return inner_->deletes ? std::optional<uint64_t>(inner_->deletes->opstamp) : std::nullopt;
  }
  bool includes_temp_store() const { return inner_->includes_temp_store->load(); }

  // The file name of one component: the 32-digit id and the extension ("." + opstamp + ".del"
  // for deletes).
  std::string relative_path(SegmentComponent c) const;
  // The meta of a freshly written segment, registered in the same registry. The record must have
  // no documents and no deletes yet.
  SegmentMeta with_max_doc(uint32_t max_doc) const;

  json::Value to_json() const;

 private:
  friend class LiveSegmentRegistry;
  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<LiveSegmentRegistry> registry_;
};

class LiveSegmentRegistry : public std::enable_shared_from_this<LiveSegmentRegistry> {
 public:
  static std::shared_ptr<LiveSegmentRegistry> create() { return std::shared_ptr<LiveSegmentRegistry>(new LiveSegmentRegistry()); }
  SegmentMeta register_meta(InnerSegmentMeta meta);
  // The ids of every record some handle still holds.
  std::vector<SegmentId> live_ids();

 private:
  LiveSegmentRegistry() = default;
  std::mutex mu_;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> records_;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  json::Value to_json() const;
  // The pretty JSON text (without the final line feed).
  std::string to_pretty_json() const;
};

json::Value index_settings_to_json(const IndexSettings& s);

// Writes "meta.json" through `directory`: pretty JSON and a line feed, after syncing the
// folder, with the directory's atomic write. Errors are `LumivarError::IoError`.
void save_metas(const IndexMeta& meta, Directory& directory);
// Reads and checks "meta.json" and registers its segments in `registry`. A missing or unreadable
// file is `OpenReadError`; one that does not parse is `DataCorruption`.
IndexMeta load_metas(const Directory& directory, LiveSegmentRegistry& registry);

}  // namespace quorva::lumivar
