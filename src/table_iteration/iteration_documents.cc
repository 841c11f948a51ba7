#include "table_iteration/iteration_documents.h"

#include "common/knobs/knobs.h"

namespace quorva::table_iteration {

namespace {
std::string optional_ts_debug(const std::optional<Timestamp>& ts) {
  return ts ? "Some(" + ts->debug_string() + ")" : "None";
}
}  // namespace

std::string PrevTs::debug_string() const {
  return "PrevTs { prev_ts: " + prev_ts.debug_string() + " }";
}

IterationDocument IterationDocument::full(ResolvedDocument value,
                                          std::optional<Timestamp> prev_ts) {
  return IterationDocument{
      std::variant<Full, Id>(std::in_place_index<0>, Full{std::move(value), prev_ts})};
}

IterationDocument IterationDocument::id_only(const ResolvedDocument& value) {
  return IterationDocument{
      std::variant<Full, Id>(std::in_place_index<1>, Id{value.id().internal_document_id()})};
}

value::InternalDocumentId IterationDocument::internal_document_id() const {
  if (const auto* full = std::get_if<Full>(&doc)) return full->value.id().internal_document_id();
  return std::get<Id>(doc).id;
}

std::string IterationDocument::debug_string() const {
  if (const auto* full = std::get_if<Full>(&doc)) {
    return "Full { value: " + full->value.debug_string() +
           ", prev_ts: " + optional_ts_debug(full->prev_ts) + " }";
  }
  return "Id(" + std::get<Id>(doc).id.debug_string() + ")";
}

IterationDocuments::IterationDocuments(Docs docs) : docs_(std::move(docs)) {
  for (const auto& [key, entry] : docs_) {
    if (entry.second.is_full()) ++count_full_;
  }
}

void IterationDocuments::insert(IndexKeyBytes key, Timestamp ts, ResolvedDocument document,
                                std::optional<Timestamp> prev_ts) {
  // A replaced entry no longer counts.
  remove(key);
  if (count_full_ >= common::knobs::DOCUMENTS_IN_MEMORY.get()) {
    docs_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                  std::forward_as_tuple(ts, IterationDocument::id_only(document)));
  } else {
    docs_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                  std::forward_as_tuple(ts, IterationDocument::full(std::move(document), prev_ts)));
    ++count_full_;
  }
}

std::optional<std::pair<Timestamp, IterationDocument>> IterationDocuments::remove(
    const IndexKeyBytes& key) {
  auto node = docs_.extract(key);
  if (node.empty()) return std::nullopt;
  if (node.mapped().second.is_full()) --count_full_;
  return std::move(node.mapped());
}

std::string IterationDocuments::debug_string() const {
  std::string out = "IterationDocuments { count_full: " + std::to_string(count_full_) + ", docs: {";
  bool first = true;
  for (const auto& [key, entry] : docs_) {
    if (!first) out += ", ";
    first = false;
    out += key.debug_string() + ": (" + entry.first.debug_string() + ", " +
           entry.second.debug_string() + ")";
  }
  return out + "} }";
}

}  // namespace quorva::table_iteration
