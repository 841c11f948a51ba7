#include "vector_engine/segment/vector_storage/appendable_mmap_dense_vector_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <system_error>

#include "base/json/record.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

namespace fs = std::filesystem;
using brenix_common::IoError;

std::string ChunkedMmapConfig::to_json() const {
  return fmt::format(R"({{"chunk_size_bytes":{},"chunk_size_vectors":{},"dim":{}}})",
                     chunk_size_bytes, chunk_size_vectors, dim);
}

ChunkedMmapConfig ChunkedMmapConfig::from_json(std::string_view text) {
  json::Reader r(text);
  ChunkedMmapConfig c;
  constexpr std::string_view kExpected = "struct ChunkedMmapConfig";
  if (r.peek() == json::Kind::kArray) {
    r.begin_array();
    uint64_t* fields[] = {&c.chunk_size_bytes, &c.chunk_size_vectors, &c.dim};
    for (size_t i = 0; i < 3; ++i) {
      if (!r.next_element()) {
        r.fail_data(json::invalid_length(i, "struct ChunkedMmapConfig with 3 elements"));
      }
      *fields[i] = json::read_int<uint64_t>(r, "u64");
    }
    if (r.next_element()) r.fail_syntax("trailing characters");
  } else {
    json::expect_object(r, kExpected);
    static constexpr std::string_view kFields[] = {"chunk_size_bytes", "chunk_size_vectors", "dim"};
    json::StructReader s(r, kFields);
    while (auto f = s.next()) {
      const uint64_t v = json::read_int<uint64_t>(r, "u64");
      if (*f == 0) c.chunk_size_bytes = v;
      if (*f == 1) c.chunk_size_vectors = v;
      if (*f == 2) c.dim = v;
    }
    s.require(0);
    s.require(1);
    s.require(2);
  }
  r.finish();
  return c;
}

namespace {

brenix_common::MmapSliceF32 map_chunk(const fs::path& path, uint64_t expected_bytes) {
  auto mmap = brenix_common::open_write_mmap(path);
  if (mmap->size() != expected_bytes) {
    throw OperationError::service_error(fmt::format("Chunk file {} is {} bytes long, expected {}",
                                                    path.string(), mmap->size(), expected_bytes));
  }
  return brenix_common::MmapSliceF32::try_slice_from(std::move(mmap));
}

// chunk_<n>.mmap: a non-empty unsigned decimal (a leading "+" accepted).
std::optional<uint64_t> chunk_number(const std::string& name) {
  constexpr std::string_view kPrefix = "chunk_";
  constexpr std::string_view kSuffix = ".mmap";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return std::nullopt;
  std::string_view digits(name.data() + kPrefix.size(),
                          name.size() - kPrefix.size() - kSuffix.size());
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

ChunkedMmapVectors ChunkedMmapVectors::open(const fs::path& dir, size_t dim) {
  if (dim == 0) throw OperationError::service_error("The vector's dimension cannot be 0");
  if (dim > kMaxDim) {
    throw OperationError::service_error(fmt::format(
        "The vector's dimension {} is above the limit of {} for {}", dim, kMaxDim, dir.string()));
  }
  return convert_errors([&] {
    ChunkedMmapVectors v;
    v.dir_ = dir;
    fs::create_directories(dir);
    const fs::path status_path = dir / "status.dat";
    std::error_code ec;
    if (!fs::exists(status_path, ec)) brenix_common::create_and_ensure_length(status_path, 8);
    v.status_ =
        brenix_common::MmapValue<uint64_t>::try_from(brenix_common::open_write_mmap(status_path));

    const fs::path config_path = dir / "config.json";
    if (!fs::exists(config_path, ec)) {
      v.config_.dim = dim;
      v.config_.chunk_size_vectors = kMaxChunkBytes / (4 * dim);
      v.config_.chunk_size_bytes = v.config_.chunk_size_vectors * 4 * dim;
      const std::string text = v.config_.to_json();
      const int fd = ::open(config_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw IoError::last_os_error();
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      const int err = errno;
      ::close(fd);
      if (!ok) throw IoError::from_errno(err);
    } else {
      const std::string text = brenix_common::read_file(config_path);
      try {
        v.config_ = ChunkedMmapConfig::from_json(text);
      } catch (const errors::Error& e) {
        const auto* j = json::find_json_error(e);
        throw OperationError::service_error("Json error: " + (j ? j->display() : e.display()));
      }
      if (v.config_.dim != dim) {
        throw OperationError::service_error(
            fmt::format("Wrong configuration in {}: expected {}, found {}", config_path.string(),
                        v.config_.dim, dim));
      }
      if (v.config_.chunk_size_vectors == 0 ||
          v.config_.chunk_size_bytes / 4 / v.config_.dim < v.config_.chunk_size_vectors) {
        throw OperationError::service_error(fmt::format(
            "Wrong configuration in {}: chunks of {} bytes cannot hold {} vectors of dimension {}",
            config_path.string(), v.config_.chunk_size_bytes, v.config_.chunk_size_vectors,
            v.config_.dim));
      }
    }

    // read_mmaps
    std::map<uint64_t, fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      if (auto n = chunk_number(entry.path().filename().string())) found[*n] = entry.path();
    }
    for (uint64_t n = 0; n < found.size(); ++n) {
      auto it = found.find(n);
      if (it == found.end()) {
        throw OperationError::service_error(
            fmt::format("Missing mmap chunk {} in {}", n, dir.string()));
      }
      v.chunks_.push_back(map_chunk(it->second, v.config_.chunk_size_bytes));
    }
    const uint64_t count = v.status_.get();
    if (count > v.chunks_.size() * v.config_.chunk_size_vectors) {
      throw OperationError::service_error(
          fmt::format("The vector count {} in {} is beyond the {} chunks of {} vectors", count,
                      status_path.string(), v.chunks_.size(), v.config_.chunk_size_vectors));
    }
    return v;
  });
}

void ChunkedMmapVectors::insert(PointOffsetType key, std::span<const float> vector) {
  const uint64_t c = key / config_.chunk_size_vectors;
  convert_errors([&] {
    while (chunks_.size() <= c) {
      const fs::path path = dir_ / fmt::format("chunk_{}.mmap", chunks_.size());
      brenix_common::create_and_ensure_length(path, config_.chunk_size_bytes);
      chunks_.push_back(map_chunk(path, config_.chunk_size_bytes));
    }
  });
  float* slot = chunks_[c].data() + (key % config_.chunk_size_vectors) * config_.dim;
  const size_t n = vector.size() < config_.dim ? vector.size() : config_.dim;
  std::copy(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(n), slot);
  if (key >= status_.get()) status_.set(uint64_t{key} + 1);
}

Flusher ChunkedMmapVectors::flusher() const {
  std::vector<brenix_common::MmapFlusher> routines;
  for (const auto& c : chunks_) routines.push_back(c.flusher());
  routines.push_back(status_.flusher());
  return [routines = std::move(routines)] {
    convert_errors([&] {
      for (const auto& r : routines) r();
    });
  };
}

std::vector<fs::path> ChunkedMmapVectors::files() const {
  std::vector<fs::path> out = {dir_ / "config.json", dir_ / "status.dat"};
  for (size_t i = 0; i < chunks_.size(); ++i) out.push_back(dir_ / fmt::format("chunk_{}.mmap", i));
  return out;
}

std::unique_ptr<AppendableMmapDenseVectorStorage> AppendableMmapDenseVectorStorage::open(
    const fs::path& dir, size_t dim, Distance distance, const StopFlag& stop) {
  convert_errors([&] { fs::create_directories(dir); });
  auto vectors = ChunkedMmapVectors::open(dir / "vectors", dim);
  auto deleted = DynamicMmapFlags::open(dir / "deleted");
  std::unique_ptr<AppendableMmapDenseVectorStorage> s(
      new AppendableMmapDenseVectorStorage(std::move(vectors), std::move(deleted), distance));
  const size_t n = s->vectors_.len();
  for (size_t i = 0; i < n; ++i) {
    if (i < s->deleted_.len() && s->deleted_.get(i)) s->deleted_count_ += 1;
    check_process_stopped(stop);
  }
  return s;
}

std::optional<bool> AppendableMmapDenseVectorStorage::set_deleted(PointOffsetType key,
                                                                  bool deleted) {
  if (key >= vectors_.len()) return std::nullopt;
  if (key >= deleted_.len()) deleted_.set_len(size_t{key} + 1);
  const bool was = deleted_.replace(key, deleted);
  if (!was && deleted) deleted_count_ += 1;
  if (was && !deleted) deleted_count_ -= 1;
  return was;
}

void AppendableMmapDenseVectorStorage::insert_vector(PointOffsetType key, const VectorRef& vector) {
  if (vector.kind() == VectorKind::kSparse) throw OperationError::wrong_sparse();
  if (vector.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
  vectors_.insert(key, vector.dense());
  set_deleted(key, false);
}

OffsetRange AppendableMmapDenseVectorStorage::update_from(const VectorStorageEnum& other,
                                                          std::span<const PointOffsetType> ids,
                                                          const StopFlag& stop) {
  const auto start = static_cast<PointOffsetType>(vectors_.len());
  for (PointOffsetType id : ids) {
    check_process_stopped(stop);
    const CowVector v = other.get_vector(id);
    const VectorRef ref = v.as_ref();
    if (ref.kind() == VectorKind::kSparse) throw OperationError::wrong_sparse();
    if (ref.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
    const bool deleted = other.is_deleted_vector(id);
    const auto key = static_cast<PointOffsetType>(vectors_.len());
    vectors_.insert(key, ref.dense());
    set_deleted(key, deleted);
  }
  return OffsetRange{start, static_cast<PointOffsetType>(vectors_.len())};
}

Flusher AppendableMmapDenseVectorStorage::flusher() const {
  return [vectors = vectors_.flusher(), deleted = deleted_.flusher()] {
    vectors();
    deleted();
  };
}

std::vector<fs::path> AppendableMmapDenseVectorStorage::files() const {
  auto out = vectors_.files();
  for (auto& f : deleted_.files()) out.push_back(f);
  return out;
}

}  // namespace quorva::segment
