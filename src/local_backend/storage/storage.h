#pragma once
// The file endpoints of the main port, mounted under /api/storage:
//
// - POST /upload?token={token}: the raw bytes of one file, authorised by a store-file token
//   (valid for 3600 s), with optional `content-type`, `content-length` and `digest`
//   ("sha-256=" + base64) headers; answers {"storageId": id}. The checks run in the order query,
//   token, content-length, content-type, digest. A declared length above `MAX_FILE_UPLOAD_BYTES`
//   is answered 413 before any byte is read; a body that passes the limit is cut and answered 413.
//   The body streams into storage; nothing is buffered here.
// - GET /{storage_id}[?component={id}]: the file, whole (200, with its `digest`) or one byte
//   range (206): "bytes=" ranges only; a single range is served, several or none satisfiable are
//   answered 416; a suffix range (bytes=-N) is the last N bytes. Downloads carry
//   `X-Content-Type-Options: nosniff`, and `Content-Security-Policy: sandbox` when the stored type
//   is one a browser would run script in (HTML, XHTML, SVG, XML) or absent, so that an uploaded
//   page cannot run on the API's origin.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/router.h"
#include "file_storage/file_stream.h"
#include "storage/storage.h"
#include "local_backend/router_state.h"

namespace quorva::local_backend::storage_api {

// The router of the two routes, to be nested under "/storage" of the public "/api" tree.
common::http::Router storage_api_routes(const RouterState& state);

// The byte range a `range` header asks for, as the download serves it.
struct RangeRequest {
  enum class Kind : uint8_t {
    Whole,          // no header, or not a "bytes=" header: the whole file
    One,            // exactly one parsable range
    Unsatisfiable,  // none or several: 416
  };
  Kind kind = Kind::Whole;
  file_storage::FileRange range;
};
RangeRequest parse_range_header(std::optional<std::string_view> value);

// Whether a download of this stored content type must be sandboxed.
bool needs_sandbox(const std::optional<std::string>& content_type);

// A request body as storage chunks, one per piece; a read failure becomes an error item with
// the context "Error parsing body" and ends the stream.
quorva::storage::ByteStreamPtr request_body_stream(common::http::BodyStreamPtr body);
// A storage stream as a response body, passed on chunk by chunk; an error item ends the response
// (the connection closes short of the announced length).
std::shared_ptr<common::http::BodyStream> stored_body(quorva::storage::ByteStreamPtr stream);

}  // namespace quorva::local_backend::storage_api
