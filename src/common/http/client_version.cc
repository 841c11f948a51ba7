#include "common/http/client_version.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/semver/semver.h"
#include "base/sentry/client.h"
#include "common/http/http_response_error.h"
#include "common/http/reporting_hub.h"
#include "common/metrics/shared_metrics.h"
#include "errors/error_chain.h"

namespace quorva::common::http {

namespace {

using execution_context::RequestId;
using version::ClientVersion;
using version::ClientVersionState;

// The value of a header when it is present and all tab or visible ASCII.
std::optional<std::string_view> visible_header(const Request& request, std::string_view name) {
  auto v = request.header(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

// The lines of `text` joined with single spaces (a line ends at "\n", an "\r" before it is
// dropped with it).
std::string one_line(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (end == text.size() && line.empty() && !first) break;  // a final line break
    if (!first) out.push_back(' ');
    out.append(line);
    first = false;
    start = end + 1;
  }
  return out;
}

bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}


}  // namespace

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

RequestId request_id_from_req_parts(Request& request, runtime::Runtime& rt) {
  if (auto v = visible_header(request, kQuorvaRequestIdHeader)) return RequestId::from_str(*v);
  RequestId id = RequestId::new_id(rt);
  request.headers.set(kQuorvaRequestIdHeader, id.as_str());
  return id;
}

ClientVersion client_version_from_req_parts(const Request& request) {
  if (auto v = visible_header(request, kQuorvaClientHeader)) return ClientVersion::parse(*v);
  for (const auto& [name, value] : request.path_params) {
    if (name != "client_version") continue;
    semver::Version parsed;
    try {
      parsed = semver::Version::parse(value);
    } catch (const std::exception& e) {
      throw ::quorva::errors::into_error(::quorva::errors::ErrorMetadata::bad_request(
          "InvalidVersion", fmt::format("Failed to parse client version: {}", e.what())));
    }
    return ClientVersion::from_path_param(std::move(parsed), request.path());
  }
  return ClientVersion::unknown();
}

ExtractRequestId ExtractRequestId::extract(Request& request, runtime::Runtime& rt) {
  try {
    return {request_id_from_req_parts(request, rt)};
  } catch (const ::quorva::errors::Error& e) {
    throw ::quorva::errors::into_error(
        ::quorva::errors::ErrorMetadata::bad_request("InvalidRequestId", e.display()));
  }
}

ExtractClientVersion ExtractClientVersion::extract(const Request& request) {
  ClientVersion v = ClientVersion::unknown();
  try {
    v = client_version_from_req_parts(request);
  } catch (const ::quorva::errors::Error& e) {
    throw ::quorva::errors::into_error(
        ::quorva::errors::ErrorMetadata::bad_request("InvalidClientVersion", e.display()));
  }
  if (auto hub = reporting_hub()) hub->scope().set_tag("quorva_client_version", v.to_string());
  return {std::move(v)};
}

std::optional<Response> client_version_refusal(const ClientVersion& version,
                                               const ClientVersionState& state) {
  if (state.kind != ClientVersionState::Kind::Unsupported) return std::nullopt;
  metrics::log_client_version_unsupported(version.to_string());
  return error_response(::quorva::errors::into_error(::quorva::errors::ErrorMetadata::bad_request(
      "ClientVersionUnsupported", one_line(state.message))));
}

void mark_client_version_state(const ClientVersionState& state, Response& res) {
  if (state.kind == ClientVersionState::Kind::Supported) return;
  const std::string message = one_line(state.message);
  if (!is_header_value(message)) {
    throw ::quorva::errors::Error(
        fmt::format("Failed to create deprecation msg header value: {}", message));
  }
  res.headers.set(kDeprecationStateHeader, state.kind == ClientVersionState::Kind::Unsupported
                                               ? "Unsupported"
                                               : "UpgradeRequired");
  res.headers.set(kDeprecationMessageHeader, message);
}

runtime::Future<Response> client_version_state_middleware(Request& request, const Handler& next) {
  const ClientVersion version = ExtractClientVersion::extract(request).value;
  const ClientVersionState state = version.current_state();
  if (state.kind == ClientVersionState::Kind::Supported) co_return co_await next(request);
  std::optional<Response> res = client_version_refusal(version, state);
  if (!res) res = co_await next(request);
  mark_client_version_state(state, *res);
  co_return std::move(*res);
}

}  // namespace quorva::common::http
