// Key set parsing (skipped and refused keys) and the algorithm checks that do not depend on a
// particular signature.
#include "base/jwt/jwt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding/base64url.h"
#include "base/error/error.h"

namespace quorva::jwt {
namespace {
namespace jwt_test {

TEST(JwtTest, KeySets) {
  // An Ed25519 key (RFC 8037's example), an HMAC secret and a key of an unused curve.
  const KeySet set = KeySet::parse(R"({"keys":[
    {"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
    {"kty":"oct","k":"c2VjcmV0","kid":"hmac"},
    {"kty":"EC","crv":"P-384","kid":"p384","x":"AA","y":"AA"}]})");
  ASSERT_EQ(set.keys().size(), 1u);
  EXPECT_NE(set.find("ed"), nullptr);
  EXPECT_EQ(set.find("hmac"), nullptr);
  EXPECT_TRUE(set.find("ed")->fits(Algorithm::EdDSA));
  EXPECT_FALSE(set.find("ed")->fits(Algorithm::RS256));

  for (
      const char* bad : {
          "[]",
          R"({"keys":{}})",
          "not json",
          // A P-256 point that is not on the curve.
          R"({"keys":[{"kty":"EC","crv":"P-256","x":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})",
          // A 512-bit RSA key: too small to trust.
          R"({"keys":[{"kty":"RSA","e":"AQAB","n":"vwxHv_JTLB8SUiTP1OaUlkkk-zoEGcB3b1-_om3UIOvJ3efCPN0VcfXULswXjkooy3YogcpAtCg-z4DQ7zTRTw"}]})",
      }) {
    EXPECT_THROW(KeySet::parse(bad), errors::Error) << bad;
  }
  // Parsed sets are shared between byte-identical texts.
  const std::string text = R"({"keys":[]})";
  EXPECT_EQ(KeySet::parse_cached(text).get(), KeySet::parse_cached(text).get());
}

TEST(JwtTest, RefusedAlgorithms) {
  const KeySet set = KeySet::parse(
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})");
  // RFC 8037's signed example verifies; the same with another algorithm named does not.
  const std::string good =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  const Algorithm eddsa = Algorithm::EdDSA;
  const Algorithm rs = Algorithm::RS256;
  // The payload of RFC 8037's example is no JSON object: decode it by hand.
  Compact c;
  c.header = json::parse(R"({"alg":"EdDSA"})");
  c.payload = json::parse("{}");
  c.signature = *encoding::base64url_decode(good.substr(good.rfind('.') + 1));
  c.signing_input = good.substr(0, good.rfind('.'));
  EXPECT_NO_THROW(verify_signature(c, set.keys()[0], std::span(&eddsa, 1)));
  EXPECT_THROW(verify_signature(c, set.keys()[0], std::span(&rs, 1)), errors::Error);
  for (const char* alg : {"none", "HS256", "RS256"}) {
    Compact other = c;
    other.header = json::parse(fmt::format(R"({{"alg":"{}"}})", alg));
    const Algorithm all[] = {Algorithm::RS256, Algorithm::ES256, Algorithm::EdDSA};
    EXPECT_THROW(verify_signature(other, set.keys()[0], all), errors::Error) << alg;
  }
  c.signing_input.back() ^= 1;
  EXPECT_THROW(verify_signature(c, set.keys()[0], std::span(&eddsa, 1)), errors::Error);
}

}  // namespace jwt_test
}  // namespace
}  // namespace quorva::jwt
