#include "common/http/body_limit.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "common/http/http_response_error.h"

namespace quorva::common::http {

std::optional<uint64_t> declared_length(const Request& request) {
  const std::optional<std::string_view> text = request.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

bool declared_over_limit(const Request& request) {
  const uint64_t limit = request.effective_body_limit();
  const std::optional<uint64_t> declared = declared_length(request);
  return limit != kNoBodyLimit && declared && *declared > limit;
}

Response payload_too_large(std::optional<uint64_t> declared, uint64_t limit) {
  std::string body;
  json::Writer w(body);
  write_json(w, ResponseErrorMessage{
                    "PayloadTooLarge",
                    declared ? fmt::format("The request body of {} bytes is larger than the limit "
                                           "of {} bytes",
                                           *declared, limit)
                             : fmt::format("The request body is larger than the limit of {} bytes",
                                           limit)});
  return Response(Status::payload_too_large, "application/json", std::move(body));
}

}  // namespace quorva::common::http
