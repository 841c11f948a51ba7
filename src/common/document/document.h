#pragma once
// The forms a stored document takes between the client call and the disk:
// - `ResolvedDocument` (common/document/resolved_document.h): a complete document;
// - `PackedDocument` (common/document/packed_document.h): the same, its object packed;
// - `PendingDocument`, `PendingDocumentUpdate`, `DocumentUpdateWithPrevTs`
//   (common/document/pending_document.h): a transaction's writes before and after commit;
// - `CreationTime` (common/document/creation_time.h);
// - `ParsedDocument<T>` (common/document/parsed_document.h): a system document read as its
//   typed record.
// Include this header for all of them.
#include "common/document/creation_time.h"
#include "common/document/packed_document.h"
#include "common/document/parsed_document.h"
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/document/validation.h"
