#pragma once
// AWS Signature Version 4: the Authorization header of a request to S3 or another AWS service
// (`SigningInput::service`), and S3's presigned URLs.
//
// Paths are given already URI-encoded as they go on the wire (S3 keys are encoded once, "/"
// kept); query names and values are given raw and encoded here by SigV4's rules (RFC 3986
// unreserved characters kept, everything else %XX in upper case).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws_utils/credentials.h"
#include "common/runtime/runtime.h"

namespace quorva::aws_utils::sigv4 {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The longest lifetime S3 accepts for a presigned URL: 7 days.
inline constexpr std::chrono::seconds kMaxPresignLifetime{7 * 24 * 3600};

using Params = std::vector<std::pair<std::string, std::string>>;

struct SigningInput {
  std::string method;
  // The host header's value (with ":port" when not the scheme's default).
  std::string host;
  // URI-encoded path, starting with "/".
  std::string path;
  // Raw query parameters.
  Params query;
  // Headers to sign besides host, x-amz-date and x-amz-content-sha256 (and the session token).
  Params headers;
  // Hex SHA-256 of the body, or `kUnsignedPayload`.
  std::string payload_hash;
  std::string region;
  std::string service = "s3";
  runtime::SystemTime time;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// SigV4's URI encoding of one component ("/" encoded too unless `keep_slash`).
std::string uri_encode(std::string_view text, bool keep_slash);
// "20130524T000000Z".
std::string amz_date(runtime::SystemTime time);

struct SignedHeaders {
  // Headers the request must carry in addition to its own: x-amz-date, x-amz-content-sha256,
  // x-amz-security-token (with a session token) and Authorization.
  Params add;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};
SignedHeaders sign_headers(const SigningInput& input, const Credentials& credentials);

// The query string (encoded, without "?") of a presigned URL: the request's own query plus the
// X-Amz-* parameters, signed with host (and `input.headers`) only and UNSIGNED-PAYLOAD. Throws
// for a lifetime above 7 days or below one second.
std::string presign_query(const SigningInput& input, const Credentials& credentials,
                          std::chrono::seconds lifetime);

}  // namespace quorva::aws_utils::sigv4
