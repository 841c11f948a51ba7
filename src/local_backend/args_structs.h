#pragma once
// The request records of the public function-call API: the JSON bodies of its POST routes, the
// query string of `GET /api/query`, and the wire form of a timestamp.
//
// Body records follow one set of rules: keys are exact and case-sensitive; undeclared keys are
// skipped whatever they hold (still well-formed JSON); an optional field may be absent or null;
// a declared key given twice is refused ("duplicate field `{}`"); the first required field
// missing is reported after the closing brace ("missing field `{}`"). Each record may also come
// as a JSON array of its field values in declaration order, every field then required
// ("invalid length {}, expected struct {} with {} elements"; one element too many is the syntax
// error "trailing characters"). Failures carry the path of the failing field (queries[1].path),
// which the JSON body extractor puts in its "BadJsonBody" answer.
//
// "args" is kept as the raw text of its JSON value at any depth (`udf::UdfArgsJson`); what it
// means is decided when the call is made.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/http/extract/extract.h"
#include "sync_types/timestamp.h"
#include "udf/args.h"

namespace quorva::local_backend {

// A timestamp on the wire: standard Base64 (with "=" padding when written, padding optional
// when read) of its 8 little-endian bytes, so always 12 characters: 1 is "AQAAAAAAAAA=".
struct SerializedTs {
  std::string text;

  static SerializedTs from_timestamp(sync_types::Timestamp ts);
  // Plain errors (no metadata: a bad "ts" is answered as an internal error): the Base64
  // decoder's message, "Wrong number of bytes for SerializedTs.", or "ts {} too large".
  sync_types::Timestamp to_timestamp() const;
};

// Body of `POST /api/query`, `/api/mutation`, `/api/action`, and each query of a batch.
struct UdfPostRequest {
  std::string path;
  udf::UdfArgsJson args;
  std::optional<std::string> format;

  static UdfPostRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of `POST /api/query_at_ts`.
struct UdfPostWithTsRequest {
  std::string path;
  udf::UdfArgsJson args;
  SerializedTs ts;
  std::optional<std::string> format;

  static UdfPostWithTsRequest read(json::Reader& r, const json::PathStep& step);
};

// Body of `POST /api/run/{*functionIdentifier}`: the path comes from the URL.
struct UdfPostRequestArgsOnly {
  udf::UdfArgsJson args;
  std::optional<std::string> format;

  static UdfPostRequestArgsOnly read(json::Reader& r, const json::PathStep& step);
};

// Body of `POST /api/function`.
struct UdfPostRequestWithComponent {
  std::optional<std::string> component_path;
  std::string path;
  udf::UdfArgsJson args;
  std::optional<std::string> format;

  static UdfPostRequestWithComponent read(json::Reader& r, const json::PathStep& step);
};

// Body of `POST /api/query_batch`: the queries in the order they run (possibly none).
struct QueryBatchArgs {
  std::vector<UdfPostRequest> queries;

  static QueryBatchArgs read(json::Reader& r, const json::PathStep& step);
};

// The query string of `GET /api/query` (form-encoded). Other parameters are ignored; a listed
// one given twice is refused ("duplicate field `{}`"), as is "args" that is not one JSON value.
struct UdfArgsQuery {
  std::string path;
  udf::UdfArgsJson args;
  std::optional<std::string> format;

  static UdfArgsQuery from_query(common::http::extract::QueryParams& params);
};

// The answer of `POST /api/query_ts`: {"ts": <SerializedTs>}.
struct Ts {
  SerializedTs ts;
};
void write_json(json::Writer& w, const Ts& ts);

}  // namespace quorva::local_backend
