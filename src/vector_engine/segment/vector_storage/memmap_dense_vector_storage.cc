#include "vector_engine/segment/vector_storage/memmap_dense_vector_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/log/log.h"
#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

namespace fs = std::filesystem;
using brenix_common::IoError;

namespace {

constexpr std::string_view kTarget = "segment::vector_storage::mmap_dense_vectors";

size_t deleted_flags_bytes(size_t count) {
  const size_t bytes = (count + 7) / 8;
  return (bytes + 7) / 8 * 8;
}

// Logs "Error while: {}" with the context at debug level and passes the error on.
template <typename F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return f();
  } catch (...) {
    log::debug("segment::common::error_logging", "Error while: {}", context);
    throw;
  }
}

void ensure_mmap_file_size(const fs::path& path, const char header[4],
                           std::optional<uint64_t> length) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw IoError::last_os_error();
    const bool ok = ::write(fd, header, 4) == 4 &&
                    (!length || ::ftruncate(fd, static_cast<off_t>(*length)) == 0);
    const int err = errno;
    ::close(fd);
    if (!ok) throw IoError::from_errno(err);
    return;
  }
  if (length) brenix_common::create_and_ensure_length(path, *length);
}

}  // namespace

std::unique_ptr<MmapDenseVectors> MmapDenseVectors::open(const fs::path& vectors_path,
                                                         const fs::path& deleted_path, size_t dim,
                                                         bool with_async_io) {
  if (dim == 0) throw OperationError::service_error("The vector's dimension cannot be 0");
  return convert_errors([&] {
    std::unique_ptr<MmapDenseVectors> s(new MmapDenseVectors());
    s->dim_ = dim;
    with_context("Create mmap data file",
                 [&] { ensure_mmap_file_size(vectors_path, "data", std::nullopt); });
    s->mmap_ = with_context("Open mmap for reading",
                            [&] { return brenix_common::open_read_mmap(vectors_path); });
    if (s->mmap_->size() < 4 || std::memcmp(s->mmap_->data(), "data", 4) != 0) {
      throw OperationError::service_error("Vector data file " + vectors_path.string() +
                                          " does not start with the header \"data\"");
    }
    s->num_vectors_ = (s->mmap_->size() - 4) / (4 * dim);
    const uint64_t deleted_len = 8 + deleted_flags_bytes(s->num_vectors_);
    with_context("Create mmap deleted file",
                 [&] { ensure_mmap_file_size(deleted_path, "drop", deleted_len); });
    auto deleted_mmap = with_context("Open mmap deleted for writing",
                                     [&] { return brenix_common::open_write_mmap(deleted_path); });
    try {
      deleted_mmap->madvise(brenix_common::Advice::kWillNeed);
    } catch (const IoError& e) {
      log::error(kTarget, "Failed to advise MADV_WILLNEED for deleted flags: {}", e.message());
    }
    s->deleted_ = brenix_common::MmapBitSlice::try_from(std::move(deleted_mmap), 8);
    s->deleted_count_ = s->deleted_.count_ones();
    if (with_async_io) {
      const int fd = ::open(vectors_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw IoError::last_os_error();
      ::close(fd);
    }
    s->async_io_ = with_async_io;
    return s;
  });
}

bool MmapDenseVectors::remove(PointOffsetType key) {
  if (key >= num_vectors_) return false;
  const bool was = deleted_.replace(key, true);
  if (!was) deleted_count_ += 1;
  return !was;
}

Flusher MmapDenseVectors::flusher() const {
  return [f = deleted_.flusher()] { convert_errors(f); };
}

std::unique_ptr<MemmapDenseVectorStorage> MemmapDenseVectorStorage::open(const fs::path& dir,
                                                                         size_t dim,
                                                                         Distance distance,
                                                                         bool with_async_io) {
  convert_errors([&] { fs::create_directories(dir); });
  auto s = std::make_unique<MemmapDenseVectorStorage>();
  s->vectors_path_ = dir / "matrix.dat";
  s->deleted_path_ = dir / "deleted.dat";
  s->dim_ = dim;
  s->distance_ = distance;
  s->store_ = MmapDenseVectors::open(s->vectors_path_, s->deleted_path_, dim, with_async_io);
  return s;
}

void MemmapDenseVectorStorage::insert_vector(PointOffsetType, const VectorRef&) {
  throw OperationError::service_error("Can't directly update vector in mmap storage");
}

Flusher MemmapDenseVectorStorage::flusher() const {
  if (!store_) return [] {};
  return store_->flusher();
}

OffsetRange MemmapDenseVectorStorage::update_from(const VectorStorageEnum& other,
                                                  std::span<const PointOffsetType> ids,
                                                  const StopFlag& stop) {
  if (!store_)
    throw OperationError::service_error("Mmap storage is not open after a failed update");
  const auto start = static_cast<PointOffsetType>(store_->num_vectors());
  const bool async_io = store_->async_io();
  store_.reset();  // releases both mappings
  std::vector<PointOffsetType> deleted_ids;
  size_t k = 0;
  convert_errors([&] {
    const int fd = ::open(vectors_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw IoError::last_os_error();
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    for (PointOffsetType id : ids) {
      check_process_stopped(stop);
      const CowVector v = other.get_vector(id);
      const VectorRef ref = v.as_ref();
      if (ref.kind() == VectorKind::kSparse) throw OperationError::wrong_sparse();
      if (ref.kind() == VectorKind::kMultiDense) throw OperationError::wrong_multi();
      auto dense = ref.dense();
      if (dense.size() != dim_) throw OperationError::wrong_vector(dim_, dense.size());
      const auto* p = reinterpret_cast<const char*>(dense.data());
      size_t n = dense.size() * 4;
      while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw IoError::last_os_error();
        }
        p += w;
        n -= static_cast<size_t>(w);
      }
      if (other.is_deleted_vector(id))
        deleted_ids.push_back(static_cast<PointOffsetType>(start + k));
      ++k;
    }
  });
  store_ = MmapDenseVectors::open(vectors_path_, deleted_path_, dim_, async_io);
  for (PointOffsetType id : deleted_ids) {
    check_process_stopped(stop);
    store_->remove(id);
  }
  return OffsetRange{start, static_cast<PointOffsetType>(start + k)};
}

}  // namespace quorva::segment
