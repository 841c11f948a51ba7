#include "base/encoding/decode_text.h"

#include <gtest/gtest.h>

namespace quorva::encoding {
namespace {
namespace decode_text_test {

TEST(DecodeText, MarkThenLabelThenUtf8) {
  struct Case {
    std::string bytes;
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
      // A mark wins over the label and is removed.
      {"\xEF\xBB\xBF"
       "a",
       "windows-1252", "a"},
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       "utf-8", "a"},
      {std::string("\xFE\xFF\0"
                   "a",
                   4),
       "latin1", "a"},
      // Only the first mark goes; a second one is text.
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "utf-8", "\xEF\xBB\xBF"},
      // Labels as the table has them, case and surrounding whitespace aside.
      {"caf\xE9", " Latin1 ", "caf\xC3\xA9"},
      {"\x80", "windows-1252", "\xE2\x82\xAC"},
      {std::string("a\0", 2), "UTF-16", "a"},
      // Unknown labels are UTF-8; malformed bytes become U+FFFD.
      {"caf\xC3\xA9", "no-such-charset", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "", "\xEF\xBF\xBD"},
      {std::string("a", 1), "utf-16le", "\xEF\xBF\xBD"},
      // The replacement encoding hides everything behind one U+FFFD.
      {"abc", "iso-2022-kr", "\xEF\xBF\xBD"},
      {"", "iso-2022-kr", ""},
      {"", "utf-16be", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_text(c.bytes, c.label), c.text);
  }
}

}  // namespace decode_text_test
}  // namespace
}  // namespace quorva::encoding
