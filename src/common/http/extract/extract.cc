#include "common/http/extract/extract.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "base/mime/mime.h"
#include "base/text/utf8.h"
#include "base/url/url.h"
#include "common/http/body_limit.h"
#include "common/tracing/span.h"

namespace quorva::common::http {
namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\f\r";
  while (!s.empty() && kBlanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A double in plain decimal notation, with the fewest digits that read back to it.
std::string plain_decimal(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  // d[.ddd]e±x
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits * 10^(exp + 1).
  const int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace

namespace extract_detail {

void refuse(std::string_view tag, std::string message) {
  throw errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

void refuse_json(const errors::Error& e) {
  if (const json::JsonError* je = json::find_json_error(e)) {
    refuse("BadJsonBody",
           je->is_data()
               ? "Failed to deserialize the JSON body into the target type: " + je->display()
               : "Failed to parse the request body as JSON: " + je->display());
  }
  // The target type's own check.
  refuse("BadJsonBody", "Failed to deserialize the JSON body into the target type: " + e.display());
}

void check_json_content_type(const Request& request) {
  if (!json_content_type(request.headers)) {
    refuse("BadJsonBody", "Expected request with `Content-Type: application/json`");
  }
}

}  // namespace extract_detail

bool json_content_type(const Fields& headers) {
  const auto it = headers.find(Field::content_type);
  if (it == headers.end()) return false;
  const std::string_view value(it->value().data(), it->value().size());
  if (!visible_or_tab(value)) return false;
  const std::optional<mime::MediaType> type = mime::parse_media_type(value);
  if (!type || type->type != "application") return false;
  if (type->subtype == "json") return true;
  const size_t plus = type->subtype.rfind('+');
  return plus != std::string::npos && type->subtype.substr(plus + 1) == "json";
}

runtime::Future<std::string> buffer_body(Request& request) {
  tracing::Span span = tracing::Span::enter_with_local_parent("buffering_body");
  const auto started = std::chrono::steady_clock::now();
  const uint64_t limit = request.effective_body_limit();
  // A body declared larger than the limit is refused on its head, before any of it is read.
  if (declared_over_limit(request)) {
    extract_detail::refuse("BadJsonBody", std::string(kBufferPrefix) + "length limit exceeded");
  }
  BodyStreamPtr body = request.take_body();
  std::vector<std::string> pieces;
  uint64_t total = 0;
  if (body) {
    while (true) {
      std::optional<std::string> piece;
      std::optional<std::string> failure;
      try {
        piece = co_await body->next();
      } catch (const errors::Error& e) {
        failure = e.display();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) extract_detail::refuse("BadJsonBody", std::string(kBufferPrefix) + *failure);
      if (!piece) break;
      total += piece->size();
      if (limit != kNoBodyLimit && total > limit) {
        extract_detail::refuse("BadJsonBody", std::string(kBufferPrefix) + "length limit exceeded");
      }
      pieces.push_back(std::move(*piece));
    }
  }
  std::string out;
  if (pieces.size() == 1) {
    out = std::move(pieces.front());
  } else {
    out.reserve(total);
    for (const std::string& p : pieces) out += p;
  }
  if (span.collected()) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    span.add_property("num_bytes", std::to_string(out.size()));
    span.add_property("megabytes_per_sec",
                      plain_decimal(static_cast<double>(out.size()) / (secs * 1'000'000.0)));
  }
  co_return out;
}

ExtractRequestMetadata ExtractRequestMetadata::extract(const Request& request) {
  ExtractRequestMetadata out;
  const auto forwarded = request.headers.find("x-forwarded-for");
  if (forwarded != request.headers.end() &&
      visible_or_tab(std::string_view(forwarded->value().data(), forwarded->value().size()))) {
    std::string_view v(forwarded->value().data(), forwarded->value().size());
    v = v.substr(0, v.find(','));
    out.value.ip.emplace(trim_ascii_whitespace(v));
  } else if (request.peer) {
    out.value.ip.emplace(request.peer->address().to_string());
  }
  const auto agent = request.headers.find(Field::user_agent);
  if (agent != request.headers.end()) {
    const std::string_view v(agent->value().data(), agent->value().size());
    if (visible_or_tab(v)) out.value.user_agent.emplace(v);
  }
  return out;
}

namespace extract {

std::string PathParams::text(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) {
      if (!text::is_valid_utf8(v))
        extract_detail::refuse("BadPathArgs", fmt::format("Invalid UTF-8 in `{}`", k));
      return v;
    }
  }
  extract_detail::refuse("BadPathArgs", fmt::format("missing field `{}`", name));
}

void PathParams::fail(std::string_view name, std::string_view message) const {
  std::string value;
  for (const auto& [k, v] : params_) {
    if (k == name) value = v;
  }
  extract_detail::refuse(
      "BadPathArgs", fmt::format("Cannot parse `{}` with value `{}`: {}", name, value, message));
}

namespace detail {

const std::vector<std::pair<std::string, std::string>>& checked_params(const Request& r,
                                                                       size_t expected) {
  if (r.path_params.empty()) {
    extract_detail::refuse("BadPathArgs", "No paths parameters found for matched route");
  }
  if (expected != 0 && r.path_params.size() != expected) {
    std::string message =
        fmt::format("Wrong number of path arguments for `Path`. Expected {} but got {}", expected,
                    r.path_params.size());
    if (expected == 1) {
      message += ". Note that multiple parameters must be extracted with a tuple or a record";
    }
    extract_detail::refuse("BadPathArgs", std::move(message));
  }
  for (const auto& [k, v] : r.path_params) {
    if (!text::is_valid_utf8(v))
      extract_detail::refuse("BadPathArgs", fmt::format("Invalid UTF-8 in `{}`", k));
  }
  return r.path_params;
}

}  // namespace detail

QueryParams::QueryParams(std::string_view query) : pairs_(url::parse_form(query)) {}

std::optional<std::string> QueryParams::text(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> QueryParams::unique_text(std::string_view key) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (out) fail_unkeyed(fmt::format("duplicate field `{}`", key));
    out = v;
  }
  return out;
}

std::string QueryParams::required_text(std::string_view key) const {
  std::optional<std::string> v = text(key);
  if (!v) fail_unkeyed(fmt::format("missing field `{}`", key));
  return std::move(*v);
}

std::optional<bool> QueryParams::boolean(std::string_view key) const {
  std::optional<std::string> v = text(key);
  if (!v) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  fail(key, "provided string was not `true` or `false`");
}

void QueryParams::fail(std::string_view key, std::string_view message) const {
  extract_detail::refuse("BadQueryArgs",
                         fmt::format("Failed to deserialize query string: {}: {}", key, message));
}

void QueryParams::fail_unkeyed(std::string_view message) {
  extract_detail::refuse("BadQueryArgs",
                         fmt::format("Failed to deserialize query string: {}", message));
}

}  // namespace extract

}  // namespace quorva::common::http
