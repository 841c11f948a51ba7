#include "value/pending_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "value/json_packed_value.h"
#include "base/error/testing.h"

namespace quorva::value {
namespace {
namespace pending_value_test {

using errors::testing::error_text;

QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(m));
}

PendingValue from_text(std::string_view text) { return PendingValue::from_uncommitted_json(json::parse(text)); }

// The sync types' timestamp shape.
struct Ts {
  uint64_t n;
  uint64_t nanos() const { return n; }
};

constexpr uint64_t kT = 1700000000123456789;

TEST(PendingValue, ReadsTheUncommittedForm) {
  EXPECT_EQ(from_text(R"({"$commitTs": null})").kind(), PendingValue::Kind::CommitTsPlaceholder);

  PendingValue arr = from_text(R"(["x", {"$commitTs": null}])");
  EXPECT_EQ(arr.kind(), PendingValue::Kind::Array);
  EXPECT_EQ(arr.size(), 14u);
  EXPECT_EQ(arr.nesting(), 1u);
  EXPECT_EQ(arr.resolve(Ts{kT}), A({S("x"), I(static_cast<int64_t>(kT))}));

  // Without a placeholder everything is a plain value, "$" forms included.
  PendingValue plain = from_text(R"({"a": {"b": "x"}, "n": 1.5})");
  ASSERT_TRUE(plain.is_resolved());
  EXPECT_EQ(plain.as_resolved()->kind(), Kind::Object);
  PendingValue integer = from_text(R"({"$integer": "AQAAAAAAAAA="})");
  ASSERT_TRUE(integer.is_resolved());
  EXPECT_EQ(*integer.as_resolved(), I(1));

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"$commitTs": 1})", "$commitTs value must be null"},
      {R"({"$commitTs": {}})", "$commitTs value must be null"},
      {R"({"$commitTs": null, "a": 1})", "Field name $commitTs starts with '$', which is reserved."},
      {R"({"a": {"$commitTs": null, "$x": 1}})", "Field name $commitTs starts with '$', which is reserved."},
      {R"({"$float": "AAAAAAAA8D8="})", "Float64 1.0 should be encoded as a number"},
      {R"({"$other": 1})", "Field name $other starts with '$', which is reserved."},
  };
  for (const Bad& b : bad) EXPECT_EQ(error_text([&] { from_text(b.text); }), b.error) << b.text;
}

TEST(PendingValue, WritesTheUncommittedForm) {
  PendingFieldMap fields;
  fields.emplace(FieldName::from_str("b"), PendingValue::placeholder());
  fields.emplace(FieldName::from_str("a"), PendingValue::string("x"));
  PendingValue obj = PendingValue::object(std::move(fields));
  const std::string text = obj.to_uncommitted_json_string();
  EXPECT_EQ(text, R"({"a":"x","b":{"$commitTs":null}})");
  EXPECT_EQ(obj.to_uncommitted_json_serializable().to_array_string(), "[" + text + "]");
  std::string embedded;
  json::Writer w(embedded);
  w.begin_object().key("args");
  obj.to_uncommitted_json_serializable().write(w);
  w.end_object();
  EXPECT_EQ(embedded, R"({"args":)" + text + "}");
  EXPECT_EQ(PackedValueFormat<PendingValue>::pack(obj), text);
  EXPECT_EQ(PackedValueFormat<PendingValue>::unpack(json::parse(text)), obj);

  // A resolved value packs exactly as the value JSON form.
  const QuorvaValue v = O({{"i", I(-2)}, {"f", QuorvaValue::float64(-0.0)}, {"y", QuorvaValue::bytes({1})}});
  EXPECT_EQ(PackedValueFormat<PendingValue>::pack(PendingValue(v)), json_serialize(v));

  // Nested pending containers round-trip through the text.
  PendingValue nested = from_text(R"([{"t": {"$commitTs": null}, "k": [1, {"$commitTs": null}]}, 2])");
  EXPECT_EQ(from_text(nested.to_uncommitted_json_string()), nested);
  EXPECT_EQ(nested.resolve(kT), A({O({{"k", A({QuorvaValue::float64(1), I(kT)})}, {"t", I(kT)}}),
                                   QuorvaValue::float64(2)}));
}

TEST(PendingValue, ContainerLimitsMatchPlainOnes) {
  auto object_of = [](size_t n) {
    PendingFieldMap fields;
    for (size_t i = 0; i + 1 < n; ++i) fields.emplace(FieldName::from_str("f" + std::to_string(i)), PendingValue());
    fields.emplace(FieldName::from_str("ts"), PendingValue::placeholder());
    return PendingValue::object(std::move(fields));
  };
  EXPECT_EQ(object_of(1024).kind(), PendingValue::Kind::Object);
  try {
    object_of(1025);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Object has too many fields (1025 > maximum number 1024)");
    EXPECT_EQ(errors::short_msg(e), "TooManyFieldsError");
  }

  std::vector<PendingValue> elements(8192);
  elements[0] = PendingValue::placeholder();
  EXPECT_EQ(PendingValue::array(elements).kind(), PendingValue::Kind::Array);
  elements.emplace_back();
  EXPECT_EQ(error_text([&] { PendingValue::array(elements); }), "Array length is too long (8193 > maximum length 8192)");

  auto nest = [](int levels) {
    PendingValue v = PendingValue::placeholder();
    for (int i = 0; i < levels; ++i) v = PendingValue::array({std::move(v)});
    return v;
  };
  EXPECT_EQ(nest(64).nesting(), 64u);
  EXPECT_EQ(nest(64).resolve(1).nesting(), 64u);
  EXPECT_EQ(error_text([&] { nest(65); }), "Value is too nested (nested 65 levels deep > maximum nesting 64)");

  // The placeholder counts 9 towards the size limit.
  std::vector<PendingValue> big{PendingValue::placeholder(), PendingValue::string(std::string(33554420, 'x'))};
  EXPECT_EQ(error_text([&] { PendingValue::array(big); }).rfind("Value is too large (", 0), 0u);
}

TEST(PendingValue, ConversionsAndEquality) {
  EXPECT_EQ(PendingValue::placeholder(), PendingValue::placeholder());
  EXPECT_FALSE(PendingValue(I(static_cast<int64_t>(kT))) == PendingValue::placeholder());
  EXPECT_FALSE(from_text(R"([{"$commitTs":null}])") == from_text(R"([{"$commitTs":null}, 1])"));

  EXPECT_EQ(PendingValue(S("v")).try_into_concrete(), S("v"));
  EXPECT_EQ(error_text([] { from_text(R"([{"$commitTs":null}])").try_into_concrete(); }),
            "Value contains an unresolved commit timestamp");

  PendingFieldMap fields = PendingValue(O({{"a", I(1)}, {"b", S("x")}})).into_object_fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at(FieldName::from_str("a")), PendingValue(I(1)));
  PendingFieldMap pending = from_text(R"({"t": {"$commitTs": null}})").into_object_fields();
  EXPECT_EQ(pending.at(FieldName::from_str("t")), PendingValue::placeholder());
  EXPECT_EQ(error_text([] { PendingValue(S("x")).into_object_fields(); }), "Value must be an Object");
}

TEST(JsonPackedValue, PendingBodies) {
  using Pending = JsonPackedValue<PendingValue>;
  // No "$commitTs" anywhere: the plain body shares the text.
  Pending plain = Pending::pack(PendingValue(O({{"a", I(1)}})));
  EXPECT_EQ(plain.resolve_commit_ts(Ts{kT}).shared_text(), plain.shared_text());
  EXPECT_EQ(plain.try_into_value_body().shared_text(), plain.shared_text());

  // A placeholder: resolving writes a new plain text; converting refuses.
  Pending with_ts = Pending::pack(from_text(R"({"at": {"$commitTs": null}})"));
  JsonPackedValue<QuorvaValue> resolved = with_ts.resolve_commit_ts(kT);
  EXPECT_EQ(resolved.unpack(), O({{"at", I(kT)}}));
  EXPECT_EQ(resolved.as_str(), json_serialize(O({{"at", I(kT)}})));
  EXPECT_EQ(error_text([&] { with_ts.try_into_value_body(); }), "Value contains an unresolved commit timestamp");
  EXPECT_EQ(with_ts.unpack(), from_text(R"({"at": {"$commitTs": null}})"));

  // "$commitTs" only inside a string: converts keeping the text; resolving writes the same text.
  Pending in_string = Pending::pack(PendingValue(O({{"note", S("{\"$commitTs\":null}")}})));
  EXPECT_EQ(in_string.try_into_value_body().shared_text(), in_string.shared_text());
  EXPECT_EQ(in_string.resolve_commit_ts(kT).as_str(), in_string.as_str());

  EXPECT_EQ(plain.try_into_value_body().into_json(), json::parse(R"({"a":{"$integer":"AQAAAAAAAAA="}})"));
  EXPECT_EQ(plain.debug_string(), R"(JsonPackedValue({"a":{"$integer":"AQAAAAAAAAA="}}))");
}

TEST(JsonPackedValue, UnpackFailuresNameTheFormat) {
  // Texts come from pack; a reader over a tree from elsewhere still reports with the context.
  try {
    PackedValueFormat<PendingValue>::unpack(json::parse(R"({"$commitTs": 1})"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "JsonPackedValue wasn't a valid PendingValue");
    EXPECT_EQ(e.chain(), "JsonPackedValue wasn't a valid PendingValue: $commitTs value must be null");
  }
}

}  // namespace pending_value_test
}  // namespace
}  // namespace quorva::value
