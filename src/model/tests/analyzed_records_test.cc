// The records of an analysis result: cron specs and identifiers, source positions, analysed
// functions with their visibility, and analysed modules with their source-mapped copy. Each is
// read from a document value, its packed form and JSON text, written back, compared and
// measured; failures are checked by their texts (JSON ones with their paths).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/cron_jobs/types.h"
#include "model/modules/analyzed_function.h"
#include "model/modules/analyzed_module.h"
#include "model/modules/source_position.h"
#include "model/tests/record_test_util.h"

namespace quorva::model::modules {
namespace {
namespace analyzed_records_test {

using cron_jobs::CronIdentifier;
using cron_jobs::CronSpec;
using model::testing::failure;
using model::testing::from_packed;
using model::testing::read_failures;
using model::testing::val;

// ---- cron identifiers, specs and schedules

TEST(CronRecords, Identifiers) {
  for (std::string_view ok : {"", "/.!", "a b 'c'", "a:b/c#d", "~"}) {
    EXPECT_EQ(CronIdentifier::from_str(ok).as_str(), ok);
  }
  struct Bad {
    std::string text;
    std::string shown;
  };
  for (const Bad& b : std::vector<Bad>{
           {"a\tb", "\t"}, {"x\ny", "\n"}, {"del\x7f", "\x7f"}, {"caf\xc3\xa9", "\xc3\xa9"}}) {
    EXPECT_EQ(failure([&] { (void)CronIdentifier::from_str(b.text); }),
              "CronIdentifier " + b.text + " has invalid character '" + b.shown +
                  "': CronIdentifiers can only contain ASCII letters, numbers, spaces, "
                  "underscores, dashes and apostrophes");
  }
  EXPECT_LT(CronIdentifier::from_str("B"), CronIdentifier::from_str("a"));
  EXPECT_LT(CronIdentifier::from_str("ab"), CronIdentifier::from_str("abc"));
  EXPECT_EQ(CronIdentifier::from_str("a\"b").debug_string(), R"(CronIdentifier("a\"b"))");
}

TEST(CronRecords, StoredSpecs) {
  // udfArgs null reads as the empty array's text and is written back as those two bytes.
  CronSpec spec = CronSpec::try_from(value::from_value<cron_jobs::SerializedCronSpec>(
      val(R"({"udfPath":"jobs:run","udfArgs":null,"cronSchedule":{"type":"hourly","x":1}})")));
  EXPECT_EQ(spec.udf_path.to_string(), "jobs.js:run");
  EXPECT_EQ(spec.udf_args.get(), "[]");
  EXPECT_EQ(spec.cron_schedule, cron_jobs::CronSchedule(cron_jobs::CronHourly{}));
  value::QuorvaValue written = value::to_value(spec.to_serialized());
  EXPECT_EQ(written.as_object()->get("udfArgs")->as_bytes()->len(), 2u);
  EXPECT_TRUE(written.as_object()->get("cronSchedule")->as_object()->get("minuteUTC")->is_null());
  EXPECT_EQ(spec.heap_size(), 2 + 8 + spec.udf_path.heap_size());

  // JSON: the schedule's tag may come last; arguments as bytes or as a string.
  cron_jobs::SerializedCronSpec j = value::from_json_text<cron_jobs::SerializedCronSpec>(
      R"({"udfPath":"a.js:f","udfArgs":"[]","cronSchedule":{"minuteUTC":5,"hourUTC":2,"type":"daily"}})");
  EXPECT_EQ(j.udf_args.bytes, (std::vector<uint8_t>{91, 93}));
  EXPECT_EQ(j.cron_schedule, cron_jobs::CronSchedule(cron_jobs::CronDaily{2, 5}));
  EXPECT_EQ(
      value::to_json_text(j),
      R"({"udfPath":"a.js:f","udfArgs":[91,93],"cronSchedule":{"type":"daily","hourUTC":2,"minuteUTC":5}})");
  cron_jobs::SerializedCronSpec weekly = value::from_value<cron_jobs::SerializedCronSpec>(
      val(R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":["weekly",1,9]})"));
  EXPECT_EQ(weekly.cron_schedule,
            cron_jobs::CronSchedule(cron_jobs::CronWeekly{1, 9, std::nullopt}));

  struct Case {
    std::string json;
    std::string value;  // the document value reader's text
  };
  const std::string schedule = R"("cronSchedule":{"type":"interval","seconds":60})";
  const std::vector<Case> cases = {
      {R"({"udfPath":"a:f",)" + schedule + "}", "missing field `udfArgs`"},
      {R"({"udfPath":"a:f","udfArgs":"[]",)" + schedule + "}",
       "Invalid type: received String, expected Bytes"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":{"type":"daily","minuteUTC":3}})",
       "missing field `hourUTC`"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":{"type":"Daily","hourUTC":3}})",
       "unknown variant `Daily`, expected one of `interval`, `hourly`, `daily`, `weekly`, "
       "`monthly`, `cron`"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":{"type":"interval","seconds":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":["weekly",1]})",
       "invalid length 1, expected struct variant SerializedCronSchedule::Weekly with 3 elements"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":["cron","* * * * *",1]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"udfPath":"a:f","udfArgs":null,"cronSchedule":"daily"})",
       "invalid type: string \"daily\", expected internally tagged enum SerializedCronSchedule"},
  };
  for (const Case& c : cases) {
    auto f = read_failures<cron_jobs::SerializedCronSpec>(c.json);
    EXPECT_EQ(f.value, c.value) << c.json;
    EXPECT_EQ(f.packed, c.value) << c.json;
  }
  // Argument bytes that are not JSON read, and fail on conversion.
  auto s = value::from_value<cron_jobs::SerializedCronSpec>(val(
      R"({"udfPath":"a:f","udfArgs":{"$bytes":"e3s="},"cronSchedule":{"type":"cron","cronExpr":"x"}})"));
  EXPECT_FALSE(failure([&] { (void)CronSpec::try_from(s); }).empty());

  // JSON failures name where they lie.
  EXPECT_TRUE(
      failure([] {
        (void)value::from_json_text<SerializedNamedCronSpec>(
            R"({"identifier":"x","spec":{"udfPath":"a:f","udfArgs":[256],"cronSchedule":{"type":"hourly"}}})");
      }).starts_with("spec.udfArgs[0]: invalid value: integer `256`, expected u8"));
  EXPECT_TRUE(
      failure([] {
        (void)value::from_json_text<SerializedNamedCronSpec>(
            R"({"identifier":"x","spec":{"udfPath":"a:f","udfArgs":null,"cronSchedule":{"type":"yearly"}}})");
      }).starts_with("spec.cronSchedule.type: unknown variant `yearly`"));
  EXPECT_TRUE(
      failure([] {
        (void)value::from_json_text<SerializedNamedCronSpec>(
            R"({"identifier":"x","spec":{"udfPath":"a:f","udfArgs":null,"cronSchedule":{"type":"daily","hourUTC":1,"hourUTC":2}}})");
      }).starts_with("spec.cronSchedule: duplicate field `hourUTC`"));
}

TEST(CronRecords, SpecEquality) {
  auto spec = [](std::string_view args, cron_jobs::CronSchedule s) {
    return CronSpec{sync_types::CanonicalizedUdfPath::from_str("a:f"),
                    sync_types::SerializedArgs::from_slice(args), std::move(s)};
  };
  EXPECT_NE(spec("[{}]", cron_jobs::CronInterval{5}), spec("[ {} ]", cron_jobs::CronInterval{5}));
  EXPECT_NE(spec("[]", cron_jobs::CronDaily{1, std::nullopt}),
            spec("[]", cron_jobs::CronDaily{1, 0}));
  EXPECT_EQ(spec("[]", cron_jobs::CronDaily{1, 0}), spec("[]", cron_jobs::CronDaily{1, 0}));
}

// ---- source positions and named crons

TEST(SourcePositions, FormsAndOrder) {
  auto p = AnalyzedSourcePosition::try_from(value::from_value<SerializedAnalyzedSourcePosition>(
      val(R"({"path":"lib/a","start_lineno":4294967295,"start_col":0,"lineno":3})")));
  EXPECT_EQ(p.path.as_str(), "lib/a.js");
  EXPECT_EQ(p.start_lineno, 4294967295u);
  EXPECT_EQ(value::to_json_text(p.to_serialized()),
            R"({"path":"lib/a.js","start_lineno":4294967295,"start_col":0})");
  auto arr = value::from_json_text<SerializedAnalyzedSourcePosition>(R"(["a.js",1,2])");
  EXPECT_EQ(arr, (SerializedAnalyzedSourcePosition{"a.js", 1, 2}));

  EXPECT_EQ(
      read_failures<SerializedAnalyzedSourcePosition>(
          R"({"path":"a.js","start_lineno":4294967296,"start_col":0})")
          .value,
      "QuorvaValueType::Int64 was out of range: i64 4294967296 to u32 failed: positive overflow.");
  EXPECT_EQ(read_failures<SerializedAnalyzedSourcePosition>(
                R"({"path":"a.js","start_lineno":-1,"start_col":0})")
                .json,
            "start_lineno: invalid value: integer `-1`, expected u32 at line 1 column 32");
  EXPECT_EQ(read_failures<SerializedAnalyzedSourcePosition>(
                R"({"path":"a.js","startLineno":1,"start_col":0})")
                .value,
            "missing field `start_lineno`");
  EXPECT_EQ(read_failures<SerializedAnalyzedSourcePosition>(R"(["a.js",1])").json,
            "invalid length 2, expected struct SerializedAnalyzedSourcePosition with 3 elements at "
            "line 1 column 10");
  EXPECT_EQ(read_failures<SerializedNamedCronSpec>(R"({})").value, "missing field `identifier`");

  auto at = [](std::string_view path, uint32_t line, uint32_t col) {
    return AnalyzedSourcePosition{sync_types::CanonicalizedModulePath::from_str(path), line, col};
  };
  std::optional<AnalyzedSourcePosition> none;
  EXPECT_LT(at("a.js", 1, 9), at("a.js", 2, 0));
  EXPECT_LT(at("a.js", 2, 0), at("a.js", 2, 1));
  EXPECT_LT(none, std::optional(at("a.js", 0, 0)));

  // An identifier that fails its rule is reported before a spec that would fail too.
  SerializedNamedCronSpec bad{"a\tb",
                              cron_jobs::SerializedCronSpec{"::bad", {}, cron_jobs::CronHourly{}}};
  EXPECT_TRUE(failure([&] { (void)std::move(bad).try_into(); }).starts_with("CronIdentifier "));
}

// ---- analysed functions

TEST(AnalyzedFunctions, MadeFromValidators) {
  AnalyzedFunction f = AnalyzedFunction::make(
      sync_types::FunctionName::from_str("list"), std::nullopt, common::functions::UdfType::Query,
      Visibility::Public, ArgsValidator::unvalidated(), ReturnsValidator::unvalidated());
  ASSERT_TRUE(f.args_json().has_value());
  EXPECT_EQ(f.args_json()->as_str(), R"({"type":"any"})");
  EXPECT_EQ(f.returns_json()->as_str(), "null");
  EXPECT_EQ(f.args(), ArgsValidator::unvalidated());
  EXPECT_EQ(f.returns(), ReturnsValidator::unvalidated());
  EXPECT_EQ(AnalyzedFunction::try_from(
                value::from_value<SerializedAnalyzedFunction>(value::to_value(f.to_serialized()))),
            f);

  // 4-byte name, 11-byte module path, 16-byte args text, no returns text.
  AnalyzedFunction sized(
      sync_types::FunctionName::from_str("send"),
      AnalyzedSourcePosition{sync_types::CanonicalizedModulePath::from_str("messages.js"), 1, 1},
      common::functions::UdfType::Mutation, std::nullopt,
      packed_value::StringBuffer(std::string(16, 'x')), std::nullopt);
  EXPECT_EQ(sized.heap_size(), 31u);
}

TEST(AnalyzedFunctions, StoredForms) {
  const std::string minimal = R"({"name":"f","udfType":"query","extra":[1,2]})";
  for (int form = 0; form < 3; ++form) {
    SerializedAnalyzedFunction s =
        form == 0   ? value::from_value<SerializedAnalyzedFunction>(val(minimal))
        : form == 1 ? from_packed<SerializedAnalyzedFunction>(val(minimal))
                    : value::from_json_text<SerializedAnalyzedFunction>(minimal);
    AnalyzedFunction f = AnalyzedFunction::try_from(std::move(s));
    EXPECT_EQ(f.udf_type(), common::functions::UdfType::Query);
    EXPECT_FALSE(f.pos().has_value());
    EXPECT_FALSE(f.visibility().has_value());
    EXPECT_FALSE(f.args_json().has_value());
    EXPECT_EQ(f.args(), ArgsValidator::unvalidated());
    EXPECT_EQ(f.returns(), ReturnsValidator::unvalidated());
    EXPECT_EQ(
        value::to_json_text(f.to_serialized()),
        R"({"name":"f","pos":null,"udfType":"Query","visibility":null,"args":null,"returns":null})");
  }

  auto convert = [](std::string_view json) {
    return failure([&] {
      (void)AnalyzedFunction::try_from(value::from_value<SerializedAnalyzedFunction>(val(json)));
    });
  };
  EXPECT_EQ(convert(R"({"name":"f","udfType":"QUERY"})"), "Expected UdfType, got \"QUERY\"");
  for (std::string_view kind : {"http_action", "HttpEndpoint", "httpEndpoint"}) {
    auto f = AnalyzedFunction::try_from(value::from_value<SerializedAnalyzedFunction>(
        val(std::string(R"({"name":"f","udfType":")") + std::string(kind) + "\"}")));
    EXPECT_EQ(f.udf_type(), common::functions::UdfType::HttpAction);
  }
  EXPECT_EQ(convert(R"({"name":")" + std::string(64, 'a') + R"(","udfType":"Query"})"), "");
  EXPECT_FALSE(convert(R"({"name":")" + std::string(65, 'a') + R"(","udfType":"Query"})").empty());
  EXPECT_FALSE(convert(R"({"name":"","udfType":"Query"})").empty());
  EXPECT_FALSE(convert(R"({"name":"__","udfType":"Query"})").empty());
  // A broken validator text converts; it fails only when parsed.
  auto broken = AnalyzedFunction::try_from(value::from_value<SerializedAnalyzedFunction>(
      val(R"({"name":"f","udfType":"Query","args":"{"})")));
  auto c = errors::testing::catch_error([&] { (void)broken.args(); });
  EXPECT_EQ(c.tag, "InvalidJson");

  // Visibility in its three forms.
  auto vis = [](std::string_view v) {
    return AnalyzedFunction::try_from(
               value::from_json_text<SerializedAnalyzedFunction>(
                   std::string(R"({"name":"f","udfType":"Query","visibility":)") + std::string(v) +
                   "}"))
        .visibility();
  };
  EXPECT_EQ(vis(R"({"kind":"internal","x":1})"), Visibility::Internal);
  EXPECT_EQ(vis(R"(["public"])"), Visibility::Public);
  EXPECT_EQ(vis("null"), std::nullopt);
  struct Bad {
    std::string visibility;
    std::string json_start;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"kind":"Public"})",
            "visibility.kind: unknown variant `Public`, expected `public` or `internal`"},
           {R"({})", "visibility: missing field `kind`"},
           {R"({"kind":"public","kind":"public"})", "visibility: duplicate field `kind`"},
           {R"([])", "visibility: missing field `kind`"},
           {R"(["public",1])", "visibility: invalid length 2"},
           {R"("public")",
            "visibility: invalid type: string \"public\", expected internally tagged enum "
            "Visibility"},
           {R"({"kind":1})",
            "visibility.kind: invalid type: integer `1`, expected variant identifier"},
       }) {
    std::string text = R"({"name":"f","udfType":"Query","visibility":)" + b.visibility + "}";
    EXPECT_TRUE(read_failures<SerializedAnalyzedFunction>(text).json.starts_with(b.json_start))
        << read_failures<SerializedAnalyzedFunction>(text).json;
  }
  EXPECT_EQ(read_failures<SerializedAnalyzedFunction>(
                R"({"name":"f","udfType":"Query","visibility":"public"})")
                .value,
            "invalid type: string \"public\", expected internally tagged enum Visibility");

  struct Case {
    std::string json;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"udfType":"Query"})", "missing field `name`"},
           {R"({"name":"f"})", "missing field `udfType`"},
           {R"({"name":null,"udfType":"Query"})", "Invalid type: received Null, expected String"},
           {R"({"name":"f","udfType":"Query","args":1})",
            "Invalid type: received Int64, expected String"},
           {R"([1])", "Invalid type: received Array, expected Object"},
       }) {
    EXPECT_EQ(read_failures<SerializedAnalyzedFunction>(c.json).value, c.value) << c.json;
  }
  EXPECT_EQ(
      read_failures<SerializedAnalyzedFunction>(R"({"name":"f","name":"g","udfType":"Query"})")
          .json,
      "duplicate field `name` at line 1 column 19");
  EXPECT_EQ(read_failures<SerializedAnalyzedFunction>("true").json,
            "invalid type: boolean `true`, expected struct SerializedAnalyzedFunction at line 1 "
            "column 4");
  auto six =
      value::from_json_text<SerializedAnalyzedFunction>(R"(["f",null,"Action",null,null,null])");
  EXPECT_EQ(six.udf_type, "Action");

  // Validator texts are compared by bytes.
  auto with_args = [](std::string_view args) {
    return AnalyzedFunction(sync_types::FunctionName::from_str("f"), std::nullopt,
                            common::functions::UdfType::Query, Visibility::Public,
                            packed_value::StringBuffer(std::string(args)), std::nullopt);
  };
  EXPECT_EQ(with_args(R"({"type":"any"})"), with_args(R"({"type":"any"})"));
  EXPECT_NE(with_args(R"({"type":"any"})"), with_args(R"({ "type":"any"})"));

  auto bad_name =
      invalid_function_name_error(sync_types::CanonicalizedModulePath::from_str("a/b"),
                                  errors::Error("Identifier a-b has invalid character '-'"));
  EXPECT_EQ(bad_name.short_msg.str(), "InvalidFunctionName");
  EXPECT_EQ(bad_name.msg.str(),
            "Invalid function name used in `a/b.js`: Identifier a-b has invalid character '-'");
}

// ---- analysed modules

const std::string kFunction =
    R"({"name":"get","pos":{"path":"http.js","start_lineno":3,"start_col":1},"udfType":"HttpAction","visibility":{"kind":"public"},"args":null,"returns":null})";
const std::string kRoute = R"({"route":{"path":"/x","method":"GET"},"pos":null})";
const std::string kCron =
    R"({"identifier":"c","spec":{"udfPath":"a.js:f","udfArgs":[91,93],"cronSchedule":{"type":"interval","seconds":60}}})";

TEST(AnalyzedModules, WrittenAndReadBack) {
  AnalyzedModule m = AnalyzedModule::try_from(value::from_json_text<SerializedAnalyzedModule>(
      R"({"functions":[)" + kFunction + R"(],"httpRoutes":[)" + kRoute + R"(],"cronSpecs":[)" +
      kCron + R"(],"sourceMapped":{"sourceIndex":3,"functions":[]},"reuseContext":true})"));
  EXPECT_EQ(m.source_index, 3u);
  EXPECT_TRUE(m.reuse_context);
  const std::string json = value::to_json_text(m.to_serialized());
  EXPECT_EQ(json, R"({"functions":[)" + kFunction + R"(],"httpRoutes":[)" + kRoute +
                      R"(],"cronSpecs":[)" + kCron +
                      R"(],"sourceMapped":{"sourceIndex":3,"functions":[)" + kFunction +
                      R"(],"httpRoutes":[)" + kRoute + R"(],"cronSpecs":[)" + kCron +
                      R"(]},"reuseContext":true})");
  for (int form = 0; form < 3; ++form) {
    value::QuorvaValue stored = value::to_value(m.to_serialized());
    SerializedAnalyzedModule s = form == 0 ? value::from_value<SerializedAnalyzedModule>(stored)
                                 : form == 1
                                     ? from_packed<SerializedAnalyzedModule>(stored)
                                     : value::from_json_text<SerializedAnalyzedModule>(json);
    EXPECT_EQ(AnalyzedModule::try_from(std::move(s)), m) << form;
  }

  AnalyzedModule plain = AnalyzedModule::try_from(
      value::from_value<SerializedAnalyzedModule>(val(R"({"functions":[],"extra":5})")));
  EXPECT_FALSE(plain.reuse_context);
  EXPECT_EQ(value::to_json_text(plain.to_serialized()),
            R"({"functions":[],"httpRoutes":null,"cronSpecs":null,"sourceMapped":null})");
  EXPECT_EQ(failure([&] { (void)plain.to_mapped(); }),
            "source_index must be set to be serializing into SerializedMappedModule");
}

TEST(AnalyzedModules, ReadingRules) {
  // The copy's lists are dropped unconverted; only its index counts.
  AnalyzedModule m = AnalyzedModule::try_from(value::from_value<SerializedAnalyzedModule>(val(
      R"({"functions":[],"sourceMapped":{"sourceIndex":null,"functions":[{"name":"__","udfType":"x"}]}})")));
  EXPECT_FALSE(m.source_index.has_value());
  EXPECT_TRUE(m.functions.empty());

  // Of two crons of one name the later stays.
  const std::string later =
      R"({"identifier":"c","spec":{"udfPath":"b.js:g","udfArgs":[91,93],"cronSchedule":{"type":"hourly"}}})";
  AnalyzedModule crons = AnalyzedModule::try_from(value::from_json_text<SerializedAnalyzedModule>(
      R"({"functions":[],"cronSpecs":[)" + kCron + "," + later + "]}"));
  ASSERT_EQ(crons.cron_specs->size(), 1u);
  EXPECT_EQ(crons.cron_specs->begin()->second.udf_path.to_string(), "b.js:g");
  EXPECT_EQ(
      crons.cron_specs->elements_heap_size(),
      crons.cron_specs->begin()->first.heap_size() + crons.cron_specs->begin()->second.heap_size());

  struct Case {
    std::string json;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"httpRoutes":null})", "missing field `functions`"},
           {R"({"functions":[],"reuseContext":null})",
            "Invalid type: received Null, expected Boolean"},
           {R"({"functions":[],"reuseContext":"yes"})",
            "Invalid type: received String, expected Boolean"},
           {R"({"functions":[],"sourceMapped":{"sourceIndex":1}})", "missing field `functions`"},
           {R"(null)", "Invalid type: received Null, expected Object"},
       }) {
    EXPECT_EQ(read_failures<SerializedAnalyzedModule>(c.json).value, c.value) << c.json;
  }
  EXPECT_EQ(read_failures<SerializedAnalyzedModule>(R"({"functions":[],"functions":[]})").json,
            "duplicate field `functions` at line 1 column 28");
  EXPECT_EQ(read_failures<SerializedAnalyzedModule>("[]").json,
            "invalid length 0, expected struct SerializedAnalyzedModule with 5 elements at line 1 "
            "column 2");
  EXPECT_TRUE(read_failures<SerializedAnalyzedModule>(R"({"functions":[{"name":"f"}]})")
                  .json.starts_with("functions[0]: missing field `udfType`"));

  // The module map keeps the later of two modules of one path; written in path order.
  auto map = value::from_json_text<SerializedModuleMap>(
      R"({"b.js":{"functions":[]},"a.js":{"functions":[]},"b.js":{"functions":[],"reuseContext":true}})");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at("b.js").reuse_context);
  EXPECT_TRUE(value::to_json_text(map).starts_with(R"({"a.js":)"));
  EXPECT_TRUE(failure([] {
                (void)value::from_json_text<SerializedModuleMap>(
                    R"({"a.js":{"functions":[{"name":1}]}})");
              }).starts_with("a.js.functions[0].name: invalid type: integer `1`"));
}

TEST(AnalyzedModules, Equality) {
  auto module = [](bool reuse, std::optional<std::vector<AnalyzedHttpRoute>> routes,
                   std::optional<uint32_t> index) {
    AnalyzedModule m;
    m.reuse_context = reuse;
    if (routes) m.http_routes.emplace(std::move(*routes));
    m.source_index = index;
    return m;
  };
  EXPECT_EQ(module(false, std::nullopt, 1), module(false, std::nullopt, 1));
  EXPECT_FALSE(module(false, std::nullopt, 1) == module(true, std::nullopt, 1));
  EXPECT_FALSE(module(false, std::vector<AnalyzedHttpRoute>{}, 1) ==
               module(false, std::nullopt, 1));
  EXPECT_FALSE(module(false, std::nullopt, 1) == module(false, std::nullopt, std::nullopt));
  AnalyzedModule empty_crons = module(false, std::nullopt, std::nullopt);
  empty_crons.cron_specs.emplace();
  EXPECT_FALSE(empty_crons == module(false, std::nullopt, std::nullopt));
}

}  // namespace analyzed_records_test
}  // namespace
}  // namespace quorva::model::modules
