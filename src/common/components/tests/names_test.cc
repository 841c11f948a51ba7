// The identifier and field-name rules and the escaped text forms.
#include <gtest/gtest.h>

#include "common/components/name_rules.h"
#include "common/components/text_forms.h"

namespace quorva::common::components {
namespace {
namespace names_test {

TEST(NameRules, IdentifierChecksInOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  std::vector<Case> cases = {
      {"a", std::nullopt},
      {"_a1", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      // Characters are checked before the length: the hyphen is reported.
      {std::string(100, 'a') + "-", "Identifier " + std::string(100, 'a') +
                                        "- has invalid character '-': Identifiers can only "
                                        "contain alphanumeric characters or underscores"},
      // The length is checked before the underscores.
      {std::string(65, '_'), "Identifier is too long (65 > maximum 64)"},
      {"\tx", "Invalid first character '\\t' in \tx: Identifiers must start with an alphabetic "
              "character or underscore"},
      {"\xC3\xA9t\xC3\xA9", "Invalid first character '\xC3\xA9' in \xC3\xA9t\xC3\xA9: Identifiers "
                            "must start with an alphabetic character or underscore"},
      {"a\x01", "Identifier a\x01 has invalid character '\\u{1}': Identifiers can only contain "
                "alphanumeric characters or underscores"},
      {"a\\", "Identifier a\\ has invalid character '\\\\': Identifiers can only contain "
              "alphanumeric characters or underscores"},
  };
  for (const auto& c : cases) EXPECT_EQ(identifier_violation(c.text), c.error) << c.text;
}

TEST(NameRules, FieldNameYesNoAgreesWithTheMessages) {
  for (std::string text : {std::string(), std::string("a b.c"), std::string("$x"),
                           std::string("a\x7f"), std::string(1024, 'q'), std::string(1025, 'q'),
                           std::string("\xC3\xA9"), std::string("x$"), std::string(1, '\0')}) {
    EXPECT_EQ(is_valid_field_name(text), !field_name_violation(text).has_value()) << text;
  }
  EXPECT_EQ(field_name_violation(std::string("a\0b", 3)),
            "Field name " + std::string("a\0b", 3) +
                " has invalid character '\\0': Field names can only contain non-control ASCII "
                "characters");
}

TEST(TextForms, QuotedTextAndCharacterLiterals) {
  EXPECT_EQ(quote_text("plain 'single'"), "\"plain 'single'\"");
  EXPECT_EQ(quote_text(std::string("\0\r\x1b", 3)), "\"\\0\\r\\u{1b}\"");
  EXPECT_EQ(quote_text("\xC2\x85 \xEF\xBB\xBF \xCC\x81 \xE2\x82\xAC"),
            "\"\\u{85} \\u{feff} \\u{301} \xE2\x82\xAC\"");  // C1, BOM, combining mark; euro kept
  EXPECT_EQ(quote_text("\xFF"), "\"\\xff\"");  // not UTF-8
  EXPECT_EQ(char_literal('\''), "'\\''");
  EXPECT_EQ(char_literal(0x7F), "'\\u{7f}'");
  EXPECT_EQ(char_literal(U'\u00e9'), "'\xC3\xA9'");
}

}  // namespace names_test
}  // namespace
}  // namespace quorva::common::components
