#pragma once
// "hnsw_config.json": the parameters a graph was built with, so that a graph on disk is always
// searched with them. Written compactly with every key (absent values as null); read with keys
// in any order, unknown keys skipped, "indexing_threshold" taken as "full_scan_threshold".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::segment {

struct HnswGraphConfig {
  uint64_t m = 0;
  uint64_t m0 = 0;
  uint64_t ef_construct = 0;
  uint64_t ef = 0;
  // A number of points: below it a filtered search scans instead of walking the graph.
  uint64_t full_scan_threshold = 0;
  uint64_t max_indexing_threads = 0;
  std::optional<uint64_t> payload_m;
  std::optional<uint64_t> payload_m0;
  std::optional<uint64_t> indexed_vector_count;

  // m0 = 2m, ef = ef_construct, payload_m0 = 2 payload_m.
  static HnswGraphConfig make(uint64_t m, uint64_t ef_construct, uint64_t full_scan_threshold,
                              uint64_t max_indexing_threads, std::optional<uint64_t> payload_m,
                              std::optional<uint64_t> indexed_vector_count);

  std::string to_json() const;
  static HnswGraphConfig from_json(std::string_view text);
  static std::filesystem::path get_config_path(const std::filesystem::path& dir) {
    return dir / "hnsw_config.json";
  }
  // Throws OperationError.
  static HnswGraphConfig load(const std::filesystem::path& path);
  void save(const std::filesystem::path& path) const;

  friend bool operator==(const HnswGraphConfig&, const HnswGraphConfig&) = default;
};

}  // namespace quorva::segment
