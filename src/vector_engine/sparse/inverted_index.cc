#include "vector_engine/sparse/inverted_index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "base/json/json.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/io_error.h"

namespace quorva::sparse {

namespace fs = std::filesystem;
using brenix_common::IoError;
using brenix_common::IoErrorKind;

namespace {

constexpr uint64_t kPostingHeaderSize = 16;
constexpr uint64_t kElementSize = sizeof(PostingElement);

struct PostingHeader {
  uint64_t start = 0;
  uint64_t end = 0;
};
static_assert(sizeof(PostingHeader) == 16);

PostingHeader read_posting_header(const uint8_t* data, uint64_t dimension) {
  PostingHeader h;
  std::memcpy(&h, data + kPostingHeaderSize * dimension, sizeof h);
  return h;
}

[[noreturn]] void corrupt(const fs::path& path, const std::string& what) {
  throw IoError(IoErrorKind::kInvalidData,
                "corrupted inverted index " + path.string() + ": " + what);
}

InvertedIndexFileHeader read_header(const fs::path& path) {
  return brenix_common::read_json<InvertedIndexFileHeader>(path, [](json::Reader& r) {
    std::optional<uint64_t> posting_count;
    std::optional<uint64_t> vector_count;
    r.begin_object();
    std::string key;
    while (r.next_member(key)) {
      if (key == "posting_count" || key == "vector_count") {
        if ((key == "posting_count" ? posting_count : vector_count).has_value()) {
          r.fail_data("duplicate field `" + key + "`");
        }
        const auto n = r.read_number().as_u64();
        if (!n) r.fail_data("invalid value for `" + key + "`, expected u64");
        (key == "posting_count" ? posting_count : vector_count) = *n;
      } else {
        r.skip_value();
      }
    }
    if (!posting_count) r.fail_data("missing field `posting_count`");
    if (!vector_count) r.fail_data("missing field `vector_count`");
    return InvertedIndexFileHeader{*posting_count, *vector_count};
  });
}

void check_data_file(const fs::path& path, const uint8_t* data, uint64_t size,
                     uint64_t posting_count) {
  if (posting_count > size / kPostingHeaderSize) {
    corrupt(path, std::to_string(posting_count) + " posting headers do not fit in " +
                      std::to_string(size) + " bytes");
  }
  const uint64_t elements_start = posting_count * kPostingHeaderSize;
  for (uint64_t d = 0; d < posting_count; ++d) {
    const PostingHeader h = read_posting_header(data, d);
    const std::string which = "posting list " + std::to_string(d);
    if (h.start > h.end) corrupt(path, which + " starts after its end");
    if (h.start < elements_start || h.end > size) {
      corrupt(path, which + " lies outside the element area");
    }
    if ((h.end - h.start) % kElementSize != 0 || (h.start - elements_start) % kElementSize != 0) {
      corrupt(path, which + " is not a whole number of elements");
    }
  }
}

}  // namespace

std::string InvertedIndexFileHeader::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("posting_count").uint64(posting_count);
  w.key("vector_count").uint64(vector_count).end_object();
  return out;
}

// ---------------------------------------------------------------------------------------------
// In memory

InvertedIndexRam InvertedIndexRam::open(const fs::path& directory) {
  const InvertedIndexMmap mmap = InvertedIndexMmap::load(directory);
  InvertedIndexRam ram;
  ram.postings.resize(mmap.posting_count());
  for (size_t d = 0; d < ram.postings.size(); ++d) {
    const auto it = mmap.get(static_cast<DimId>(d));
    if (it) {
      const auto elements = it->remaining_elements();
      ram.postings[d].elements.assign(elements.begin(), elements.end());
    }
  }
  ram.vector_count = mmap.header().vector_count;
  return ram;
}

void InvertedIndexRam::save(const fs::path& directory) const {
  InvertedIndexMmap::convert_and_save(*this, directory);
}

std::optional<PostingListIterator> InvertedIndexRam::get(DimId dimension) const {
  if (dimension >= postings.size()) return std::nullopt;
  return PostingListIterator(postings[dimension].elements);
}

std::vector<fs::path> InvertedIndexRam::files(const fs::path& directory) const {
  std::vector<fs::path> out;
  for (const fs::path& p : {InvertedIndexMmap::index_file_path(directory),
                            InvertedIndexMmap::index_config_file_path(directory)}) {
    std::error_code ec;
    if (fs::exists(p, ec)) out.push_back(p);
  }
  return out;
}

void InvertedIndexRam::upsert(PointOffset point, const SparseVector& vector) {
  const size_t n = std::min(vector.indices.size(), vector.values.size());
  for (size_t i = 0; i < n; ++i) {
    const DimId index = vector.indices[i];
    const PostingElement element{point, vector.values[i]};
    if (index < postings.size()) {
      postings[index].upsert(element);
    } else {
      postings.resize(static_cast<size_t>(index) + 1);
      postings[index].elements = {element};
    }
  }
  vector_count = std::max<uint64_t>(vector_count, point);
}

void InvertedIndexBuilder::add(PointOffset point, const SparseVector& vector) {
  const size_t n = std::min(vector.indices.size(), vector.values.size());
  for (size_t i = 0; i < n; ++i) {
    const DimId index = vector.indices[i];
    if (postings_.size() <= index) postings_.resize(static_cast<size_t>(index) + 1);
    postings_[index].push_back(PostingElement{point, vector.values[i]});
  }
  ++vector_count_;
}

InvertedIndexRam InvertedIndexBuilder::build() && {
  InvertedIndexRam ram;
  ram.postings.resize(postings_.size());
  for (size_t d = 0; d < postings_.size(); ++d) {
    auto& list = postings_[d];
    std::sort(list.begin(), list.end(), [](const PostingElement& a, const PostingElement& b) {
      return a.point_offset < b.point_offset;
    });
    DimWeight running = -std::numeric_limits<DimWeight>::infinity();
    for (size_t i = list.size(); i-- > 0;) {
      list[i].max_following_weight = running;
      running = max_ignoring_nan(running, list[i].weight);
    }
    ram.postings[d].elements = std::move(list);
  }
  ram.vector_count = vector_count_;
  return ram;
}

// ---------------------------------------------------------------------------------------------
// Memory-mapped

fs::path InvertedIndexMmap::index_file_path(const fs::path& directory) {
  return directory / kInvertedIndexDataFile;
}

fs::path InvertedIndexMmap::index_config_file_path(const fs::path& directory) {
  return directory / kInvertedIndexConfigFile;
}

InvertedIndexMmap InvertedIndexMmap::load(const fs::path& directory) {
  const InvertedIndexFileHeader header = read_header(index_config_file_path(directory));
  const fs::path data_path = index_file_path(directory);
  if (!fs::exists(data_path)) {
    throw IoError(IoErrorKind::kNotFound, "No such file or directory: " + data_path.string());
  }
  auto mapping = brenix_common::open_read_mmap(data_path);
  mapping->madvise(brenix_common::Advice::kNormal);
  check_data_file(data_path, mapping->data(), mapping->size(), header.posting_count);
  return InvertedIndexMmap(directory, std::move(mapping), header);
}

InvertedIndexMmap InvertedIndexMmap::convert_and_save(const InvertedIndexRam& ram,
                                                      const fs::path& directory) {
  const uint64_t n = ram.postings.size();
  uint64_t total = n * kPostingHeaderSize;
  for (const auto& list : ram.postings) total += list.elements.size() * kElementSize;

  const fs::path final_path = index_file_path(directory);
  fs::path tmp_path = final_path;
  tmp_path += ".tmp";
  std::error_code ec;
  fs::remove(tmp_path, ec);
  if (ec) throw IoError::from_errno(ec.value());
  brenix_common::create_and_ensure_length(tmp_path, total);
  {
    auto mapping = brenix_common::open_write_mmap(tmp_path);
    mapping->madvise(brenix_common::Advice::kNormal);
    uint8_t* data = mapping->data();
    uint64_t offset = n * kPostingHeaderSize;
    for (uint64_t d = 0; d < n; ++d) {
      const auto& elements = ram.postings[d].elements;
      const PostingHeader h{offset, offset + elements.size() * kElementSize};
      std::memcpy(data + d * kPostingHeaderSize, &h, sizeof h);
      if (!elements.empty()) std::memcpy(data + offset, elements.data(), h.end - h.start);
      offset = h.end;
    }
    if (total > 0) mapping->flush();
  }
  // The old file, if a live index maps it, stays readable under its mapping after the rename.
  fs::rename(tmp_path, final_path, ec);
  if (ec) throw IoError::from_errno(ec.value());

  const InvertedIndexFileHeader header{n, ram.vector_count};
  brenix_common::atomic_save_json(index_config_file_path(directory), header.to_json());
  auto mapping = brenix_common::open_read_mmap(final_path);
  mapping->madvise(brenix_common::Advice::kNormal);
  return InvertedIndexMmap(directory, std::move(mapping), header);
}

std::optional<PostingListIterator> InvertedIndexMmap::get(DimId dimension) const {
  if (dimension >= header_.posting_count) return std::nullopt;
  // Checked at load; the element area is 4-byte aligned in the page-aligned mapping.
  const PostingHeader h = read_posting_header(mapping_->data(), dimension);
  const auto* first = reinterpret_cast<const PostingElement*>(mapping_->data() + h.start);
  return PostingListIterator(std::span<const PostingElement>(
      first, static_cast<size_t>((h.end - h.start) / kElementSize)));
}

std::vector<fs::path> InvertedIndexMmap::files(const fs::path& directory) const {
  return {index_file_path(directory), index_config_file_path(directory)};
}

void InvertedIndexMmap::upsert(PointOffset, const SparseVector&) {
  throw IoError(IoErrorKind::kOther, "Cannot upsert into a read-only Mmap inverted index");
}

}  // namespace quorva::sparse
