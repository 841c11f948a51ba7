#include "local_backend/storage/storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/mime/mime.h"
#include "common/component_refs/component_id_text.h"
#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/http/resolved_hostname.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "file_storage/transactional_file_storage.h"
#include "local_backend/parse.h"
#include "model/file_storage/types.h"
#include "storage/storage.h"
#include "value/sha256.h"

namespace quorva::local_backend::storage_api {

namespace http = common::http;
using http::Field;
using http::Request;
using http::Response;
using http::Status;

namespace {

constexpr std::string_view kCacheControl = "private, max-age=2592000";
constexpr auto kUploadTokenValidity = std::chrono::seconds(3600);

// ---- typed headers: missing, invalid or a value

// The first value of a header when it is made only of tab and visible ASCII; an empty optional
// inside means present but invalid.
std::optional<std::optional<std::string_view>> header_text(const Request& request,
                                                           std::string_view name) {
  std::optional<std::string_view> value = request.header(name);
  if (!value.has_value()) return std::nullopt;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::optional<std::string_view>();
  }
  return value;
}

[[noreturn]] void bad_header(std::string_view name) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "BadHeader", fmt::format("Bad header for {}: invalid HTTP header", name)));
}

std::optional<uint64_t> content_length_header(const Request& request) {
  auto text = header_text(request, "content-length");
  if (!text.has_value()) return std::nullopt;
  if (!text->has_value() || (*text)->empty()) bad_header("content-length");
  const std::string_view v = **text;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) bad_header("content-length");
  return n;
}

std::optional<std::string> content_type_header(const Request& request) {
  auto text = header_text(request, "content-type");
  if (!text.has_value()) return std::nullopt;
  if (!text->has_value() || !mime::parse_media_type(**text).has_value()) {
    bad_header("content-type");
  }
  return std::string(**text);
}

std::optional<value::Sha256Digest> digest_header(const Request& request) {
  auto text = header_text(request, "digest");
  if (!text.has_value()) return std::nullopt;
  constexpr std::string_view kPrefix = "sha-256=";
  if (!text->has_value() || (*text)->size() < 8 || !(*text)->starts_with(kPrefix)) {
    bad_header("digest");
  }
  try {
    return value::Sha256Digest::from_base64((*text)->substr(kPrefix.size()));
  } catch (const errors::Error&) {
    bad_header("digest");
  }
}

Response json_error(Status status, std::string code, std::string message) {
  std::string body;
  json::Writer w(body);
  http::write_json(w, http::ResponseErrorMessage{std::move(code), std::move(message)});
  return Response(status, "application/json", std::move(body));
}

Response file_too_large(uint64_t limit) {
  return json_error(Status::payload_too_large, "FileTooLarge",
                    file_storage::FileTooLargeError(limit).display());
}

Response no_host() {
  return Response(Status::bad_request, "text/plain; charset=utf-8", "No host found in request");
}

// ---- the handlers

runtime::Future<Response> storage_upload(RouterState state, Request& request) {
  http::extract::QueryParams query(request.query().value_or(""));
  (void)query.unique_text("token");  // given twice: refused
  std::string token = query.required_text("token");
  const http::ResolvedHostname host = http::ExtractResolvedHostname::extract(request);
  std::optional<std::string> origin = http::request_host(request);
  if (!origin.has_value()) co_return no_host();
  const auto request_id = http::ExtractRequestId::extract(request, *state.runtime).value;

  const runtime::Duration validity = kUploadTokenValidity;
  const common::components::ComponentId component =
      co_await state.api->check_store_file_authorization(host, request_id, std::move(token),
                                                         validity);
  const std::optional<uint64_t> content_length = content_length_header(request);
  const uint64_t limit = *common::knobs::MAX_FILE_UPLOAD_BYTES;
  if (limit != 0 && content_length.has_value() && *content_length > limit) {
    co_return file_too_large(limit);
  }
  std::optional<std::string> content_type = content_type_header(request);
  const std::optional<value::Sha256Digest> digest = digest_header(request);

  storage::ByteStreamPtr body = request_body_stream(request.take_body());
  std::optional<errors::Error> failed;
  std::optional<value::DeveloperDocumentId> id;
  try {
    id.emplace(co_await state.api->store_file(host, request_id, std::move(*origin), component,
                                              content_length, std::move(content_type), digest,
                                              std::move(body)));
  } catch (const errors::Error& e) {
    failed = e;
  }
  if (failed.has_value()) {
    if (const auto* too_large = failed->find<file_storage::FileTooLargeError>()) {
      co_return file_too_large(too_large->limit());
    }
    throw std::move(*failed);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("storageId").string(id->encode());
  w.end_object();
  co_return http::json_body_response(std::move(out));
}

void download_headers(Response& response, const file_storage::FileStream& file) {
  std::optional<std::string> type;
  if (file.content_type().has_value()) {
    type = file.content_type()->text();
    response.headers.set(Field::content_type, *type);
  }
  response.headers.set(Field::content_length, std::to_string(file.content_length()));
  response.headers.set(Field::cache_control, kCacheControl);
  response.headers.set(Field::accept_ranges, "bytes");
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (needs_sandbox(type)) response.headers.set("Content-Security-Policy", "sandbox");
}

runtime::Future<Response> storage_get(RouterState state, Request& request) {
  const std::string storage_id = http::extract::Path<std::string>::extract(request).value;
  http::extract::QueryParams query(request.query().value_or(""));
  std::optional<std::string> component_text = query.unique_text("component");
  const http::ResolvedHostname host = http::ExtractResolvedHostname::extract(request);
  std::optional<std::string> origin = http::request_host(request);
  if (!origin.has_value()) co_return no_host();
  const auto request_id = http::ExtractRequestId::extract(request, *state.runtime).value;

  std::optional<common::types::StorageUuid> uuid;
  try {
    uuid = common::types::StorageUuid::from_str(storage_id);
  } catch (const errors::Error&) {
  }
  if (!uuid.has_value()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidStoragePath",
        fmt::format("Invalid storage path: \"{}\". Please use `storage.getUrl(storageId: "
                    "Id<\"_storage\">)` to generate a valid URL to retrieve files.",
                    storage_id)));
  }
  const common::components::ComponentId component = parse_component_id(component_text);
  const model::file_storage::types::FileStorageId file_id(*uuid);
  const RangeRequest range = parse_range_header(request.header("range"));
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    co_return Response(Status::range_not_satisfiable);
  }
  if (range.kind == RangeRequest::Kind::Whole) {
    file_storage::FileStream file =
        co_await state.api->get_file(host, request_id, std::move(*origin), component, file_id);
    Response response(Status::ok);
    if (file.sha256().has_value()) {
      response.headers.set("digest", "sha-256=" + file.sha256()->as_base64());
    }
    download_headers(response, file);
    response.stream = stored_body(file.take_stream());
    co_return response;
  }
  std::optional<errors::Error> failed;
  std::optional<file_storage::FileStream> file;
  try {
    file.emplace(co_await state.api->get_file_range(host, request_id, std::move(*origin), component,
                                                    file_id, range.range));
  } catch (const errors::Error& e) {
    failed = e;
  }
  if (failed.has_value()) {
    if (failed->find<file_storage::InvalidContentRangeError>() != nullptr) {
      co_return Response(Status::range_not_satisfiable);
    }
    throw std::move(*failed);
  }
  Response response(file->content_range().has_value() ? Status::partial_content : Status::ok);
  if (file->content_range().has_value()) {
    response.headers.set(Field::content_range, file->content_range()->header_value());
  }
  download_headers(response, *file);
  response.stream = stored_body(file->take_stream());
  co_return response;
}

std::optional<uint64_t> parse_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeRequest parse_range_header(std::optional<std::string_view> value) {
  RangeRequest out;
  if (!value.has_value()) return out;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return out;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value->starts_with(kUnit)) return out;
  std::vector<file_storage::FileRange> ranges;
  std::string_view rest = value->substr(kUnit.size());
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = trim(rest.substr(0, comma));
    const size_t dash = spec.find('-');
    if (dash != std::string_view::npos) {
      const std::string_view first = spec.substr(0, dash);
      const std::string_view last = spec.substr(dash + 1);
      if (first.empty()) {
        if (std::optional<uint64_t> n = parse_offset(last)) {
          ranges.push_back(file_storage::FileRange::last(*n));
        }
      } else if (std::optional<uint64_t> a = parse_offset(first)) {
        if (last.empty()) {
          ranges.push_back({storage::RangeBound::included(*a), storage::RangeBound::unbounded()});
        } else if (std::optional<uint64_t> b = parse_offset(last)) {
          ranges.push_back({storage::RangeBound::included(*a), storage::RangeBound::included(*b)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (ranges.size() != 1) {
    out.kind = RangeRequest::Kind::Unsatisfiable;
    return out;
  }
  out.kind = RangeRequest::Kind::One;
  out.range = ranges.front();
  return out;
}

bool needs_sandbox(const std::optional<std::string>& content_type) {
  if (!content_type.has_value()) return true;
  std::optional<mime::MediaType> parsed = mime::parse_media_type(*content_type);
  if (!parsed.has_value()) return true;
  const std::string essence = parsed->essence();
  return essence == "text/html" || essence == "text/xml" || essence == "application/xml" ||
         parsed->subtype.ends_with("+xml");
}

http::Router storage_api_routes(const RouterState& state) {
  http::Router router;
  router.post(
      "/upload", [state](Request& r) { return storage_upload(state, r); },
      http::RouteOptions{http::kNoBodyLimit});
  // The fixed upload path outranks the id pattern for every method: a GET of it is refused.
  router.get("/upload", [](Request&) -> runtime::Future<Response> {
    Response refused(Status::method_not_allowed);
    refused.headers.set(Field::allow, "POST");
    co_return refused;
  });
  router.get("/:storage_id", [state](Request& r) { return storage_get(state, r); });
  return router;
}

// ---- bodies

namespace {

// The request body as storage chunks: each piece one chunk; a read failure becomes an error item
// with the context "Error parsing body" and ends the stream.
class RequestBodyStream final : public storage::ByteStream {
 public:
  explicit RequestBodyStream(http::BodyStreamPtr body) : body_(std::move(body)) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (body_ == nullptr || done_) co_return std::nullopt;
    std::optional<errors::Error> failed;
    try {
      std::optional<std::string> piece = co_await body_->next();
      if (!piece.has_value()) {
        done_ = true;
        co_return std::nullopt;
      }
      co_return storage::StreamItem(storage::Bytes(std::move(*piece)));
    } catch (const errors::Error& e) {
      failed = e;
    }
    done_ = true;
    co_return storage::StreamItem(std::move(failed->context("Error parsing body")));
  }

 private:
  http::BodyStreamPtr body_;
  bool done_ = false;
};

// A storage stream as the response body; an error item ends the response (the connection
// closes).
class StoredBody final : public http::BodyStream {
 public:
  explicit StoredBody(storage::ByteStreamPtr stream) : stream_(std::move(stream)) {}
  runtime::Future<std::optional<std::string>> next() override {
    for (;;) {
      std::optional<storage::StreamItem> item = co_await stream_->next();
      if (!item.has_value()) co_return std::nullopt;
      if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
      const auto& bytes = std::get<storage::Bytes>(*item);
      if (bytes.size() == 0) continue;
      co_return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }

 private:
  storage::ByteStreamPtr stream_;
};

}  // namespace

quorva::storage::ByteStreamPtr request_body_stream(common::http::BodyStreamPtr body) {
  return std::make_unique<RequestBodyStream>(std::move(body));
}

std::shared_ptr<common::http::BodyStream> stored_body(quorva::storage::ByteStreamPtr stream) {
  return std::make_shared<StoredBody>(std::move(stream));
}

}  // namespace quorva::local_backend::storage_api
