#include "lumivar/directory/composite_file.h"

#include <algorithm>

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

Write& CompositeWrite::for_field_with_idx(Field field, uint64_t idx) {
  const FileAddr addr{field, idx};
  QUORVA_CHECK(std::none_of(offsets_.begin(), offsets_.end(), [&](const auto& el) { return el.first == addr; }),
               "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  offsets_.emplace_back(addr, write_.written_bytes());
  return write_;
}

void CompositeWrite::close() {
  const uint64_t table_start = write_.written_bytes();
  std::vector<uint8_t> table;
  vint_serialize_into_vec(offsets_.size(), table);
  uint64_t prev = 0;
  for (const auto& [addr, offset] : offsets_) {
    vint_serialize_into_vec(offset - prev, table);
    append_u32_le(table, addr.field.id);
    vint_serialize_into_vec(addr.idx, table);
    prev = offset;
  }
  write_.write_all(table);
  write_.write_u32_le(static_cast<uint32_t>(write_.written_bytes() - table_start));
  write_.terminate_ref();
}

CompositeFile CompositeFile::open(const FileSlice& body) {
  const uint64_t end = body.len();
  if (end < 4) throw_unexpected_eof();
  const OwnedBytes len_bytes = body.read_bytes_slice(end - 4, end);
  const uint32_t table_len = load_u32_le(len_bytes.data());
  if (table_len > end - 4) {
    throw_io(IoErrorKind::kInvalidData, "composite file table of " + std::to_string(table_len) +
                                            " bytes does not fit the file of " + std::to_string(end) + " bytes");
  }
  const uint64_t table_start = end - 4 - table_len;
  const OwnedBytes table = body.read_bytes_slice(table_start, end - 4);
  std::span<const uint8_t> c = table.as_slice();
  const uint64_t n = read_vint(c);
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t delta = read_vint(c);
    const uint32_t field = read_u32_le(c);
    const uint64_t idx = read_vint(c);
    if (delta > table_start - offset) {
      throw_io(IoErrorKind::kInvalidData, "composite file sub-file starts past its table");
    }
    offset += delta;
    entries.emplace_back(FileAddr{Field{field}, idx}, offset);
  }
  CompositeFile f;
  f.data_ = body.slice_to(table_start);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t stop = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    f.offsets_[entries[i].first] = {entries[i].second, stop};
  }
  return f;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(Field field, uint64_t idx) const {
  auto it = offsets_.find(FileAddr{field, idx});
  if (it == offsets_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace quorva::lumivar
