#pragma once
// Documents written inside a transaction, and one change of a transaction before and after its
// commit timestamp is known.
//
// A user write travels: object from the client -> `PendingDocument::make` (the commit-timestamp
// placeholder allowed anywhere inside) -> `to_document_with_max_commit_ts` whenever the
// transaction reads or sizes its own write -> `PendingDocumentUpdate::resolve` at commit ->
// `DocumentUpdateWithPrevTs` in the write log.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/pending_value.h"

namespace quorva::common::document {

// A resolved document that is either lent by its owner or owned here.
class DocumentRef {
 public:
  static DocumentRef borrowed(const ResolvedDocument& doc) noexcept { return DocumentRef(&doc); }
  static DocumentRef owned(ResolvedDocument doc) { return DocumentRef(std::move(doc)); }

  const ResolvedDocument& get() const noexcept { return owned_ ? *owned_ : *borrowed_; }
  const ResolvedDocument& operator*() const noexcept { return get(); }
  const ResolvedDocument* operator->() const noexcept { return &get(); }
  bool is_borrowed() const noexcept { return !owned_.has_value(); }
  ResolvedDocument into_owned() && { return owned_ ? std::move(*owned_) : *borrowed_; }

 private:
  explicit DocumentRef(const ResolvedDocument* doc) noexcept : borrowed_(doc) {}
  explicit DocumentRef(ResolvedDocument doc) : owned_(std::move(doc)) {}
  const ResolvedDocument* borrowed_ = nullptr;
  std::optional<ResolvedDocument> owned_;
};

class PendingDocument {
 public:
  // The value must be an object ("InvalidDocumentError": "Documents must be objects"). A plain
  // object becomes a `Resolved` document through `ResolvedDocument::make` (all of its checks); a
  // pending object gets `_id` and then `_creationTime` set (a present field of another value fails
  // with "InvalidDocumentError": "Document's {} field doesn't match") and is checked against the
  // object limits; it is validated only when resolved.
  static PendingDocument make(value::ResolvedDocumentId id, CreationTime creation_time,
                              value::PendingValue value);

  bool is_resolved() const noexcept { return std::holds_alternative<ResolvedDocument>(rep_); }
  // The document of the `Resolved` form, else null.
  const ResolvedDocument* as_resolved() const noexcept {
    return std::get_if<ResolvedDocument>(&rep_);
  }
  const value::ResolvedDocumentId& id() const noexcept;
  CreationTime creation_time() const noexcept;

  // The document committed at `ts`: every placeholder becomes the Int64 nanoseconds of `ts`,
  // then `ResolvedDocument::make` checks the result. A `Resolved` document comes back unchanged.
  ResolvedDocument resolve(sync_types::Timestamp ts) &&;
  // The document as it would read committed at the largest timestamp (2^63 - 1): a `Resolved`
  // one is lent, a `Pending` one is built.
  DocumentRef to_document_with_max_commit_ts() const;
  // The `Resolved` document; "Document contains an unresolved commit timestamp" for a `Pending`
  // one, even when it would resolve.
  ResolvedDocument into_resolved() &&;
  // (size, nesting) of the value: the object's, or the pending value's by the value-size rules.
  std::pair<uint64_t, uint64_t> size_and_nesting() const;

  // The document object in the uncommitted JSON form (system fields included): the value JSON
  // form of a `Resolved` one, the placeholder written as {"$commitTs":null} in a `Pending` one.
  std::string to_uncommitted_internal_json() const;

  std::string debug_string() const;

  // Same form, equal ids, creation times with the same bits, equal values.
  friend bool operator==(const PendingDocument& a, const PendingDocument& b);

 private:
  struct Pending {
    value::ResolvedDocumentId id;
    CreationTime creation_time;
    value::PendingValue value;
  };
  explicit PendingDocument(ResolvedDocument doc) : rep_(std::move(doc)) {}
  explicit PendingDocument(Pending p) : rep_(std::move(p)) {}

  std::variant<ResolvedDocument, Pending> rep_;
};

// One change of a committed transaction: the previous revision with the timestamp it was written
// at (absent for an insert) and the new document (absent for a delete).
struct DocumentUpdateWithPrevTs {
  value::ResolvedDocumentId id;
  std::optional<std::pair<ResolvedDocument, sync_types::Timestamp>> old_document;
  std::optional<ResolvedDocument> new_document;

  friend bool operator==(const DocumentUpdateWithPrevTs&,
                         const DocumentUpdateWithPrevTs&) = default;
};

// The same change inside the transaction, before the commit timestamp is known.
struct PendingDocumentUpdate {
  value::ResolvedDocumentId id;
  std::optional<std::pair<ResolvedDocument, sync_types::Timestamp>> old_document;
  std::optional<PendingDocument> new_document;

  // Resolves the new document at `ts`; its error is returned and the update dropped.
  DocumentUpdateWithPrevTs resolve(sync_types::Timestamp ts) &&;
  // Nothing without a new document, else its `to_document_with_max_commit_ts`.
  std::optional<DocumentRef> new_document_with_max_commit_ts() const;
  // Nothing without a new document, else its `size_and_nesting`.
  std::optional<std::pair<uint64_t, uint64_t>> new_document_size_and_nesting() const;

  friend bool operator==(const PendingDocumentUpdate&, const PendingDocumentUpdate&) = default;
};

// The commit order of one update: the committer's dependency class number first, then the 16
// tablet id bytes, then the 16 internal id bytes, each byte unsigned.
struct CommitOrderKey {
  uint64_t dependency_class = 0;
  std::array<uint8_t, 16> tablet_id{};
  std::array<uint8_t, 16> internal_id{};
  friend auto operator<=>(const CommitOrderKey&, const CommitOrderKey&) = default;
};

CommitOrderKey commit_order_key(uint64_t dependency_class, const value::ResolvedDocumentId& id);

// Sorts one commit's updates stably by `commit_order_key`, `dependency_class(update)` giving the
// class number (the committer's table-dependency rule); updates with equal keys keep their order.
template <typename ClassOf>
void sort_for_commit(std::vector<DocumentUpdateWithPrevTs>& updates, ClassOf&& dependency_class) {
  std::vector<std::pair<CommitOrderKey, size_t>> keys;
  keys.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    keys.emplace_back(commit_order_key(dependency_class(updates[i]), updates[i].id), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DocumentUpdateWithPrevTs> sorted;
  sorted.reserve(updates.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(updates[i]));
  updates = std::move(sorted);
}

}  // namespace quorva::common::document
