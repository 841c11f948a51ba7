#pragma once
// A document revision together with the revision it replaced, as index retention and the
// streaming export read the document log.
#include <optional>

#include "common/document/resolved_document.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::common::persistence_helpers {

using sync_types::Timestamp;

// One revision of a document: its commit timestamp and its content; no document for a deletion.
struct DocRevision {
  Timestamp ts = Timestamp::min();
  std::optional<document::ResolvedDocument> document;
};

struct RevisionPair {
  value::InternalDocumentId id;
  DocRevision rev;
  // Absent when the revision is the document's first. Present without a document when the log
  // names a previous revision that could no longer be read (document retention removed it).
  std::optional<DocRevision> prev_rev;

  Timestamp ts() const { return rev.ts; }
  const std::optional<document::ResolvedDocument>& document() const { return rev.document; }
  // The previous revision's document, or null when there is none (or it could not be read).
  const document::ResolvedDocument* prev_document() const {
    return prev_rev && prev_rev->document ? &*prev_rev->document : nullptr;
  }
};

}  // namespace quorva::common::persistence_helpers
