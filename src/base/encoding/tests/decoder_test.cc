// The decoders against Node 20's TextDecoder on the same bytes: every byte of the single-byte
// encodings, seeded random and broken input for the multi-byte ones, fatal and not, one shot and
// split at every byte.
#include "base/encoding/decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace quorva::encoding {
namespace {
namespace decoder_test {

struct Input {
  std::string encoding;
  std::string bytes;
  bool fatal = false;
  bool ignore_bom = false;
};

// Node's results, one per input: the text, or none when the decoder threw.
std::vector<std::optional<std::string>> node_decode(const std::vector<Input>& inputs) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorva-decoder-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "inputs.json");
    in << "[";
    for (size_t i = 0; i < inputs.size(); ++i) {
      in << (i ? "," : "") << "[\"" << inputs[i].encoding << "\",[";
      for (size_t j = 0; j < inputs[i].bytes.size(); ++j) {
        in << (j ? "," : "") << static_cast<int>(static_cast<unsigned char>(inputs[i].bytes[j]));
      }
      in << "]," << (inputs[i].fatal ? "true" : "false") << ","
         << (inputs[i].ignore_bom ? "true" : "false") << "]";
    }
    in << "]";
  }
  const std::string script =
      "const fs=require('fs');const d=JSON.parse(fs.readFileSync(process.argv[2],'utf8'));"
      "const out=d.map(([e,b,fatal,ignoreBOM])=>{try{return new TextDecoder(e,{fatal,ignoreBOM})"
      ".decode(new Uint8Array(b))}catch(x){return null}});"
      "fs.writeFileSync(process.argv[3],JSON.stringify(out));";
  {
    std::ofstream js(dir / "decode.js");
    js << script;
  }
  const std::string command = std::string(QUORVA_NODE) + " " + (dir / "decode.js").string() + " " +
                              (dir / "inputs.json").string() + " " + (dir / "out.json").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.json");
  std::stringstream ss;
  ss << out.rdbuf();
  std::filesystem::remove_all(dir);
  std::vector<std::optional<std::string>> results;
  const json::Value parsed = json::parse(ss.str());
  for (const auto& v : parsed.as_array()) {
    results.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.as_string()));
  }
  return results;
}

std::optional<std::string> ours(const Input& in, size_t split = std::string::npos) {
  auto d = Decoder::create(in.encoding, in.fatal, in.ignore_bom);
  EXPECT_TRUE(d) << in.encoding;
  if (!d) return std::nullopt;
  std::string out;
  std::string_view bytes = in.bytes;
  if (split != std::string::npos) {
    if (!d->decode(bytes.substr(0, split), false, out)) return std::nullopt;
    bytes.remove_prefix(split);
  }
  if (!d->decode(bytes, true, out)) return std::nullopt;
  return out;
}

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

const char* const kSingleByte[] = {
    "ibm866",       "iso-8859-2",    "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
    "iso-8859-7",   "iso-8859-8",    "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
    "iso-8859-15",  "koi8-r",        "koi8-u",       "macintosh",    "windows-874",  "windows-1250",
    "windows-1251", "windows-1253",  "windows-1254", "windows-1255", "windows-1256", "windows-1257",
    "windows-1258", "x-mac-cyrillic"};
const char* const kMultiByte[] = {"utf-8",  "utf-16le",    "utf-16be",  "gb18030", "big5",
                                  "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr"};

// The bytes Node 20 reads with ICU's tables where the standard differs (checked below).
bool node_misreads(std::string_view encoding, int b) {
  if (encoding == "ibm866") return b == 0x1A || b == 0x1C || b == 0x7F;
  if (encoding == "windows-874") return (b >= 0xDB && b <= 0xDE) || b >= 0xFC;
  if (encoding == "windows-1255") return b == 0xCA;
  return false;
}

TEST(Decoder, MatchesNodeOnEveryEncoding) {
  std::vector<Input> inputs;
  for (const char* e : kSingleByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
      if (!node_misreads(e, b)) all.push_back(static_cast<char>(b));
    }
    inputs.push_back({e, all});
    for (int b = 0x80; b < 256; ++b) {
      if (!node_misreads(e, b)) inputs.push_back({e, std::string(1, static_cast<char>(b)), true});
    }
  }
  std::mt19937 rng(20);
  for (const char* e : kMultiByte) {
    for (int round = 0; round < 40; ++round) {
      std::string bytes;
      const int n = static_cast<int>(rng() % 24);
      for (int i = 0; i < n; ++i) {
        // Mostly high bytes, where the multi-byte sequences are.
        bytes.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80));
      }
      inputs.push_back({e, bytes, round % 2 == 1});
    }
    // Marks, halves of characters, surrogates.
    for (std::string_view s :
         {std::string_view("\xEF\xBB\xBF"
                           "a"),
          std::string_view("\xFF\xFE"
                           "a\0",
                           4),
          std::string_view("\xFE\xFF\0a", 4), std::string_view("\xE2\x82"),
          std::string_view("\x3D\xD8\x00\xDE", 4), std::string_view("\xD8\x3D\xDE\x00", 4),
          std::string_view("\x00\xD8", 2), std::string_view("a")}) {
      inputs.push_back({e, std::string(s)});
      inputs.push_back({e, std::string(s), true});
      inputs.push_back({e, std::string(s), false, true});
    }
  }
  // The codes that GB18030-2022 changed, and the lone 0x80.
  for (const char* e : {"gb18030"}) {
    for (std::string_view s : {"\xA6\xD9\xA6\xDA\xA6\xDB\xA6\xDC\xA6\xDD\xA6\xDE\xA6\xDF",
                               "\xA6\xEC\xA6\xED\xA6\xF3\xFE\x59\xFE\x61\xFE\x66\xFE\x67",
                               "\xFE\x6D\xFE\x7E\xFE\x90\xFE\xA0\x84\x31\x82\x36\x80"}) {
      inputs.push_back({e, std::string(s)});
      inputs.push_back({e, std::string(s), true});
    }
  }
  const auto expected = node_decode(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    SCOPED_TRACE(in.encoding + (in.fatal ? " fatal " : " ") + (in.ignore_bom ? "ignoreBOM " : "") +
                 hex(in.bytes));
    const auto whole = ours(in);
    EXPECT_EQ(whole, expected[i]);
    for (size_t split = 0; split <= in.bytes.size(); ++split) {
      ASSERT_EQ(ours(in, split), whole) << "split at " << split;
    }
  }
}

// Node 20 reads windows-1252 (and its labels "latin1", "ascii", ...) as ISO-8859-1, and GBK as
// Microsoft's code page 936; the standard's tables and ours give windows-1252's 0x80 as U+20AC
// and decode GBK as gb18030.
TEST(Decoder, EncodingsNodeLacksOrMisreads) {
  std::string out;
  auto windows_1252 = Decoder::create("windows-1252", true, false);
  ASSERT_TRUE(windows_1252->decode("a\x80\x81\x9F\xFF", true, out));
  EXPECT_EQ(out, "a\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xBF");  // € U+0081 Ÿ ÿ
  out.clear();
  auto gbk = Decoder::create("gbk", false, false);
  ASSERT_TRUE(gbk->decode("\x81\x30\x81\x30\xFF\xA6\xD9\x80", true, out));
  EXPECT_EQ(out, "\xC2\x80\xEF\xBF\xBD\xEF\xB8\x90\xE2\x82\xAC");  // U+0080 U+FFFD U+FE10 €
  out.clear();
  auto user = Decoder::create("x-user-defined", false, false);
  ASSERT_TRUE(user->decode("a\x80\xFF", true, out));
  EXPECT_EQ(out, "a\xEF\x9E\x80\xEF\x9F\xBF");  // U+F780, U+F7FF
  out.clear();
  auto latin10 = Decoder::create("iso-8859-16", false, false);
  ASSERT_TRUE(latin10->decode("\xA4\xAA\xDE\xFF\x81", true, out));
  EXPECT_EQ(out, "\xE2\x82\xAC\xC8\x98\xC8\x9A\xC3\xBF\xC2\x81");  // € Ș Ț ÿ U+0081
  // Where Node 20 keeps ICU's tables: every single-byte encoding reads ASCII below 0x80,
  // windows-874 leaves 0xDB-0xDE and 0xFC-0xFF unmapped, windows-1255 maps 0xCA.
  out.clear();
  auto ibm866 = Decoder::create("ibm866", true, false);
  ASSERT_TRUE(ibm866->decode("\x1A\x1C\x7F\x80", true, out));
  EXPECT_EQ(out, "\x1A\x1C\x7F\xD0\x90");  // U+0410
  out.clear();
  auto thai = Decoder::create("windows-874", false, false);
  ASSERT_TRUE(thai->decode("\xDA\xDB\xDE\xDF\xFB\xFC\xFF", true, out));
  EXPECT_EQ(out,
            "\xE0\xB8\xBA\xEF\xBF\xBD\xEF\xBF\xBD\xE0\xB8\xBF\xE0\xB9\x9B\xEF\xBF\xBD"
            "\xEF\xBF\xBD");  // U+0E3A U+FFFD U+FFFD U+0E3F U+0E5B U+FFFD U+FFFD
  out.clear();
  EXPECT_FALSE(Decoder::create("windows-874", true, false)->decode("\xDB", true, out));
  out.clear();
  auto hebrew = Decoder::create("windows-1255", true, false);
  ASSERT_TRUE(hebrew->decode("\xC9\xCA\xCB", true, out));
  EXPECT_EQ(out, "\xD6\xB9\xD6\xBA\xD6\xBB");  // U+05B9 U+05BA U+05BB
  EXPECT_FALSE(Decoder::create("replacement", false, false));
  EXPECT_FALSE(Decoder::create("utf-32", false, false));
}

}  // namespace decoder_test
}  // namespace
}  // namespace quorva::encoding
