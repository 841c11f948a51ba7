#pragma once
// A segment: one unit of the vector engine, in a directory of its own. For a set of points it
// holds one vector storage and one vector index per named vector, a payload index with the points'
// payloads, a point-id tracker (external ids, offsets, versions) and one key-value database that
// several of these write into.
//
// Every write carries an operation number. The segment remembers the highest number applied
// (its version) and, per point, the number of the last operation that changed it: older writes
// are skipped and reported as not applied, equal ones apply again, so a log of operations can be
// replayed any number of times. After a write fails with a ServiceError, writes with higher
// numbers are refused until the failed one is repeated successfully.
//
// The caller serialises writes against every other operation of one segment; a flush may run on
// its own thread ("background_flush") and touches only the flush routines it was handed.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/data_types/query.h"
#include "vector_engine/segment/data_types/vectors.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/index/vector_index.h"
#include "vector_engine/segment/segment/segment_state.h"
#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/types/filter.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

struct VectorData {
  VectorStorageCell vector_storage;
  VectorIndexCell vector_index;
  std::shared_ptr<std::optional<QuantizedVectors>> quantized_vectors;
};

struct FailedOperationState {
  SeqNumberType version = 0;
  std::optional<ExtendedPointId> point_id;
  OperationError error;
};

struct WithPayload {
  bool include_payload = false;
  std::optional<PayloadSelector> selector;
};

// All vectors, none, or the listed names.
struct WithVector {
  std::variant<bool, std::vector<std::string>> value = false;
};

struct ScoredPoint {
  ExtendedPointId id;
  SeqNumberType version = 0;
  ScoreType score = 0;
  std::optional<Payload> payload;
  std::optional<VectorStruct> vector;
};

struct PayloadIndexInfo {
  PayloadSchemaType data_type = PayloadSchemaType::kKeyword;
  std::optional<PayloadSchemaParams> params;
  size_t points = 0;
};

struct VectorDataInfo {
  size_t num_vectors = 0;
  size_t num_indexed_vectors = 0;
  size_t num_deleted_vectors = 0;
};

struct SegmentInfo {
  SegmentType segment_type = SegmentType::kPlain;
  size_t num_vectors = 0;
  size_t num_points = 0;
  size_t num_indexed_vectors = 0;
  size_t num_deleted_vectors = 0;
  size_t ram_usage_bytes = 0;
  size_t disk_usage_bytes = 0;
  bool is_appendable = false;
  std::vector<std::pair<std::string, PayloadIndexInfo>> index_schema;
  std::map<std::string, VectorDataInfo> vector_data;
};

struct SegmentTelemetry {
  SegmentInfo info;
  SegmentConfig config;
  std::vector<VectorIndexSearchesTelemetry> vector_index_searches;
  std::vector<PayloadIndexTelemetry> payload_field_indices;
};

// The version that the last completed flush wrote, shared with the flush job.
struct PersistedVersion {
  std::mutex mutex;
  std::optional<SeqNumberType> version;
};

class Segment {
 public:
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  // Waits for a running background flush (its error is ignored).
  ~Segment();

  // True when an existing point was replaced; false for a new point or a skipped operation.
  bool upsert_point(SeqNumberType op_num, const ExtendedPointId& point_id, NamedVectors vectors);
  // True when the point was deleted; false when absent or skipped.
  bool delete_point(SeqNumberType op_num, const ExtendedPointId& point_id);
  bool set_payload(SeqNumberType op_num, const ExtendedPointId& point_id, const Payload& payload,
                   const JsonPathV2* key);
  bool create_field_index(SeqNumberType op_num, const JsonPathV2& key,
                          const std::optional<PayloadFieldSchema>& schema);

  // Best first. A stop flag seen set after the index search gives Cancelled "Operation is stopped
  // externally".
  std::vector<ScoredPoint> search(const std::string& vector_name, const QueryVector& query,
                                  const WithPayload& with_payload, const WithVector& with_vector,
                                  const Filter* filter, size_t top, const SearchParams* params,
                                  const StopFlag& stop) const;
  std::vector<ScoredPoint> process_search_result(const std::vector<ScoredPointOffset>& hits,
                                                 const WithPayload& with_payload,
                                                 const WithVector& with_vector) const;

  size_t total_point_count() const;
  size_t available_point_count() const;
  size_t deleted_point_count() const;
  SegmentInfo info() const;
  SegmentTelemetry get_telemetry_data(bool detailed) const;
  // The point's vectors that are not flagged deleted, owned.
  NamedVectors all_vectors_by_offset(PointOffsetType offset) const;

  // Runs every part's flush routine in a fixed order, then writes "segment.json"; in the calling
  // thread when `sync`, else on a background thread (returning the previous flushed version).
  SeqNumberType flush(bool sync);
  // Waits for a running background flush; throws the error it reported.
  std::unique_lock<std::mutex> lock_flushing();
  void save_current_state() const;
  SegmentState get_state() const { return SegmentState{version_, config_}; }
  // Writes the segment's snapshot archive into `snapshot_dir` (see snapshot.h).
  std::filesystem::path take_snapshot(const std::filesystem::path& temp_dir,
                                      const std::filesystem::path& snapshot_dir);

  const std::optional<SeqNumberType>& version() const { return version_; }
  std::optional<SeqNumberType> flushed_version() const;
  const std::filesystem::path& segment_path() const { return segment_path_; }
  const SegmentConfig& config() const { return config_; }
  bool appendable() const { return appendable_; }
  SegmentType segment_type() const { return segment_type_; }
  const std::optional<FailedOperationState>& failed_operation() const { return failed_operation_; }
  const IdTrackerCell& id_tracker() const { return id_tracker_; }
  const std::map<std::string, VectorData>& vector_data() const { return vector_data_; }
  const PayloadIndexCell& payload_index() const { return payload_index_; }
  const DbHandle& database() const { return database_; }

  // Raises the version to at least `v` (the segment builder's merge).
  void raise_version(SeqNumberType v) {
    if (!version_ || *version_ < v) version_ = v;
  }

 private:
  friend class SegmentFactory;
  Segment() = default;

  struct Applied {
    bool applied;
    PointOffsetType offset;
  };
  // The shared steps of versioned point operations.
  template <typename Body>
  bool apply_point_operation(SeqNumberType op_num, const ExtendedPointId& point_id, Body&& body);
  template <typename Body>
  bool apply_segment_operation(SeqNumberType op_num, Body&& body);
  void check_not_failed(SeqNumberType op_num) const;
  void record_failure(const OperationError& error, SeqNumberType op_num,
                      std::optional<ExtendedPointId> point_id);
  void clear_failure_for(const std::optional<ExtendedPointId>& point_id);
  Applied upsert_body(std::optional<PointOffsetType> existing, const ExtendedPointId& point_id,
                      const NamedVectors& vectors);

  struct FlushWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::optional<std::variant<SeqNumberType, OperationError>>> result;
  };

  std::optional<SeqNumberType> version_;
  std::filesystem::path segment_path_;
  std::optional<FailedOperationState> failed_operation_;
  SegmentConfig config_;
  std::shared_ptr<PersistedVersion> persisted_version_ = std::make_shared<PersistedVersion>();
  IdTrackerCell id_tracker_;
  std::map<std::string, VectorData> vector_data_;
  PayloadIndexCell payload_index_;
  DbHandle database_;
  std::mutex flush_mutex_;
  std::optional<FlushWorker> flush_worker_;
  bool appendable_ = true;
  SegmentType segment_type_ = SegmentType::kPlain;
};

// Checks of query vectors against the configuration; they stop at the first vector that fails.
const VectorDataConfig& get_vector_config_or_error(const std::string& name,
                                                   const SegmentConfig& config);
const SparseVectorDataConfig& get_sparse_vector_config_or_error(const std::string& name,
                                                                const SegmentConfig& config);
void check_query_vector(const QueryVector& query, const VectorDataConfig& config);
void check_query_sparse_vector(const QueryVector& query, const SparseVectorDataConfig& config);
void check_vector(const std::string& name, const QueryVector& query, const SegmentConfig& config);
void check_named_vectors(const NamedVectors& vectors, const SegmentConfig& config);

// The per-vector directories: the prefix alone for the empty name, else prefix-name.
std::filesystem::path get_vector_storage_path(const std::filesystem::path& segment_path,
                                              const std::string& vector_name);
std::filesystem::path get_vector_index_path(const std::filesystem::path& segment_path,
                                            const std::string& vector_name);
// The column family of a named vector: "vector" or "vector-name".
std::string vector_column_name(const std::string& vector_name);

}  // namespace quorva::segment
