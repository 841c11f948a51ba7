#pragma once
// The layered skip index of a document store. Layer 0 holds one checkpoint (documents and
// compressed bytes) per block; every 8 checkpoints of a layer make one checkpoint of the layer
// above. Written as a list of VInts (the number of layers, then each layer's cumulative end
// offset, topmost first) followed by the layers' bytes, topmost first.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/common/writer.h"
#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

struct Checkpoint {
  uint32_t doc_start = 0, doc_end = 0;
  uint64_t byte_start = 0, byte_end = 0;
  bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

class CheckpointBlock {
 public:
  // Refused unless it follows the last one ("assertion failed: checkpoint.follows(prev_checkpoint)").
  void push(const Checkpoint& c);
  void clear() { cps_.clear(); }
  size_t len() const { return cps_.size(); }
  bool empty() const { return cps_.empty(); }
  // The whole block's range.
  Checkpoint covering(uint64_t byte_start, uint64_t byte_end) const {
    return Checkpoint{cps_.front().doc_start, cps_.back().doc_end, byte_start, byte_end};
  }
  void serialize(std::vector<uint8_t>& out) const;
  // Reads one block (values as 32-bit VInts); an empty input is an unexpected end.
  static CheckpointBlock deserialize(std::span<const uint8_t>& cursor);
  const std::vector<Checkpoint>& checkpoints() const { return cps_; }

 private:
  std::vector<Checkpoint> cps_;
};

class SkipIndexBuilder {
 public:
  void insert(const Checkpoint& c) { insert_at(0, c); }
  void serialize_into(Write& out);

 private:
  struct Layer {
    std::vector<uint8_t> buffer;
    CheckpointBlock block;
  };
  void insert_at(size_t layer, const Checkpoint& c);
  std::vector<Layer> layers_;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // A layer-offset list that cannot be read, or offsets that decrease or pass the end, are
  // refused (`IoError` of kind invalid data).
  static SkipIndex open(OwnedBytes bytes);
  // The checkpoint of layer 0 whose documents contain `doc`, or none.
  std::optional<Checkpoint> seek(uint32_t doc) const;
  // Every checkpoint of layer 0, in order.
  std::vector<Checkpoint> checkpoints() const;
  size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<OwnedBytes> layers_;  // topmost first
};

}  // namespace quorva::lumivar
