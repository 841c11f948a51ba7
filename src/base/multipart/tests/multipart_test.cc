#include "base/multipart/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding/decode_text.h"
#include "base/json/json.h"
#include "base/mime/mime.h"

namespace quorva::multipart {
namespace {
namespace multipart_test {

struct Entry {
  std::optional<std::string> name, file_name, content_type;
  std::string data;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; };
  *os << "{" << opt(e.name) << ", " << opt(e.file_name) << ", " << opt(e.content_type) << ", '"
      << e.data << "'}";
}

struct Outcome {
  std::vector<Entry> entries;
  std::optional<Error> error;
};

// Feeds `body` in pieces of `chunk` bytes (all at once for 0) and collects every entry.
Outcome parse(std::string_view boundary, std::string_view body, size_t chunk = 0,
              Limits limits = {}) {
  Parser parser{std::string(boundary), limits};
  Outcome out;
  size_t fed = 0;
  bool in_part = false;
  for (;;) {
    Event event = parser.next();
    if (std::holds_alternative<NeedMore>(event)) {
      if (fed == body.size()) {
        parser.finish();
        continue;
      }
      const size_t n = chunk == 0 ? body.size() - fed : std::min(chunk, body.size() - fed);
      parser.feed(body.substr(fed, n));
      fed += n;
    } else if (auto* part = std::get_if<Part>(&event)) {
      EXPECT_FALSE(in_part);
      in_part = true;
      out.entries.push_back({part->name, part->file_name, part->content_type, ""});
    } else if (auto* piece = std::get_if<Chunk>(&event)) {
      EXPECT_TRUE(in_part);
      EXPECT_FALSE(piece->bytes.empty());
      out.entries.back().data += piece->bytes;
    } else if (std::holds_alternative<PartEnd>(event)) {
      EXPECT_TRUE(in_part);
      in_part = false;
    } else if (std::holds_alternative<End>(event)) {
      EXPECT_FALSE(in_part);
      // Sticky.
      EXPECT_TRUE(std::holds_alternative<End>(parser.next()));
      return out;
    } else {
      out.error = std::get<Error>(event);
      auto again = parser.next();
      EXPECT_TRUE(std::holds_alternative<Error>(again));
      return out;
    }
  }
}

// Each body is read whole, byte by byte and in 5-byte pieces; all three must agree.
Outcome parse_every_way(std::string_view boundary, std::string_view body, Limits limits = {}) {
  Outcome whole = parse(boundary, body, 0, limits);
  for (size_t chunk : {1, 5}) {
    SCOPED_TRACE(chunk);
    Outcome split = parse(boundary, body, chunk, limits);
    // A failing body may have handed out a different amount of content first.
    if (!whole.error) {
      EXPECT_EQ(split.entries, whole.entries);
    }
    EXPECT_EQ(split.error.has_value(), whole.error.has_value());
    if (split.error && whole.error) {
      EXPECT_EQ(split.error->message, whole.error->message);
    }
  }
  return whole;
}

const std::string kTwoEntries =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "1\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hi\r\n"
    "--XyZ--\r\n";

TEST(Multipart, EntriesInOrder) {
  Outcome out = parse_every_way("XyZ", kTwoEntries);
  ASSERT_FALSE(out.error) << out.error->message;
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0], (Entry{"a", std::nullopt, std::nullopt, "1"}));
  EXPECT_EQ(out.entries[1], (Entry{"f", "x.txt", "text/plain", "hi"}));
}

TEST(Multipart, BodyShapes) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<Entry> entries;
  };
  const std::string cd = "Content-Disposition: form-data; name=";
  const Case cases[] = {
      {"preamble and epilogue are ignored",
       "junk\r\n--b\r\n" + cd + "x\r\n\r\nv\r\n--b--epilogue --b\r\n",
       {{"x", {}, {}, "v"}}},
      {"content that almost holds the delimiter",
       "--b\r\n" + cd + "x\r\n\r\n\r\n-\r\n--\r\n--c\r\n--b--",
       {{"x", {}, {}, "\r\n-\r\n--\r\n--c"}}},
      {"empty content, empty header block",
       "--b\r\n" + cd + "x\r\n\r\n\r\n--b\r\n\r\nnameless\r\n--b--",
       {{"x", {}, {}, ""}, {{}, {}, {}, "nameless"}}},
      {"padding after the delimiter",
       "--b \t\r\n" + cd + "x\r\n\r\nv\r\n--b--",
       {{"x", {}, {}, "v"}}},
      {"only the closing delimiter", "--b--", {}},
      {"binary content",
       "--b\r\n" + cd + "x; filename=\"\"\r\n\r\n" + std::string("\0\xff\r", 3) + "\r\n--b--",
       {{"x", "", {}, std::string("\0\xff\r", 3)}}},
      {"quoted, escaped and extended parameters",
       "--b\r\n"
       "content-disposition: FORM-DATA ; name=\"a\\\"b;c\" ; filename*=UTF-8''%e2%82%ac.txt; "
       "filename=\"fallback\"\r\n"
       "Content-Type:  image/png ; q=1 \r\n\r\nv\r\n--b--",
       {{"a\"b;c", "\xe2\x82\xac.txt", "image/png ; q=1", "v"}}},
      {"another disposition has no name",
       "--b\r\nContent-Disposition: attachment; name=x\r\n\r\nv\r\n--b--",
       {{{}, {}, {}, "v"}}},
      {"raw UTF-8 and broken bytes in names",
       "--b\r\n" + cd + "\"caf\xc3\xa9\"; filename=\"\xff.bin\"\r\n\r\nv\r\n--b--",
       {{"caf\xc3\xa9", "\xef\xbf\xbd.bin", {}, "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = parse_every_way("b", c.body);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.entries, c.entries);
  }
}

TEST(Multipart, Errors) {
  struct Case {
    const char* what;
    std::string body;
    ErrorKind kind;
    const char* message;
  };
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n";
  const Case cases[] = {
      {"no delimiter at all", "nothing here", ErrorKind::IncompleteStream,
       "incomplete multipart stream"},
      {"no closing delimiter", head + "\r\nv\r\n--b", ErrorKind::IncompleteStream,
       "incomplete multipart stream"},
      {"content cut", head + "\r\nval", ErrorKind::IncompleteFieldData,
       "field \"x\" received with incomplete data"},
      {"content of a nameless entry cut", "--b\r\n\r\nval", ErrorKind::IncompleteFieldData,
       "field \"<unknown>\" received with incomplete data"},
      {"headers cut", head + "Content-Type: text/plain\r\n", ErrorKind::IncompleteHeaders,
       "failed to read field complete headers"},
      {"header line without a colon", "--b\r\nno colon\r\n\r\nv\r\n--b--",
       ErrorKind::ReadHeaderFailed, "failed to read headers"},
      {"text after the delimiter", "--bx\r\n\r\nv\r\n--b--", ErrorKind::ReadHeaderFailed,
       "failed to read headers"},
      {"header name not a token", "--b\r\nBad Name: v\r\n\r\nv\r\n--b--",
       ErrorKind::DecodeHeaderName, "failed to decode field's raw header name: \"Bad Name\""},
      {"control character in a value", "--b\r\nX-A: a\x01z\r\n\r\nv\r\n--b--",
       ErrorKind::DecodeHeaderValue, "failed to decode field's raw header value"},
      {"header block without end", "--b\r\nX-A: " + std::string(90 * 1024, 'a'),
       ErrorKind::ReadHeaderFailed, "failed to read headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = parse_every_way("b", c.body);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, c.kind);
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_TRUE(out.error->is_user_error());
  }
  EXPECT_FALSE(unknown_field_error(std::nullopt).is_user_error());
  EXPECT_EQ(unknown_field_error("f").message, "unknown field received: \"f\"");
  EXPECT_FALSE(stream_read_error().is_user_error());
}

TEST(Multipart, Limits) {
  const std::string body = kTwoEntries;
  // The whole body counts, epilogue and delimiters included.
  Outcome at_limit = parse_every_way("XyZ", body, Limits{body.size(), std::nullopt});
  EXPECT_FALSE(at_limit.error);
  // Reading stops at the closing delimiter: its epilogue may lie past the limit.
  EXPECT_FALSE(parse("XyZ", body, 1, Limits{body.size() - 2, std::nullopt}).error);
  Outcome over = parse_every_way("XyZ", body, Limits{body.size() - 10, std::nullopt});
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->kind, ErrorKind::StreamSizeExceeded);
  EXPECT_EQ(over.error->message,
            "stream size exceeded limit: " + std::to_string(body.size() - 10) + " bytes");

  EXPECT_FALSE(parse_every_way("XyZ", body, Limits{std::nullopt, 2}).error);
  Outcome field = parse_every_way("XyZ", body, Limits{std::nullopt, 1});
  ASSERT_TRUE(field.error);
  EXPECT_EQ(field.error->kind, ErrorKind::FieldSizeExceeded);
  EXPECT_EQ(field.error->message, "field \"f\" exceeded the size limit: 1 bytes");
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* content_type;
    const char* boundary;  // null: an error of `kind`
    ErrorKind kind;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", {}},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c", {}},
      {"multipart/mixed; boundary=abc", nullptr, ErrorKind::NoMultipart},
      {"text/plain", nullptr, ErrorKind::NoMultipart},
      {"multipart/form-data", nullptr, ErrorKind::NoBoundary},
      {"multipart/form-data; boundary=\"\"", nullptr, ErrorKind::NoBoundary},
      {"form-data", nullptr, ErrorKind::DecodeContentType},
      {"", nullptr, ErrorKind::DecodeContentType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto result = parse_boundary(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.boundary);
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(result));
      EXPECT_EQ(std::get<Error>(result).kind, c.kind);
    }
  }
}

// What busboy reads from the same bodies.
struct Reference {
  std::optional<std::string> error;
  std::vector<Entry> entries;  // content types as their essence; field contents decoded
};

std::string bytes_of(const json::Value& v) {
  std::string out;
  for (const auto& b : v.as_array()) out.push_back(static_cast<char>(*b.as_number().as_i64()));
  return out;
}

std::vector<Reference> busboy(const std::vector<std::pair<std::string, std::string>>& bodies) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorva-multipart-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "inputs.json");
    in << "[";
    for (size_t i = 0; i < bodies.size(); ++i) {
      in << (i ? "," : "") << "[\"" << bodies[i].first << "\",[";
      for (size_t j = 0; j < bodies[i].second.size(); ++j) {
        in << (j ? "," : "") << static_cast<int>(static_cast<unsigned char>(bodies[i].second[j]));
      }
      in << "]]";
    }
    in << "]";
  }
  const std::string command = "NODE_PATH=" + std::string(QUORVA_JS_NODE_MODULES) + " " +
                              QUORVA_NODE + " " + QUORVA_MULTIPART_CHECK_SCRIPT + " " +
                              (dir / "inputs.json").string() + " " + (dir / "out.json").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.json");
  std::stringstream ss;
  ss << out.rdbuf();
  std::filesystem::remove_all(dir);
  std::vector<Reference> refs;
  const json::Value parsed = json::parse(ss.str());
  for (const auto& r : parsed.as_array()) {
    Reference ref;
    if (const auto* e = r.find("error")) {
      ref.error = e->as_string();
    } else {
      for (const auto& p : r.find("parts")->as_array()) {
        const auto& a = p.as_array();
        Entry entry{a[0].as_string(), std::nullopt, a[2].as_string(), bytes_of(a[3])};
        if (!a[1].is_null()) entry.file_name = a[1].as_string();
        ref.entries.push_back(std::move(entry));
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Our entries the way busboy reports them: a text entry's content decoded by its charset, a
// missing content type read as text/plain, and an empty file name (what a browser sends for a file
// input left empty, a file entry here) taken as no file name.
std::vector<Entry> as_busboy_reports(std::vector<Entry> entries) {
  for (auto& e : entries) {
    if (e.file_name && e.file_name->empty()) e.file_name.reset();
    std::optional<mime::MediaType> type;
    if (e.content_type) type = mime::parse_media_type(*e.content_type);
    if (!e.file_name) {
      const std::string* charset = type ? type->parameter("charset") : nullptr;
      e.data = encoding::decode_text(e.data, charset ? *charset : "utf-8");
    }
    e.content_type = type ? type->essence() : "text/plain";
  }
  return entries;
}

TEST(Multipart, AgreesWithBusboy) {
  const std::string cd = "Content-Disposition: form-data; name=";
  const std::string long_data(70000, 'z');
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"XyZ", kTwoEntries},
      {"b", "preamble\r\n--b\r\n" + cd + "\"x\"\r\n\r\nv\r\n--b--\r\nepilogue"},
      {"----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + cd +
           "\"doc\"; filename=\"a b.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string("\0\r\n-\r\n--\xff", 9) + long_data +
           "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n"},
      {"b", "--b\r\n" + cd +
                "\"t\"\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\ncaf\xe9"
                "\r\n--b\r\n" +
                cd + "\"u\"\r\nContent-Type: text/plain; charset=utf-16le\r\n\r\n" +
                std::string("h\0i\0", 4) + "\r\n--b--"},
      {"b",
       "--b\r\n" + cd + "\"e\"\r\n\r\n\r\n--b\r\n" + cd + "\"f\"; filename=\"\"\r\n\r\n\r\n--b--"},
      {"b", "--b\r\n" + cd + "\"q\\\"uote\"; filename*=utf-8''%E2%82%AC\r\n\r\nv\r\n--b--"},
      {"b", "--b\r\n" + cd + "\"\xc3\xa9\"; filename=\"d\xc3\xa9j\xc3\xa0.txt\"\r\n\r\nv\r\n--b--"},
      {"b", "--b\r\n" + cd + "\"x\"\r\n\r\nval"},
      {"b", "--b\r\n" + cd + "\"x\"\r\nContent-Type: text/plain"},
      {"b", "no delimiter"},
      {"b", "--b\r\n" + cd + "\"x\"\r\n\r\nv\r\n--b"},
  };
  const std::vector<Reference> refs = busboy(bodies);
  ASSERT_EQ(refs.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome out = parse_every_way(bodies[i].first, bodies[i].second);
    EXPECT_EQ(out.error.has_value(), refs[i].error.has_value())
        << (out.error ? out.error->message : "") << (refs[i].error ? *refs[i].error : "");
    if (!out.error && !refs[i].error) {
      EXPECT_EQ(as_busboy_reports(out.entries), refs[i].entries);
    }
  }
}

}  // namespace multipart_test
}  // namespace
}  // namespace quorva::multipart
