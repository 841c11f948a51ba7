#pragma once
// The JSON body of a push request, read as the common body extractor reads one (content type,
// the route's size limit, the "parse_json" span, "BadJsonBody" refusals naming the JSON path),
// except that a map key given twice keeps its last value: records still refuse a field given
// twice themselves.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/http/extract/extract.h"
#include "common/http/message.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"

namespace quorva::local_backend {

// One whole JSON text as a `T`, map keys given twice keeping their last value. Throws the
// reader's and the record's errors (with their paths).
template <typename T>
T parse_push_body(std::string_view text) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = false;
  json::Reader r(text, options);
  const json::PathStep root;
  T value = T::read(r, root);
  r.finish();
  return value;
}

template <typename T>
runtime::Future<T> read_push_body(common::http::Request& request) {
  namespace detail = common::http::extract_detail;
  detail::check_json_content_type(request);
  std::string body = co_await common::http::buffer_body(request);
  std::optional<T> value;
  {
    common::tracing::Span span = common::tracing::Span::enter_with_local_parent("parse_json");
    try {
      value.emplace(parse_push_body<T>(body));
    } catch (const errors::Error& e) {
      detail::refuse_json(e);
    }
  }
  co_return std::move(*value);
}

}  // namespace quorva::local_backend
