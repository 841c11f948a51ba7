#include "common/errors/redact.h"

#include <gtest/gtest.h>

namespace quorva::errors {
namespace {
namespace redact_test {

TEST(RedactPii, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"no personal data here", "no personal data here"},
      {"mail john.doe@example.com today", "mail *****@*****.*** today"},
      {"a@b.co, c_d+e@sub.domain.org", "*****@*****.***, *****@*****.***"},
      // Letter case does not protect an address.
      {"John@Example.COM", "*****@*****.***"},
      {"write to ALICE.O'NEIL@MAIL.EXAMPLE.NET!", "write to *****@*****.***!"},
      {"x@Example.com and Y@example.com", "*****@*****.*** and *****@*****.***"},
      // Not an address: no dot in the domain, or a one-letter top level.
      {"root@localhost", "root@localhost"},
      {"a@b.c", "a@b.c"},
      // The value printed after "Object:" goes, up to the last "Validator"; line feeds included.
      {"Value does not match validator.\nPath: .user\nObject: {email: \"z@q.io\"}\nValidator: "
       "v.object({})",
       "Value does not match validator.\nPath: .user\nValidator: v.object({})"},
      {"Object: 1 Validator: a Validator: b", "Validator: b"},
      {"Object: without its validator", "Object: without its validator"},
      {"pre Object: {a: 1}\nValidator: v.string() for c@d.io",
       "pre Validator: v.string() for *****@*****.***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_pii(c.in), c.out) << c.in;
  }
}

TEST(RedactPii, UnchangedTextIsNotCopied) {
  std::string text(200, 'x');
  const char* data = text.data();
  std::string result = redact_pii(std::move(text));
  EXPECT_EQ(result.data(), data);
}

}  // namespace redact_test
}  // namespace
}  // namespace quorva::errors
