#include "value/document_id.h"

#include "errors/error_metadata.h"
#include "value/value.h"

namespace quorva::value {

InternalDocumentId InternalDocumentId::from_str(std::string_view text) {
  try {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) throw errors::Error("Document IDs must contain '|'");
    InternalId table = InternalId::from_str(text.substr(0, bar));
    InternalId id = InternalId::from_str(text.substr(bar + 1));
    return InternalDocumentId(TabletId{table.bytes()}, id);
  } catch (errors::Error& e) {
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        "InvalidId", "Id `" + std::string(text) + "` was invalid."));
  }
}

std::string InternalDocumentId::to_string() const {
  return table_.to_string() + "|" + internal_id_.to_string();
}

QuorvaValue ResolvedDocumentId::to_value() const { return developer_id.to_value(); }

std::string ResolvedDocumentId::debug_string() const {
  return "ResolvedDocumentId { tablet_id: " + tablet_id.debug_string() +
         ", developer_id: " + developer_id.debug_string() + " }";
}

}  // namespace quorva::value
