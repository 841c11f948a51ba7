#include "common/document/parsed_document.h"

namespace quorva::common::document::parse_detail {

void rethrow_with_document_context(errors::Error&& e, const value::ResolvedDocumentId& id) {
  throw std::move(e).context(fmt::format("Failed to parse document id: {}", id.display()));
}

CreationTime packed_creation_time(const PackedDocument& doc) {
  packed_value::OpenedValue root = doc.value().open();
  if (root.kind() != value::Kind::Object) {
    throw errors::Error(fmt::format("PackedDocument is {}, not object", root.debug_string()));
  }
  std::optional<packed_value::OpenedValue> ct = root.object().get(kCreationTimeField);
  if (!ct) throw errors::Error("PackedDocument missing _creationTime field");
  if (ct->kind() != value::Kind::Float64) {
    throw errors::Error("PackedDocument has non-float64 _creationTime field");
  }
  return CreationTime::try_from(ct->float64());
}

}  // namespace quorva::common::document::parse_detail
