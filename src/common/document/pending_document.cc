#include "common/document/pending_document.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/value_json.h"

namespace quorva::common::document {

using value::FieldName;
using value::PendingValue;
using value::QuorvaValue;

namespace {

[[noreturn]] void invalid_document(std::string msg) {
  throw errors::into_error(
      errors::ErrorMetadata::bad_request("InvalidDocumentError", std::move(msg)));
}
[[noreturn]] void not_an_object() { invalid_document("Documents must be objects"); }

// Sets a system field of a pending object; a present field must hold the same value.
void set_system_field(value::PendingFieldMap& fields, std::string_view name, PendingValue v) {
  auto it = fields.find(name);
  if (it == fields.end()) {
    fields.emplace(FieldName::from_str(name), std::move(v));
  } else if (!(it->second == v)) {
    invalid_document(fmt::format("Document's {} field doesn't match", name));
  }
}

}  // namespace

PendingDocument PendingDocument::make(value::ResolvedDocumentId id, CreationTime creation_time,
                                      PendingValue value) {
  switch (value.kind()) {
    case PendingValue::Kind::Resolved: {
      const value::QuorvaObject* object = value.as_resolved()->as_object();
      if (object == nullptr) not_an_object();
      return PendingDocument(ResolvedDocument::make(id, creation_time, *object));
    }
    case PendingValue::Kind::Object: {
      value::PendingFieldMap fields = std::move(value).into_object_fields();
      set_system_field(fields, kIdField, PendingValue(id.to_value()));
      set_system_field(fields, kCreationTimeField,
                       PendingValue(QuorvaValue::float64(creation_time.value())));
      return PendingDocument(Pending{id, creation_time, PendingValue::object(std::move(fields))});
    }
    case PendingValue::Kind::CommitTsPlaceholder:
    case PendingValue::Kind::Array:
      break;
  }
  not_an_object();
}

const value::ResolvedDocumentId& PendingDocument::id() const noexcept {
  if (const ResolvedDocument* d = as_resolved()) return d->id();
  return std::get<Pending>(rep_).id;
}

CreationTime PendingDocument::creation_time() const noexcept {
  if (const ResolvedDocument* d = as_resolved()) return d->creation_time();
  return std::get<Pending>(rep_).creation_time;
}

namespace {

ResolvedDocument resolve_pending(const value::ResolvedDocumentId& id, CreationTime creation_time,
                                 const PendingValue& value, uint64_t nanos) {
  QuorvaValue resolved = value.resolve(nanos);
  const value::QuorvaObject* object = resolved.as_object();
  if (object == nullptr) not_an_object();
  return ResolvedDocument::make(id, creation_time, *object);
}

}  // namespace

ResolvedDocument PendingDocument::resolve(sync_types::Timestamp ts) && {
  if (ResolvedDocument* d = std::get_if<ResolvedDocument>(&rep_)) return std::move(*d);
  const Pending& p = std::get<Pending>(rep_);
  return resolve_pending(p.id, p.creation_time, p.value, ts.nanos());
}

DocumentRef PendingDocument::to_document_with_max_commit_ts() const {
  if (const ResolvedDocument* d = as_resolved()) return DocumentRef::borrowed(*d);
  const Pending& p = std::get<Pending>(rep_);
  return DocumentRef::owned(
      resolve_pending(p.id, p.creation_time, p.value, sync_types::Timestamp::kMaxNanos));
}

ResolvedDocument PendingDocument::into_resolved() && {
  if (ResolvedDocument* d = std::get_if<ResolvedDocument>(&rep_)) return std::move(*d);
  throw errors::Error("Document contains an unresolved commit timestamp");
}

std::pair<uint64_t, uint64_t> PendingDocument::size_and_nesting() const {
  if (const ResolvedDocument* d = as_resolved()) return {d->size(), d->nesting()};
  const PendingValue& v = std::get<Pending>(rep_).value;
  return {v.size(), v.nesting()};
}

std::string PendingDocument::to_uncommitted_internal_json() const {
  if (const ResolvedDocument* d = as_resolved()) return value::json_serialize(d->value());
  return std::get<Pending>(rep_).value.to_uncommitted_json_string();
}

std::string PendingDocument::debug_string() const {
  if (const ResolvedDocument* d = as_resolved()) return "Resolved(" + d->debug_string() + ")";
  const Pending& p = std::get<Pending>(rep_);
  return fmt::format("Pending {{ id: {}, creation_time: {}, value: PII(PendingValue) }}",
                     p.id.debug_string(), p.creation_time.debug_string());
}

bool operator==(const PendingDocument& a, const PendingDocument& b) {
  if (a.rep_.index() != b.rep_.index()) return false;
  if (const ResolvedDocument* da = a.as_resolved()) return *da == *b.as_resolved();
  const auto& pa = std::get<PendingDocument::Pending>(a.rep_);
  const auto& pb = std::get<PendingDocument::Pending>(b.rep_);
  return pa.id == pb.id && pa.creation_time == pb.creation_time && pa.value == pb.value;
}

DocumentUpdateWithPrevTs PendingDocumentUpdate::resolve(sync_types::Timestamp ts) && {
  DocumentUpdateWithPrevTs out{id, std::move(old_document), std::nullopt};
  if (new_document) out.new_document = std::move(*new_document).resolve(ts);
  return out;
}

std::optional<DocumentRef> PendingDocumentUpdate::new_document_with_max_commit_ts() const {
  if (!new_document) return std::nullopt;
  return new_document->to_document_with_max_commit_ts();
}

std::optional<std::pair<uint64_t, uint64_t>> PendingDocumentUpdate::new_document_size_and_nesting()
    const {
  if (!new_document) return std::nullopt;
  return new_document->size_and_nesting();
}

CommitOrderKey commit_order_key(uint64_t dependency_class, const value::ResolvedDocumentId& id) {
  return CommitOrderKey{dependency_class, id.tablet_id.bytes,
                        id.developer_id.internal_id().bytes()};
}

}  // namespace quorva::common::document
