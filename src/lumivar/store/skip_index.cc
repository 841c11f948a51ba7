#include "lumivar/store/skip_index.h"

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

void CheckpointBlock::push(const Checkpoint& c) {
  QUORVA_CHECK(cps_.empty() || c.follows(cps_.back()), "assertion failed: checkpoint.follows(prev_checkpoint)");
  cps_.push_back(c);
}

void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(cps_.size(), out);
  if (cps_.empty()) return;
  vint_serialize_into_vec(cps_.front().doc_start, out);
  vint_serialize_into_vec(cps_.front().byte_start, out);
  for (const Checkpoint& c : cps_) {
    vint_serialize_into_vec(c.doc_end - c.doc_start, out);
    vint_serialize_into_vec(c.byte_end - c.byte_start, out);
  }
}

CheckpointBlock CheckpointBlock::deserialize(std::span<const uint8_t>& c) {
  if (c.empty()) throw_io(IoErrorKind::kUnexpectedEof, "");
  CheckpointBlock b;
  const uint32_t n = read_u32_vint(c);
  if (n == 0) return b;
  if (n > c.size()) throw_io(IoErrorKind::kInvalidData, "checkpoint block holds more checkpoints than bytes");
  uint32_t doc = read_u32_vint(c);
  uint64_t byte = read_u32_vint(c);
  b.cps_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t docs = read_u32_vint(c);
    const uint32_t bytes = read_u32_vint(c);
    Checkpoint cp{doc, doc + docs, byte, byte + bytes};
    if (cp.doc_end < cp.doc_start) throw_io(IoErrorKind::kInvalidData, "checkpoint document range overflows");
    b.cps_.push_back(cp);
    doc = cp.doc_end;
    byte = cp.byte_end;
  }
  return b;
}

void SkipIndexBuilder::insert_at(size_t layer, const Checkpoint& c) {
  if (layer == layers_.size()) layers_.emplace_back();
  Layer& l = layers_[layer];
  l.block.push(c);
  if (l.block.len() == 8) {
    const uint64_t s = l.buffer.size();
    l.block.serialize(l.buffer);
    const Checkpoint up = l.block.covering(s, l.buffer.size());
    l.block.clear();
    insert_at(layer + 1, up);
  }
}

void SkipIndexBuilder::serialize_into(Write& out) {
  std::optional<Checkpoint> carried;
  for (Layer& l : layers_) {
    if (carried) l.block.push(*carried);
    if (!l.block.empty()) {
      const uint64_t s = l.buffer.size();
      l.block.serialize(l.buffer);
      carried = l.block.covering(s, l.buffer.size());
      l.block.clear();
    } else {
      carried.reset();
    }
  }
  std::vector<uint64_t> offsets;
  uint64_t end = 0;
  for (size_t i = layers_.size(); i-- > 0;) {
    end += layers_[i].buffer.size();
    offsets.push_back(end);
  }
  std::vector<uint8_t> head;
  append_vint_list(head, offsets);
  out.write_all(head);
  for (size_t i = layers_.size(); i-- > 0;) out.write_all(layers_[i].buffer);
}

SkipIndex SkipIndex::open(OwnedBytes bytes) {
  std::span<const uint8_t> c = bytes.as_slice();
  std::vector<uint64_t> offsets;
  try {
    offsets = read_vint_list(c);
  } catch (const errors::Error&) {
    throw_io(IoErrorKind::kInvalidData, "the doc store skip index cannot be read");
  }
  const size_t base = bytes.len() - c.size();
  SkipIndex s;
  uint64_t prev = 0;
  for (uint64_t end : offsets) {
    if (end < prev || end > c.size()) throw_io(IoErrorKind::kInvalidData, "the doc store skip index layers are out of bounds");
    s.layers_.push_back(bytes.slice(base + prev, base + end));
    prev = end;
  }
  return s;
}

namespace {

// The checkpoints of a layer from `offset`, block by block; a block that cannot be read ends
// the layer.
template <typename F>
void walk_layer(const OwnedBytes& layer, uint64_t offset, F&& f) {
  if (offset > layer.len()) return;
  std::span<const uint8_t> c = layer.as_slice().subspan(static_cast<size_t>(offset));
  while (!c.empty()) {
    CheckpointBlock b;
    try {
      b = CheckpointBlock::deserialize(c);
    } catch (const errors::Error&) {
      return;
    }
    for (const Checkpoint& cp : b.checkpoints()) {
      if (!f(cp)) return;
    }
  }
}

}  // namespace

std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return Checkpoint{0, 1, 0, 0};
  uint64_t offset = 0;
  for (size_t i = 0; i < layers_.size(); ++i) {
    std::optional<Checkpoint> found;
    walk_layer(layers_[i], offset, [&](const Checkpoint& cp) {
      if (cp.doc_end > doc) {
        found = cp;
        return false;
      }
      return true;
    });
    if (!found) return std::nullopt;
    if (i + 1 == layers_.size()) return found;
    offset = found->byte_start;
  }
  return std::nullopt;
}

std::vector<Checkpoint> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> out;
  if (layers_.empty()) return out;
  walk_layer(layers_.back(), 0, [&](const Checkpoint& cp) {
    out.push_back(cp);
    return true;
  });
  return out;
}

}  // namespace quorva::lumivar
