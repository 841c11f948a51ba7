#pragma once
// The chunked vector store lives with the engine's shared helpers, where the quantized code
// stores use it too; the segment core keeps its name for it.
#include "vector_engine/common/chunked_vectors.h"

namespace quorva::segment {
using brenix_common::ChunkedVectors;
}  // namespace quorva::segment
