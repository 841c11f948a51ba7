#pragma once
// What a text query read from one text index (its tokens and filter values), as the read set,
// the write log and subscriptions hold it. The text index layer builds and matches these
// (search/query/query_reads.h); read sets share them, never changing one in place.
#include <memory>

#include "search/query/query_reads.h"

namespace quorva::database {

using QueryReads = search::QueryReads;
using QueryReadsPtr = std::shared_ptr<const QueryReads>;

}  // namespace quorva::database
