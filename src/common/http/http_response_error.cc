#include "common/http/http_response_error.h"

#include "common/errors/report.h"
#include "errors/error_chain.h"

namespace quorva::common::http {

HttpResponseError::HttpResponseError(errors::Error error)
    : tag_(errors::short_msg(error)),
      message_(errors::msg(error)),
      status_(errors::http_status(error)),
      error_(std::move(error)) {}

Response HttpResponseError::into_response() && {
  ::quorva::errors::log_error(error_);
  ::quorva::errors::report_to_error_tracker(error_);
  const auto status = static_cast<Status>(status_);
  if (tag_.empty() && message_.empty()) return Response(status);
  Response res = Json<ResponseErrorMessage>{{std::move(tag_), std::move(message_)}}.into_response();
  res.status = status;
  return res;
}

Response error_response(errors::Error error) {
  return HttpResponseError(std::move(error)).into_response();
}

void write_json(json::Writer& w, const ResponseErrorMessage& m) {
  w.begin_object().key("code").string(m.code).key("message").string(m.message).end_object();
}

void write_json(json::Writer& w, const PaginationMetadata& p) {
  w.begin_object().key("hasMore").boolean(p.has_more);
  if (p.next_cursor) w.key("nextCursor").string(*p.next_cursor);
  w.end_object();
}

Response json_body_response(std::string json) {
  return Response(Status::ok, "application/json", std::move(json));
}

Response json_write_failure_response(const std::exception& e) {
  return Response(Status::internal_server_error, "text/plain; charset=utf-8", e.what());
}

}  // namespace quorva::common::http
