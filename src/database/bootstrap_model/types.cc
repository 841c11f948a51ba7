#include "database/bootstrap_model/types.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "base/error/error.h"

namespace quorva::database::bootstrap_model {

NextPersistenceIndexIdMetadata NextPersistenceIndexIdMetadata::from_serialized(Serialized s) {
  if (s.next_id < 0 || s.next_id > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return NextPersistenceIndexIdMetadata{
      common::types::PersistenceIndexId::try_from(static_cast<uint32_t>(s.next_id))};
}

value::QuorvaObject NextPersistenceIndexIdMetadata::to_object() const {
  return value::to_object(to_serialized());
}

SchemaValidationProgressMetadata SchemaValidationProgressMetadata::from_serialized(Serialized s) {
  std::optional<uint64_t> total;
  if (s.total_docs) total = static_cast<uint64_t>(*s.total_docs);
  return SchemaValidationProgressMetadata{value::DeveloperDocumentId::from_str(s.schema_id),
                                          static_cast<uint64_t>(s.num_docs_validated), total};
}

SchemaValidationProgressMetadata::Serialized SchemaValidationProgressMetadata::to_serialized()
    const {
  Serialized s;
  s.schema_id = schema_id.encode();
  s.num_docs_validated = static_cast<int64_t>(num_docs_validated);
  if (total_docs) s.total_docs = static_cast<int64_t>(*total_docs);
  return s;
}

value::QuorvaObject SchemaValidationProgressMetadata::to_object() const {
  return value::to_object(to_serialized());
}

}  // namespace quorva::database::bootstrap_model
