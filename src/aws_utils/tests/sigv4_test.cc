#include "aws_utils/sigv4.h"

#include <gtest/gtest.h>

namespace quorva::aws_utils {
namespace {
namespace sigv4_test {

using namespace std::chrono_literals;

Credentials example_keys() {
  return Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     std::nullopt, std::nullopt};
}

// 2013-05-24T00:00:00Z
runtime::SystemTime example_time() { return runtime::SystemTime(std::chrono::seconds(1369353600)); }

sigv4::SigningInput example_get() {
  sigv4::SigningInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.path = "/test.txt";
  in.region = "us-east-1";
  in.time = example_time();
  return in;
}

TEST(SigV4, HeaderSignatureOfTheRangedGet) {
  sigv4::SigningInput in = example_get();
  in.headers = {{"Range", "bytes=0-9"}};
  in.payload_hash = std::string(sigv4::kEmptySha256);
  const sigv4::SignedHeaders s = sigv4::sign_headers(in, example_keys());
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(
      s.canonical_request,
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::optional<std::string> auth;
  for (const auto& [k, v] : s.add) {
    if (k == "Authorization") auth = v;
  }
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PresignedUrlForADay) {
  const std::string q = sigv4::presign_query(example_get(), example_keys(), 86400s);
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
            "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
            "X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PresignLifetimeBounds) {
  EXPECT_NO_THROW(sigv4::presign_query(example_get(), example_keys(), 604800s));
  EXPECT_THROW(sigv4::presign_query(example_get(), example_keys(), 604801s), errors::Error);
  EXPECT_THROW(sigv4::presign_query(example_get(), example_keys(), 0s), errors::Error);
}

TEST(SigV4, UnsignedPayloadAndSessionToken) {
  sigv4::SigningInput in = example_get();
  in.method = "PUT";
  in.payload_hash = std::string(sigv4::kUnsignedPayload);
  Credentials keys = example_keys();
  keys.session_token = "token/+=";
  const sigv4::SignedHeaders s = sigv4::sign_headers(in, keys);
  // The token is a signed header, and the payload line of the canonical request is the marker.
  EXPECT_NE(s.canonical_request.find("\nx-amz-security-token:token/+=\n"), std::string::npos);
  EXPECT_TRUE(s.canonical_request.ends_with(
      "host;x-amz-content-sha256;x-amz-date;x-amz-security-token\nUNSIGNED-PAYLOAD"));
  bool sent_marker = false;
  for (const auto& [k, v] : s.add)
    sent_marker |= k == "x-amz-content-sha256" && v == "UNSIGNED-PAYLOAD";
  EXPECT_TRUE(sent_marker);
  // A different token signs differently.
  keys.session_token = "other";
  EXPECT_NE(sigv4::sign_headers(in, keys).signature, s.signature);
  // Presigned, the token travels in the query and is signed there.
  const std::string q = sigv4::presign_query(in, keys, 60s);
  EXPECT_NE(q.find("&X-Amz-Security-Token=other&"), std::string::npos);
}

TEST(SigV4, CanonicalFormsOfQueryAndHeaders) {
  sigv4::SigningInput in = example_get();
  in.path = "/a%20b/c";
  in.query = {{"uploadId", "x y+z"}, {"partNumber", "2"}, {"list-type", "2"}, {"acl", ""}};
  in.headers = {{"X-Amz-Meta-A", "  one   two "}, {"x-amz-meta-a", "three"}};
  in.payload_hash = std::string(sigv4::kEmptySha256);
  const sigv4::SignedHeaders s = sigv4::sign_headers(in, example_keys());
  EXPECT_TRUE(s.canonical_request.starts_with(
      "GET\n/a%20b/c\nacl=&list-type=2&partNumber=2&uploadId=x%20y%2Bz\n"
      "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:"));
  EXPECT_NE(s.canonical_request.find("\nx-amz-meta-a:one two,three\n"), std::string::npos);
}

TEST(SigV4, UriEncoding) {
  EXPECT_EQ(sigv4::uri_encode("a/b c~._-ü", true), "a/b%20c~._-%C3%BC");
  EXPECT_EQ(sigv4::uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4::sha256_hex(""), sigv4::kEmptySha256);
}

}  // namespace sigv4_test
}  // namespace
}  // namespace quorva::aws_utils
