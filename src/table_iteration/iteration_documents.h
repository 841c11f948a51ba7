#pragma once
// Documents a table scan holds between reading and handing them out, in index-key order, with a
// bound on how many it keeps whole: beyond DOCUMENTS_IN_MEMORY it keeps the id and revision
// timestamp only and loads the document again when it is handed out.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::table_iteration {

using common::document::ResolvedDocument;
using common::index::IndexKeyBytes;
using sync_types::Timestamp;

// The revision a document had just before some point in time: the one to load for it.
struct PrevTs {
  Timestamp prev_ts;

  // "PrevTs { prev_ts: Timestamp(5) }"
  std::string debug_string() const;
  friend auto operator<=>(const PrevTs&, const PrevTs&) = default;
  friend bool operator==(const PrevTs&, const PrevTs&) = default;
};

// A held document: whole, with the timestamp of the revision before it (absent when this
// revision created it), or only its id.
struct IterationDocument {
  struct Full {
    ResolvedDocument value;
    std::optional<Timestamp> prev_ts;
  };
  struct Id {
    value::InternalDocumentId id;
  };
  std::variant<Full, Id> doc;

  static IterationDocument full(ResolvedDocument value, std::optional<Timestamp> prev_ts);
  static IterationDocument id_only(const ResolvedDocument& value);

  bool is_full() const { return std::holds_alternative<Full>(doc); }
  value::InternalDocumentId internal_document_id() const;
  // "Full { value: ..., prev_ts: Some(Timestamp(4)) }" or "Id(<id>)".
  std::string debug_string() const;
};

class IterationDocuments {
 public:
  // Revision timestamp and document, by encoded index key.
  using Docs = std::map<IndexKeyBytes, std::pair<Timestamp, IterationDocument>>;

  IterationDocuments() = default;
  // Takes the map as it is and counts its whole documents (which may exceed the bound).
  explicit IterationDocuments(Docs docs);

  // Keeps the document whole while fewer than DOCUMENTS_IN_MEMORY are, else its id only. An entry
  // already under `key` is replaced (callers never insert a key twice: the key holds the id).
  void insert(IndexKeyBytes key, Timestamp ts, ResolvedDocument document,
              std::optional<Timestamp> prev_ts);
  // Takes the entry out.
  std::optional<std::pair<Timestamp, IterationDocument>> remove(const IndexKeyBytes& key);

  const Docs& docs() const { return docs_; }
  Docs into_docs() && { return std::move(docs_); }
  size_t count_full() const { return count_full_; }
  bool empty() const { return docs_.empty(); }
  size_t size() const { return docs_.size(); }

  // "IterationDocuments { count_full: 1, docs: {IndexKeyBytes(..): (Timestamp(3), Full {..})} }"
  std::string debug_string() const;

 private:
  size_t count_full_ = 0;
  Docs docs_;
};

}  // namespace quorva::table_iteration
