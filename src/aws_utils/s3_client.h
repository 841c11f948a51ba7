#pragma once
// The S3 client: requests addressed by bucket and key, signed with SigV4 (or sent with
// UNSIGNED-PAYLOAD), sent over the shared `HttpTransport` with retries, and the S3 operations
// the stores use, each reading back what S3 answers (headers, XML, CRC32 checksums). Presigned
// URLs are computed locally.
//
// Addressing: with an endpoint URL, path style puts the bucket first in the path
// (http://127.0.0.1:9000/bucket/key) and virtual-host style in the host
// (http://bucket.localhost:9000/key); a bucket name that cannot be a host label goes in the path
// either way. Without one, the endpoint is https://s3.{region}.amazonaws.com.
//
// Retries: the shared policy of aws_utils/retry.h, over transport failures and S3's error
// answers. A request whose body is a stream is sent once. Streamed response bodies are not
// retried once their head has arrived.
//
// Errors: an S3 error answer throws an `errors::Error` holding `S3ServiceError` (status, code,
// message); HEAD answers have no body, so a 404 gives the code "NotFound". Transport failures
// hold `TransportError`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws_utils/credentials.h"
#include "aws_utils/http_transport.h"
#include "aws_utils/retry.h"
#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::aws_utils {

struct S3ClientConfig {
  std::string region;
  // Scheme, host and port (and an optional path prefix) of an S3-compatible store.
  std::optional<std::string> endpoint_url;
  bool force_path_style = false;
  CredentialsProviderPtr credentials;
  RetryConfig retry;
  // Per attempt; none for no limit (reads of large objects stream as long as they take).
  std::optional<runtime::Duration> connect_timeout = std::chrono::seconds(10);
  // The transport; `HttpTransport::shared()` when null.
  std::shared_ptr<HttpTransport> transport;
};

// An error answer of S3.
class S3ServiceError final : public errors::ErrorObjectBase<S3ServiceError> {
 public:
  S3ServiceError(uint16_t status, std::string code, std::string message, std::string request_id)
      : status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        request_id_(std::move(request_id)) {}
  // "service error: {code}: {message} (status {status})".
  std::string display() const override;
  uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& request_id() const { return request_id_; }

 private:
  uint16_t status_;
  std::string code_;
  std::string message_;
  std::string request_id_;
};

// The code of the `S3ServiceError` in `e`, or none.
std::optional<std::string> s3_error_code(const errors::Error& e);

enum class PayloadSigning {
  // The body's SHA-256 is signed (a streamed body cannot be).
  Signed,
  // "UNSIGNED-PAYLOAD": the body is not part of the signature.
  Unsigned,
};

struct S3Request {
  std::string method = "GET";
  std::string bucket;
  // The object key, raw (encoded here); empty for a request on the bucket.
  std::string key;
  // Raw query names and values (a name with an empty value is sent as "name=").
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  RequestBody body;
  PayloadSigning payload = PayloadSigning::Signed;
};

struct S3Response {
  uint16_t status = 0;
  Headers headers;
  std::string body;
  storage::ByteStreamPtr stream;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// ---- operations

struct CreateMultipartUploadInput {
  std::string bucket;
  std::string key;
  // "AES256" asks for server-side encryption.
  std::optional<std::string> server_side_encryption;
  // "CRC32" asks S3 to keep a CRC32 of every part.
  std::optional<std::string> checksum_algorithm;
};
struct CreateMultipartUploadOutput {
  std::optional<std::string> upload_id;
};

struct UploadPartInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  uint32_t part_number = 0;
  storage::Bytes body;
  // "CRC32": the client computes the part's CRC32 and sends it for S3 to check.
  std::optional<std::string> checksum_algorithm;
  PayloadSigning payload = PayloadSigning::Unsigned;
};
struct UploadPartOutput {
  std::optional<std::string> etag;
  // Base64 of the big-endian CRC32, as S3 answers it.
  std::optional<std::string> checksum_crc32;
};

struct CompletedPart {
  uint32_t part_number = 0;
  std::string etag;
  std::optional<std::string> checksum_crc32;
};
struct CompleteMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  // Sent in the given order.
  std::vector<CompletedPart> parts;
};
struct CompleteMultipartUploadOutput {
  std::optional<std::string> etag;
  std::optional<std::string> checksum_crc32;
};

struct AbortMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

struct GetObjectInput {
  std::string bucket;
  std::string key;
  // The Range header's value ("bytes=0-9"), or none for the whole object.
  std::optional<std::string> range;
};
struct GetObjectOutput {
  std::optional<int64_t> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> etag;
  Headers headers;
  // Never null. When the answer carries a full-object CRC32, a whole-object read is checked
  // against it and ends with an error item on a mismatch.
  storage::ByteStreamPtr body;
};

struct HeadObjectInput {
  std::string bucket;
  std::string key;
};
struct HeadObjectOutput {
  std::optional<int64_t> content_length;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  Headers headers;
};

struct DeleteObjectInput {
  std::string bucket;
  std::string key;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  // Bytes, or a stream (with its length when known).
  RequestBody body;
  std::optional<std::string> content_type;
  std::optional<std::string> server_side_encryption;
  // "CRC32" (byte bodies only).
  std::optional<std::string> checksum_algorithm;
  PayloadSigning payload = PayloadSigning::Unsigned;
};
struct PutObjectOutput {
  std::optional<std::string> etag;
  std::optional<std::string> checksum_crc32;
};

struct ListObjectsV2Input {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> continuation_token;
  std::optional<int32_t> max_keys;
};
struct ListedObject {
  std::optional<std::string> key;
  // ISO 8601 as S3 writes it ("2009-10-12T17:50:30.000Z"); see `parse_s3_timestamp`.
  std::optional<std::string> last_modified;
  std::optional<int64_t> size;
  std::optional<std::string> etag;
};
struct ListObjectsV2Output {
  std::vector<ListedObject> contents;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

// "2009-10-12T17:50:30.000Z" (fraction optional, "Z" or an offset) as a point in time; throws
// for any other text or a time outside what the system clock holds.
runtime::SystemTime parse_s3_timestamp(std::string_view text);

// Base64 of the big-endian zlib CRC32 of `bytes`: the form of S3's ChecksumCRC32.
std::string crc32_base64(std::span<const uint8_t> bytes);

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  const S3ClientConfig& config() const { return config_; }

  // Sends one request (with retries). An answer of status 300 or above throws
  // `S3ServiceError`; otherwise the whole body is read, or streamed when `stream_response`.
  runtime::Future<S3Response> send(S3Request request, bool stream_response = false);

  // A presigned URL of the request (method, bucket, key, query; no body, no other headers),
  // valid for `lifetime` from now. Throws for a lifetime above 7 days.
  runtime::Future<std::string> presign(S3Request request, runtime::Duration lifetime);

  runtime::Future<CreateMultipartUploadOutput> create_multipart_upload(
      CreateMultipartUploadInput input);
  runtime::Future<UploadPartOutput> upload_part(UploadPartInput input);
  // A 200 answer whose body is an <Error> fails as S3 means it to.
  runtime::Future<CompleteMultipartUploadOutput> complete_multipart_upload(
      CompleteMultipartUploadInput input);
  runtime::Future<void> abort_multipart_upload(AbortMultipartUploadInput input);
  runtime::Future<GetObjectOutput> get_object(GetObjectInput input);
  runtime::Future<HeadObjectOutput> head_object(HeadObjectInput input);
  runtime::Future<void> delete_object(DeleteObjectInput input);
  runtime::Future<PutObjectOutput> put_object(PutObjectInput input);
  // One page; follow `next_continuation_token` while `is_truncated`.
  runtime::Future<ListObjectsV2Output> list_objects_v2(ListObjectsV2Input input);

  runtime::Future<std::string> presign_get_object(std::string bucket, std::string key,
                                                  runtime::Duration lifetime);
  runtime::Future<std::string> presign_put_object(std::string bucket, std::string key,
                                                  runtime::Duration lifetime);
  runtime::Future<std::string> presign_upload_part(std::string bucket, std::string key,
                                                   std::string upload_id, uint32_t part_number,
                                                   runtime::Duration lifetime);

 private:
  // `send`; a 200 answer whose body is an <Error> document fails when `check_error_in_200`.
  runtime::Future<S3Response> send_checked(S3Request request, bool stream_response,
                                           std::string_view check_error_in_200);

  S3ClientConfig config_;
  RetryPolicy retry_;
};

using S3ClientPtr = std::shared_ptr<S3Client>;

}  // namespace quorva::aws_utils
