#include "isolate/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "base/v8_testing/v8_testing.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/helpers.h"

namespace quorva::isolate {
namespace {
namespace convert_test {

class ConvertTest : public ::testing::Test {
 protected:
  ConvertTest()
      : locker_(isolate_.get()),
        isolate_scope_(isolate_.get()),
        handles_(isolate_.get()),
        context_(v8::Context::New(isolate_.get())),
        context_scope_(context_) {}

  v8::Local<v8::Value> eval(const std::string& source) {
    v8::Local<v8::String> text =
        v8::String::NewFromUtf8(isolate_.get(), source.c_str()).ToLocalChecked();
    return v8::Script::Compile(context_, text).ToLocalChecked()->Run(context_).ToLocalChecked();
  }
  // Runs `check` in the script with the converted value bound to `v`.
  bool script_says(v8::Local<v8::Value> v, const std::string& check) {
    context_->Global()
        ->Set(context_, v8::String::NewFromUtf8Literal(isolate_.get(), "v"), v)
        .Check();
    return eval(check)->IsTrue();
  }
  std::string invalid_argument(const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_bad_request(e));
      const errors::ErrorMetadata* md = errors::find_metadata(e);
      EXPECT_TRUE(md != nullptr && md->short_msg == "InvalidArgument");
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  v8_testing::TestIsolate isolate_;
  v8::Locker locker_;
  v8::Isolate::Scope isolate_scope_;
  v8::HandleScope handles_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
};

TEST_F(ConvertTest, IntegersBecomeBigIntsBeyondTheSafeRange) {
  struct Case {
    const char* json;
    const char* check;
  };
  const Case cases[] = {
      {"9007199254740991", "v === 9007199254740991"},
      {"9007199254740992", "v === 9007199254740992n"},
      {"18446744073709551615", "v === 18446744073709551615n"},
      {"-9007199254740991", "v === -9007199254740991"},
      {"-9007199254740992", "v === -9007199254740992n"},
      {"-9223372036854775808", "v === -9223372036854775808n"},
      {"9007199254740993.0", "typeof v === 'number'"},
      {"-0.0", "Object.is(v, -0)"},
      {R"({"b": [1, null, true, "x"], "a": {"c": 9007199254740993}})",
       "JSON.stringify(Object.keys(v)) === '[\"b\",\"a\"]' && v.b[0] === 1 && v.b[1] === null && "
       "v.b[2] === true && v.b[3] === 'x' && v.a.c === 9007199254740993n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(script_says(to_v8(context_, json::parse(c.json)), c.check)) << c.json;
  }
  EXPECT_TRUE(script_says(to_v8(context_, std::optional<json::Value>()), "v === null"));
}

TEST_F(ConvertTest, BytesAndBuffers) {
  EXPECT_TRUE(script_says(to_v8(context_, ByteList{{1, 2, 3}}),
                          "v instanceof Uint8Array && v.length === 3 && v[2] === 3 && "
                          "v.buffer.byteLength === 3"));
  std::vector<uint8_t> owned(1000, 7);
  const uint8_t* data = owned.data();
  v8::Local<v8::Value> buffer = to_v8(context_, OwnedArrayBuffer{std::move(owned)});
  ASSERT_TRUE(buffer->IsArrayBuffer());
  // Handed over, not copied.
  EXPECT_EQ(buffer.As<v8::ArrayBuffer>()->GetBackingStore()->Data(), data);
  EXPECT_TRUE(script_says(buffer, "new Uint8Array(v)[999] === 7"));

  EXPECT_EQ(from_v8<Bytes>(context_, eval("new Uint8Array([5, 6, 7]).subarray(1)")).bytes,
            (std::vector<uint8_t>{6, 7}));
  EXPECT_EQ(from_v8<Bytes>(context_, eval("new Uint16Array([258]).buffer")).bytes,
            (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(from_v8<std::optional<Bytes>>(context_, eval("undefined")), std::nullopt);
  EXPECT_EQ(invalid_argument([&] { from_v8<Bytes>(context_, eval("[1, 2]")); }),
            "expected an ArrayBuffer or ArrayBufferView, got array");
}

TEST_F(ConvertTest, ReadsScriptValues) {
  EXPECT_EQ(from_v8<std::string>(context_, eval("'h\\u00e9'")), "h\xc3\xa9");
  EXPECT_EQ(from_v8<std::string>(context_, eval("new String('a')")), "a");
  EXPECT_EQ(from_v8<std::string>(context_, eval("'a\\ud800b'")),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(invalid_argument([&] { from_v8<std::string>(context_, eval("1")); }),
            "expected string, got number");
  EXPECT_EQ(invalid_argument([&] { from_v8<std::string>(context_, eval("null")); }),
            "expected string, got null");

  struct U64Case {
    const char* script;
    std::optional<uint64_t> expected;
  };
  const U64Case u64_cases[] = {
      {"undefined", std::nullopt}, {"null", std::nullopt}, {"-3", 0},   {"2.9", 2}, {"NaN", 0},
      {"1e30", UINT64_MAX},        {"2n ** 64n + 5n", 5},  {"42n", 42},
  };
  for (const U64Case& c : u64_cases) {
    EXPECT_EQ(from_v8<std::optional<uint64_t>>(context_, eval(c.script)), c.expected) << c.script;
  }
  EXPECT_EQ(invalid_argument([&] { from_v8<std::optional<uint64_t>>(context_, eval("'1'")); }),
            "expected an unsigned integer, got string");

  EXPECT_EQ(from_v8<double>(context_, eval("1.5")), 1.5);
  EXPECT_EQ(from_v8<double>(context_, eval("2n ** 70n + 1n")), 1180591620717411303424.0);
  EXPECT_EQ(invalid_argument([&] { from_v8<double>(context_, eval("({})")); }),
            "expected a number, got object");

  for (const char* script : {"true", "false", "1", "'true'", "undefined"}) {
    EXPECT_EQ(from_v8<Flag>(context_, eval(script)).value, std::string(script) == "true");
  }
}

TEST_F(ConvertTest, Uuids) {
  const Uuid expected{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e,
                       0x5f, 0xe0, 0xc8}};
  for (const char* text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  for (const char* text :
       {"", "67e5504410b1426f9247bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8x",
        "67e55044_10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
        "67e5504410b1426f9247bb680e5fe0cg", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  }
  EXPECT_EQ(from_v8<Uuid>(context_, eval("'67e55044-10b1-426f-9247-bb680e5fe0c8'")), expected);
  EXPECT_EQ(invalid_argument([&] { from_v8<Uuid>(context_, eval("'nope'")); }),
            "invalid UUID: \"nope\"");
}

TEST_F(ConvertTest, OwnedStringsAndConstants) {
  v8::Isolate* isolate = isolate_.get();
  EXPECT_EQ(helpers::to_owned_string(isolate, v8::String::Empty(isolate)), "");
  EXPECT_EQ(helpers::to_owned_string(isolate, eval("'caf\\u00e9 \\u{1F600}'").As<v8::String>()),
            "caf\xc3\xa9 \xf0\x9f\x98\x80");
  try {
    helpers::to_owned_string(isolate, eval("'op\\udc00'").As<v8::String>());
    ADD_FAILURE() << "an unpaired surrogate was copied";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8 sequence at byte 2");
  }

  static constexpr std::string_view kName = "quorvaConstant";
  v8::Local<v8::String> s = StaticString::create(isolate, kName);
  EXPECT_TRUE(s->IsExternalOneByte());
  EXPECT_TRUE(script_says(s, "v === 'quorvaConstant'"));
  EXPECT_EQ(StaticString::create(isolate, "")->Length(), 0);
}

}  // namespace convert_test
}  // namespace
}  // namespace quorva::isolate
