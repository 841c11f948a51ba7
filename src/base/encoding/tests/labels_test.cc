#include "base/encoding/labels.h"

#include <gtest/gtest.h>

namespace quorva::encoding {
namespace {
namespace labels_test {

TEST(EncodingLabels, FindsNamesLikeTheStandard) {
  const std::pair<const char*, const char*> cases[] = {
      {" \tUTF8\n\f\r", "utf-8"},     {"unicode-1-1-utf-8", "utf-8"},
      {"LATIN1", "windows-1252"},     {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"}, {"SJIS", "shift_jis"},
      {"unicode", "utf-16le"},        {"utf-16", "utf-16le"},
      {"UnicodeFFFE", "utf-16be"},    {"gb2312", "gbk"},
      {"iso-8859-16", "iso-8859-16"}, {"x-user-defined", "x-user-defined"},
      {"iso-2022-kr", "replacement"}, {"visual", "iso-8859-8"},
      {"logical", "iso-8859-8-i"},
  };
  for (const auto& [label, name] : cases) EXPECT_EQ(encoding_for_label(label), name) << label;
  for (const char* bad :
       {"", " ", "utf 8", "utf-8\v", "\xc2\xa0utf-8", "latin-1", "utf-32", "iso-8859-1x", "u"}) {
    EXPECT_FALSE(encoding_for_label(bad)) << bad;
  }
}

}  // namespace labels_test
}  // namespace
}  // namespace quorva::encoding
