#include "lumivar/indexer/segment_serializer.h"

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

SegmentSerializer SegmentSerializer::for_segment(Segment segment, bool is_merge) {
  return lumivar_op([&] {
    SegmentSerializer s(std::move(segment));
    const IndexSettings& settings = s.segment_.settings();
    if (settings.sort_by_field && !is_merge) {
      s.store_ = std::make_unique<StoreWriter>(s.segment_.open_write(SegmentComponent::kTempStore), Compressor::none(),
                                               16000, settings.docstore_compress_dedicated_thread);
    } else {
      s.store_ = std::make_unique<StoreWriter>(s.segment_.open_write(SegmentComponent::kStore),
                                               settings.docstore_compression, settings.docstore_blocksize,
                                               settings.docstore_compress_dedicated_thread);
    }
    s.fast_.emplace(s.segment_.open_write(SegmentComponent::kFastFields));
    s.norms_.emplace(s.segment_.open_write(SegmentComponent::kFieldNorms));
    s.postings_.emplace(InvertedIndexSerializer::open(s.segment_));
    return s;
  });
}

void SegmentSerializer::close() {
  lumivar_op([&] {
    if (norms_) {
      norms_->close();
      norms_.reset();
    }
    fast_->close();
    postings_->close();
    store_->close();
  });
}

}  // namespace quorva::lumivar
