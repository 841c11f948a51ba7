// The decoders against zlib's and brotli's own encoders: whole and byte-by-byte input, gzip
// members back to back, truncated and corrupt data, and the coding names.
#include "base/content_coding/content_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/content_coding/test_encoders.h"
#include "base/error/error.h"

namespace quorva::content_coding {
namespace {
namespace content_decoder_test {

using content_coding::testing::brotli;
using content_coding::testing::gzip;

std::string decode(std::string_view coding, std::string_view coded, size_t piece) {
  auto d = make_decoder(coding);
  EXPECT_NE(d, nullptr);
  std::string out;
  for (size_t i = 0; i < coded.size(); i += piece) out += d->feed(coded.substr(i, piece));
  d->finish();
  return out;
}

std::string sample() {
  std::string s;
  // Large enough to fill several output chunks, repetitive enough to compress well.
  for (int i = 0; i < 40000; ++i) s += "quorva " + std::to_string(i % 97) + "\n";
  return s;
}

TEST(ContentDecoder, RoundTripsInAnyPieces) {
  const std::string data = sample();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    EXPECT_EQ(decode("gzip", gzip(data), piece), data) << piece;
    EXPECT_EQ(decode("br", brotli(data), piece), data) << piece;
  }
  EXPECT_EQ(decode("gzip", gzip("a") + gzip("bc"), 3), "abc");
  EXPECT_EQ(decode("br", brotli(""), 1), "");
}

// A body that inflates a thousandfold comes out in pieces of at most the asked size, whole, and
// the data after a first gzip member still decodes.
TEST(ContentDecoder, BoundedDecodingNeverExceedsTheAskedSize) {
  const std::string zeros(8 << 20, '\0');
  struct Case {
    std::string coding;
    std::string coded;
    std::string expected;
  };
  const std::vector<Case> cases = {{"gzip", gzip(zeros), zeros},
                                   {"br", brotli(zeros), zeros},
                                   {"gzip", gzip(zeros) + gzip("tail"), zeros + "tail"}};
  for (const Case& c : cases) {
    auto d = make_decoder(c.coding);
    std::string out;
    size_t calls = 0;
    for (size_t i = 0; i < c.coded.size(); i += 1000) {
      std::string_view in = std::string_view(c.coded).substr(i, 1000);
      for (;;) {
        const std::string piece = d->feed_some(in, 4096);
        ASSERT_LE(piece.size(), 4096u);
        ++calls;
        out += piece;
        if (in.empty() && piece.size() < 4096) break;
      }
    }
    d->finish();
    EXPECT_EQ(out.size(), c.expected.size()) << c.coding;
    EXPECT_TRUE(out == c.expected) << c.coding;
    EXPECT_GE(calls, c.expected.size() / 4096) << c.coding;
  }
}

TEST(ContentDecoder, RefusesTruncatedAndCorruptData) {
  const std::string data = sample();
  for (const auto& [coding, coded] :
       {std::pair<std::string, std::string>{"gzip", gzip(data)}, {"br", brotli(data)}}) {
    auto truncated = make_decoder(coding);
    (void)truncated->feed(std::string_view(coded).substr(0, coded.size() / 2));
    EXPECT_THROW(truncated->finish(), errors::Error) << coding;
    auto corrupt = make_decoder(coding);
    EXPECT_THROW((void)corrupt->feed("this is not " + coding + " data at all"), errors::Error)
        << coding;
  }
  auto trailing = make_decoder("br");
  EXPECT_THROW((void)trailing->feed(brotli("x") + "junk"), errors::Error);
}

TEST(ContentDecoder, NamesOneCoding) {
  for (const char* name : {"gzip", "GZip", " x-gzip ", "br", "BR"}) {
    EXPECT_NE(make_decoder(name), nullptr) << name;
  }
  for (const char* name : {"", "identity", "deflate", "zstd", "gzip, br", "brotli"}) {
    EXPECT_EQ(make_decoder(name), nullptr) << name;
  }
}

}  // namespace content_decoder_test
}  // namespace
}  // namespace quorva::content_coding
