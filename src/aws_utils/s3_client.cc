#include "aws_utils/s3_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>

#include "aws_utils/endpoint.h"
#include "aws_utils/retry.h"
#include "aws_utils/sigv4.h"
#include "aws_utils/xml.h"
#include "value/base64.h"

namespace quorva::aws_utils {

std::string S3ServiceError::display() const {
  if (message_.empty()) return fmt::format("service error: {} (status {})", code_, status_);
  return fmt::format("service error: {}: {} (status {})", code_, message_, status_);
}

std::optional<std::string> s3_error_code(const errors::Error& e) {
  if (const auto* s = e.find<S3ServiceError>()) return s->code();
  return std::nullopt;
}

namespace {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool read_digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

runtime::SystemTime parse_s3_timestamp(std::string_view text) {
  const auto fail = [&]() -> errors::Error {
    return errors::Error(fmt::format("invalid timestamp {:?}", text));
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day) || !(expect(text, pos, 'T') || expect(text, pos, 't')) ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    throw fail();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    throw fail();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) throw fail();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset_minutes = 0;
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      throw fail();
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    throw fail();
  }
  if (pos != text.size()) throw fail();
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The system clock counts nanoseconds in 64 bits: about 1677 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) {
    throw errors::Error(fmt::format("timestamp {:?} is out of the system clock's range", text));
  }
  return runtime::SystemTime(std::chrono::duration_cast<runtime::SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string crc32_base64(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t n = std::min<size_t>(bytes.size() - offset, 1u << 30);
    crc = crc32(crc, bytes.data() + offset, static_cast<uInt>(n));
    offset += n;
  }
  const uint8_t be[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return value::base64::encode_standard(be);
}

namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Whether the bucket can be the first label of a host name: 3 to 63 lower-case letters, digits,
// hyphens and (without TLS) dots, starting and ending with a letter or digit.
bool virtual_hostable(std::string_view bucket, bool tls) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  for (size_t i = 0; i < bucket.size(); ++i) {
    const char c = bucket[i];
    if (c == '.') {
      if (tls || bucket[i - 1] == '.') return false;
    } else if (!alnum(c) && c != '-') {
      return false;
    }
  }
  return true;
}

struct Target {
  std::string url_base;  // scheme://host[:port]
  std::string host;      // the Host header
  std::string path;      // encoded
};

Target target_of(const S3ClientConfig& config, const std::string& bucket, const std::string& key) {
  Endpoint e = config.endpoint_url
                   ? parse_endpoint(*config.endpoint_url, "S3")
                   : Endpoint{"https", fmt::format("s3.{}.amazonaws.com", config.region), "", ""};
  const bool path_style =
      bucket.empty() || config.force_path_style || !virtual_hostable(bucket, e.scheme == "https");
  std::string host = path_style ? e.host : bucket + "." + e.host;
  if (!e.port.empty()) host += ":" + e.port;
  Target t;
  t.url_base = e.scheme + "://" + host;
  t.host = host;
  t.path = e.path;
  if (path_style && !bucket.empty()) t.path += "/" + sigv4::uri_encode(bucket, false);
  if (!key.empty() || !path_style || bucket.empty()) {
    t.path += "/" + sigv4::uri_encode(key, true);
  }
  if (t.path.empty()) t.path = "/";
  return t;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += sigv4::uri_encode(k, false);
    out += '=';
    out += sigv4::uri_encode(v, false);
  }
  return out;
}

std::string_view status_code_name(uint16_t status) {
  switch (status) {
    case 301:
      return "MovedPermanently";
    case 304:
      return "NotModified";
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      return "Unknown";
  }
}

errors::Error service_error(uint16_t status, const Headers& headers, std::string_view body) {
  std::string code;
  std::string message;
  std::string request_id = find_header(headers, "x-amz-request-id").value_or("");
  if (!body.empty()) {
    try {
      const xml::Element e = xml::parse(body);
      if (e.name == "Error") {
        code = e.child_text("Code").value_or("");
        message = e.child_text("Message").value_or("");
        if (auto id = e.child_text("RequestId")) request_id = *id;
      }
    } catch (const errors::Error&) {
      // Not S3's XML (a proxy's page): the status names the error.
    }
  }
  if (code.empty()) code = std::string(status_code_name(status));
  return errors::Error(
      S3ServiceError(status, std::move(code), std::move(message), std::move(request_id)));
}

bool retryable(const errors::Error& e) {
  if (e.find<TransportError>() != nullptr) return true;
  if (const auto* s = e.find<S3ServiceError>()) return is_retryable_answer(s->status(), s->code());
  return false;
}

// Reads the body of an answer that streams, whole.
runtime::Future<std::string> collect_stream(storage::ByteStream& stream) {
  std::string out;
  while (true) {
    std::optional<storage::StreamItem> item = co_await stream.next();
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    const storage::Bytes& b = std::get<storage::Bytes>(*item);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  co_return out;
}

// A whole-object body checked against the CRC32 that S3 gave for it: a mismatch is an error item
// after the last chunk.
class Crc32CheckedStream final : public storage::ByteStream {
 public:
  Crc32CheckedStream(storage::ByteStreamPtr inner, std::string expected)
      : inner_(std::move(inner)), expected_(std::move(expected)) {}

  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (finished_) co_return std::nullopt;
    std::optional<storage::StreamItem> item = co_await inner_->next();
    if (item) {
      if (auto* b = std::get_if<storage::Bytes>(&*item)) {
        crc_ = crc32(crc_, b->data(), static_cast<uInt>(b->size()));
      } else {
        failed_ = true;
      }
      co_return item;
    }
    finished_ = true;
    if (failed_) co_return std::nullopt;
    const uint8_t be[4] = {static_cast<uint8_t>(crc_ >> 24), static_cast<uint8_t>(crc_ >> 16),
                           static_cast<uint8_t>(crc_ >> 8), static_cast<uint8_t>(crc_)};
    const std::string got = value::base64::encode_standard(be);
    if (got != expected_) {
      storage::StreamItem error{errors::Error(fmt::format(
          "checksum mismatch: the object's CRC32 is {} but its body's is {}", expected_, got))};
      co_return error;
    }
    co_return std::nullopt;
  }

 private:
  storage::ByteStreamPtr inner_;
  std::string expected_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  bool failed_ = false;
  bool finished_ = false;
};

std::optional<int64_t> parse_i64_header(const Headers& headers, std::string_view name) {
  auto v = find_header(headers, name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

xml::Element parse_answer(const S3Response& r, std::string_view root) {
  xml::Element e = xml::parse(r.body);
  if (e.name != root) {
    throw errors::Error(fmt::format("unexpected S3 answer: <{}> in place of <{}>", e.name, root));
  }
  return e;
}

using Query = decltype(S3Request::query);

// A request on an object (an empty key names the bucket itself).
S3Request request_on(std::string method, std::string bucket, std::string key, Query query = {}) {
  S3Request r;
  r.method = std::move(method);
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  r.query = std::move(query);
  return r;
}

// What is signed of a request, but for its headers and payload.
sigv4::SigningInput signing_input(const S3Request& request, const Target& target,
                                  std::string_view region) {
  sigv4::SigningInput in;
  in.method = request.method;
  in.host = target.host;
  in.path = target.path;
  in.query = request.query;
  in.region = std::string(region);
  in.time = std::chrono::system_clock::now();
  return in;
}

}  // namespace

S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)), retry_(config_.retry) {
  if (!config_.credentials) throw errors::Error("an S3 client needs a credentials provider");
  if (!config_.transport) config_.transport = HttpTransport::shared();
  if (config_.endpoint_url) parse_endpoint(*config_.endpoint_url, "S3");
}

runtime::Future<S3Response> S3Client::send(S3Request request, bool stream_response) {
  const std::string_view no_check;
  co_return co_await send_checked(std::move(request), stream_response, no_check);
}

runtime::Future<S3Response> S3Client::send_checked(S3Request request, bool stream_response,
                                                   std::string_view error_root_in_200) {
  const Target target = target_of(config_, request.bucket, request.key);
  const bool streamed_body = std::holds_alternative<StreamBody>(request.body);
  std::string payload_hash;
  if (request.payload == PayloadSigning::Unsigned) {
    payload_hash = std::string(sigv4::kUnsignedPayload);
  } else if (const auto* bytes = std::get_if<storage::Bytes>(&request.body)) {
    payload_hash = sigv4::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else if (streamed_body) {
    throw errors::Error(
        "a streamed S3 request body cannot be signed: send it with UNSIGNED-PAYLOAD");
  } else {
    payload_hash = std::string(sigv4::kEmptySha256);
  }
  std::string url = target.url_base + target.path;
  const std::string query = query_string(request.query);
  if (!query.empty()) url += "?" + query;

  const uint32_t attempts = streamed_body ? 1 : config_.retry.max_attempts;
  std::function<runtime::Future<S3Response>()> attempt =
      [this, &request, &target, &payload_hash, &url, streamed_body, stream_response,
       error_root_in_200]() -> runtime::Future<S3Response> {
    Credentials credentials = co_await config_.credentials->provide_credentials();
    sigv4::SigningInput in = signing_input(request, target, config_.region);
    in.headers = request.headers;
    in.payload_hash = payload_hash;
    sigv4::SignedHeaders signed_headers = sigv4::sign_headers(in, credentials);

    TransportRequest tr;
    tr.method = request.method;
    tr.url = url;
    tr.headers = request.headers;
    for (auto& h : signed_headers.add) tr.headers.push_back(std::move(h));
    if (streamed_body) {
      tr.body = std::move(std::get<StreamBody>(request.body));
    } else {
      if (const auto* bytes = std::get_if<storage::Bytes>(&request.body)) {
        tr.body = *bytes;  // shared, not copied
      }
    }
    tr.connect_timeout = config_.connect_timeout;
    tr.stream_response = stream_response;
    TransportResponse answer = co_await config_.transport->send(std::move(tr));
    if (answer.status >= 300) {
      std::string body = std::move(answer.body);
      if (answer.stream) body = co_await collect_stream(*answer.stream);
      throw service_error(answer.status, answer.headers, body);
    }
    S3Response out;
    out.status = answer.status;
    out.headers = std::move(answer.headers);
    out.body = std::move(answer.body);
    out.stream = std::move(answer.stream);
    // Some answers come with status 200 and an error document (S3 found the failure after it
    // had begun to answer).
    if (!error_root_in_200.empty() && !stream_response) {
      bool is_error = false;
      try {
        is_error = xml::parse(out.body).name == "Error";
      } catch (const errors::Error&) {
        // Not an error document; the operation reads its answer itself.
      }
      if (is_error) throw service_error(out.status, out.headers, out.body);
    }
    co_return out;
  };
  co_return co_await retry_.run<S3Response>(std::move(attempt), &retryable, attempts);
}

runtime::Future<std::string> S3Client::presign(S3Request request, runtime::Duration lifetime) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  const Target target = target_of(config_, request.bucket, request.key);
  Credentials credentials = co_await config_.credentials->provide_credentials();
  sigv4::SigningInput in = signing_input(request, target, config_.region);
  in.payload_hash = std::string(sigv4::kUnsignedPayload);
  const std::string q = sigv4::presign_query(in, credentials, seconds);
  co_return target.url_base + target.path + "?" + q;
}

// ---- operations

runtime::Future<CreateMultipartUploadOutput> S3Client::create_multipart_upload(
    CreateMultipartUploadInput input) {
  S3Request r =
      request_on("POST", std::move(input.bucket), std::move(input.key), Query{{"uploads", ""}});
  if (input.server_side_encryption) {
    r.headers.emplace_back("x-amz-server-side-encryption", *input.server_side_encryption);
  }
  if (input.checksum_algorithm) {
    r.headers.emplace_back("x-amz-checksum-algorithm", *input.checksum_algorithm);
  }
  S3Response answer = co_await send(std::move(r));
  const xml::Element e = parse_answer(answer, "InitiateMultipartUploadResult");
  CreateMultipartUploadOutput out;
  out.upload_id = e.child_text("UploadId");
  co_return out;
}

namespace {

// The body's checksum header for the named algorithm (only CRC32 is computed here).
void add_checksum(Headers& headers, const std::optional<std::string>& algorithm,
                  const storage::Bytes& body) {
  if (!algorithm) return;
  if (*algorithm != "CRC32") {
    throw errors::Error(fmt::format("checksum algorithm {:?} is not supported", *algorithm));
  }
  headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
  headers.emplace_back("x-amz-checksum-crc32", crc32_base64(body.as_span()));
}

}  // namespace

runtime::Future<UploadPartOutput> S3Client::upload_part(UploadPartInput input) {
  S3Request r = request_on(
      "PUT", std::move(input.bucket), std::move(input.key),
      Query{{"partNumber", std::to_string(input.part_number)}, {"uploadId", input.upload_id}});
  add_checksum(r.headers, input.checksum_algorithm, input.body);
  r.body = std::move(input.body);
  r.payload = input.payload;
  S3Response answer = co_await send(std::move(r));
  UploadPartOutput out;
  out.etag = answer.header("etag");
  out.checksum_crc32 = answer.header("x-amz-checksum-crc32");
  co_return out;
}

runtime::Future<CompleteMultipartUploadOutput> S3Client::complete_multipart_upload(
    CompleteMultipartUploadInput input) {
  xml::Writer w;
  w.open("CompleteMultipartUpload", kS3Namespace);
  for (const CompletedPart& p : input.parts) {
    w.open("Part");
    if (p.checksum_crc32) w.leaf("ChecksumCRC32", *p.checksum_crc32);
    w.leaf("ETag", p.etag);
    w.leaf("PartNumber", std::to_string(p.part_number));
    w.close();
  }
  w.close();
  S3Request r = request_on("POST", std::move(input.bucket), std::move(input.key),
                           Query{{"uploadId", input.upload_id}});
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = storage::Bytes(std::move(w).finish());
  const std::string_view check = "CompleteMultipartUploadResult";
  S3Response answer = co_await send_checked(std::move(r), false, check);
  const xml::Element e = parse_answer(answer, "CompleteMultipartUploadResult");
  CompleteMultipartUploadOutput out;
  out.etag = e.child_text("ETag");
  out.checksum_crc32 = e.child_text("ChecksumCRC32");
  co_return out;
}

runtime::Future<void> S3Client::abort_multipart_upload(AbortMultipartUploadInput input) {
  S3Request r = request_on("DELETE", std::move(input.bucket), std::move(input.key),
                           Query{{"uploadId", input.upload_id}});
  co_await send(std::move(r));
}

runtime::Future<GetObjectOutput> S3Client::get_object(GetObjectInput input) {
  S3Request r = request_on("GET", std::move(input.bucket), std::move(input.key));
  const bool whole = !input.range.has_value();
  if (input.range) {
    r.headers.emplace_back("Range", *input.range);
  } else {
    // Whole objects are checked against the checksum S3 keeps of them.
    r.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
  }
  S3Response answer = co_await send(std::move(r), true);
  GetObjectOutput out;
  out.content_length = parse_i64_header(answer.headers, "content-length");
  out.content_range = answer.header("content-range");
  out.etag = answer.header("etag");
  out.body = std::move(answer.stream);
  const std::optional<std::string> crc = answer.header("x-amz-checksum-crc32");
  // A checksum of parts ("...-3") is not the body's own.
  if (whole && crc && crc->find('-') == std::string::npos && answer.status == 200) {
    out.body = std::make_unique<Crc32CheckedStream>(std::move(out.body), *crc);
  }
  out.headers = std::move(answer.headers);
  co_return out;
}

runtime::Future<HeadObjectOutput> S3Client::head_object(HeadObjectInput input) {
  S3Request r = request_on("HEAD", std::move(input.bucket), std::move(input.key));
  S3Response answer = co_await send(std::move(r));
  HeadObjectOutput out;
  out.content_length = parse_i64_header(answer.headers, "content-length");
  out.etag = answer.header("etag");
  out.last_modified = answer.header("last-modified");
  out.headers = std::move(answer.headers);
  co_return out;
}

runtime::Future<void> S3Client::delete_object(DeleteObjectInput input) {
  S3Request r = request_on("DELETE", std::move(input.bucket), std::move(input.key));
  co_await send(std::move(r));
}

runtime::Future<PutObjectOutput> S3Client::put_object(PutObjectInput input) {
  S3Request r = request_on("PUT", std::move(input.bucket), std::move(input.key));
  if (input.content_type) r.headers.emplace_back("Content-Type", *input.content_type);
  if (input.server_side_encryption) {
    r.headers.emplace_back("x-amz-server-side-encryption", *input.server_side_encryption);
  }
  if (input.checksum_algorithm) {
    const auto* bytes = std::get_if<storage::Bytes>(&input.body);
    if (bytes == nullptr) throw errors::Error("a checksum needs the body in memory");
    add_checksum(r.headers, input.checksum_algorithm, *bytes);
  }
  if (std::holds_alternative<std::monostate>(input.body)) input.body = storage::Bytes();
  r.body = std::move(input.body);
  r.payload = input.payload;
  S3Response answer = co_await send(std::move(r));
  PutObjectOutput out;
  out.etag = answer.header("etag");
  out.checksum_crc32 = answer.header("x-amz-checksum-crc32");
  co_return out;
}

runtime::Future<ListObjectsV2Output> S3Client::list_objects_v2(ListObjectsV2Input input) {
  S3Request r = request_on("GET", std::move(input.bucket), "", Query{{"list-type", "2"}});
  if (input.continuation_token)
    r.query.emplace_back("continuation-token", *input.continuation_token);
  if (input.max_keys) r.query.emplace_back("max-keys", std::to_string(*input.max_keys));
  if (input.prefix) r.query.emplace_back("prefix", *input.prefix);
  S3Response answer = co_await send(std::move(r));
  const xml::Element e = parse_answer(answer, "ListBucketResult");
  ListObjectsV2Output out;
  out.is_truncated = e.child_text("IsTruncated") == "true";
  out.next_continuation_token = e.child_text("NextContinuationToken");
  for (const xml::Element* c : e.children_named("Contents")) {
    ListedObject o;
    o.key = c->child_text("Key");
    o.last_modified = c->child_text("LastModified");
    o.etag = c->child_text("ETag");
    if (auto size = c->child_text("Size")) {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), n);
      if (ec == std::errc() && end == size->data() + size->size()) o.size = n;
    }
    out.contents.push_back(std::move(o));
  }
  if (out.is_truncated && !out.next_continuation_token) {
    throw errors::Error("S3 listed a truncated page without a continuation token");
  }
  co_return out;
}

runtime::Future<std::string> S3Client::presign_get_object(std::string bucket, std::string key,
                                                          runtime::Duration lifetime) {
  S3Request r = request_on("GET", std::move(bucket), std::move(key));
  co_return co_await presign(std::move(r), lifetime);
}

runtime::Future<std::string> S3Client::presign_put_object(std::string bucket, std::string key,
                                                          runtime::Duration lifetime) {
  S3Request r = request_on("PUT", std::move(bucket), std::move(key));
  co_return co_await presign(std::move(r), lifetime);
}

runtime::Future<std::string> S3Client::presign_upload_part(std::string bucket, std::string key,
                                                           std::string upload_id,
                                                           uint32_t part_number,
                                                           runtime::Duration lifetime) {
  S3Request r = request_on(
      "PUT", std::move(bucket), std::move(key),
      Query{{"partNumber", std::to_string(part_number)}, {"uploadId", std::move(upload_id)}});
  co_return co_await presign(std::move(r), lifetime);
}

}  // namespace quorva::aws_utils
