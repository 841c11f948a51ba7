#pragma once
// The field indexes of one payload field, chosen from its schema, in their fixed order.
#include <vector>

#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/types/config.h"

namespace quorva::segment {

// The mutable forms when `appendable`, else the immutable ones. "integer" gives the integer map
// (lookup) and then the integer numeric index (range); integer parameters give those that they
// switch on, possibly none.
std::vector<FieldIndex> index_selector(const JsonPathV2& field, const PayloadFieldSchema& schema,
                                       const DbHandle& db, bool appendable);

}  // namespace quorva::segment
