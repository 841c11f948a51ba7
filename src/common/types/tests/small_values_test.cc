// Repeatable timestamps, maybe-values, object keys, deployment texts, storage UUIDs, the export
// expiry body and the other small checked values.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/json.h"
#include "common/types/deployment.h"
#include "common/types/digest_header.h"
#include "common/types/maybe_value.h"
#include "common/types/object_key.h"
#include "common/types/pii.h"
#include "common/types/repeatable_timestamp.h"
#include "common/types/search_index_metric_labels.h"
#include "common/types/set_export_expiration_request.h"
#include "common/types/storage_uuid.h"
#include "common/types/team_ids.h"
#include "errors/error_chain.h"
#include "value/sha256.h"

namespace quorva::common::types {
namespace {
namespace small_values_test {

struct Failure {
  std::string tag;
  std::string message;
};

Failure failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    return {md ? md->short_msg.str() : "", e.display()};
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

TEST(RepeatableTimestamp, DerivesOnlyEarlierTimestamps) {
  RepeatableTimestamp rt = RepeatableTimestamp::new_validated(ts(100));
  EXPECT_EQ(rt.prior_ts(ts(100)).ts(), ts(100));
  EXPECT_EQ(rt.prior_ts(ts(0)).ts(), ts(0));
  Failure f = failure([&] { rt.prior_ts(ts(101)); });
  EXPECT_EQ(f.message, "Condition failed: `ts <= *self` (101 vs 100)");
  EXPECT_EQ(f.tag, "");

  EXPECT_EQ(rt.pred().ts(), ts(99));
  EXPECT_EQ(rt.sub(Duration::from_nanos(40)).ts(), ts(60));
  EXPECT_EQ(failure([&] { rt.sub(Duration::from_nanos(100)); }).message,
            "timestamp 100 already greater than 100ns");
  EXPECT_EQ(failure([] { RepeatableTimestamp::min().pred(); }).message,
            "timestamp 0 already at min");
  EXPECT_EQ(rt.display(), "100");

  EXPECT_EQ(WriteTimestamp::pending().debug_string(), "Pending");
  EXPECT_EQ(WriteTimestamp::committed(ts(7)).committed_ts(), ts(7));
}

TEST(ObjectKey, Pattern) {
  for (std::string_view ok : {"a", "dir/sub.file_1-2", "..//", "A-Z_09"}) {
    EXPECT_EQ(ObjectKey::try_from(ok).as_str(), ok);
  }
  for (std::string_view bad : {"", "a b", "a+b", "\xC3\xA4", "a\n", "a\\b"}) {
    Failure f = failure([&] { ObjectKey::try_from(bad); });
    EXPECT_EQ(f.message, "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`") << bad;
    EXPECT_EQ(f.tag, "");
  }
}

TEST(MaybeValue, TypeNamesAndBooleans) {
  MaybeValue undef;
  EXPECT_EQ(undef.type_name(), "undefined");
  EXPECT_EQ(undef.display(), "undefined");
  EXPECT_EQ(MaybeValue(value::QuorvaValue::int64(3)).type_name(), "Int64");
  EXPECT_TRUE(MaybeValue(value::QuorvaValue::boolean(true)).into_boolean());
  EXPECT_FALSE(MaybeValue(value::QuorvaValue::boolean(false)).into_boolean());

  Failure f = failure([] { MaybeValue(value::QuorvaValue::int64(3)).into_boolean(); });
  EXPECT_EQ(f.tag, "EvalError");
  EXPECT_EQ(f.message, "Cannot use value 3 (type Int64) as a Boolean");
  f = failure([&] { undef.into_boolean(); });
  EXPECT_EQ(f.tag, "EvalError");
  EXPECT_EQ(f.message, "Cannot use value undefined (type undefined) as a Boolean");
  EXPECT_EQ(failure([] { MaybeValue(value::QuorvaValue::null()).into_boolean(); }).message,
            "Cannot use value null (type Null) as a Boolean");

  // Undefined sorts before every value, Null included.
  EXPECT_LT(undef, MaybeValue(value::QuorvaValue::null()));
  EXPECT_EQ(undef, MaybeValue::undefined());
}

TEST(MaybeValue, InternalJson) {
  struct Case {
    std::string json;
    bool undefined;
    std::string error;  // "" unless reading fails
  };
  std::vector<Case> cases = {
      {R"({"$undefined":null})", true, ""},
      {R"({"$undefined":1})", false, "Field name $undefined starts with '$', which is reserved."},
      {R"({"$undefined":null,"a":1})", false,
       "Field name $undefined starts with '$', which is reserved."},
      {R"({"a":null})", false, ""},
      {R"(null)", false, ""},
      {R"({"$integer":"AQAAAAAAAAA="})", false, ""},
  };
  for (const Case& c : cases) {
    json::Value j = json::parse(c.json);
    if (!c.error.empty()) {
      EXPECT_EQ(failure([&] { MaybeValue::from_internal_json(j); }).message, c.error) << c.json;
      continue;
    }
    MaybeValue m = MaybeValue::from_internal_json(j);
    EXPECT_EQ(m.is_undefined(), c.undefined) << c.json;
    EXPECT_EQ(json::to_string(m.to_internal_json()), c.json) << "round trip";
  }
  EXPECT_EQ(*MaybeValue::from_internal_json(json::parse(R"({"$integer":"AQAAAAAAAAA="})")).value(),
            value::QuorvaValue::int64(1));
}

TEST(DeploymentTexts, Forms) {
  EXPECT_EQ(display(UserStopState::None), "none");
  EXPECT_EQ(display(UserStopState::Paused), "paused");
  EXPECT_EQ(parse_old_backend_state("paused"), OldBackendState::Paused);
  EXPECT_EQ(parse_old_backend_state("running"), OldBackendState::Running);
  EXPECT_EQ(parse_old_backend_state("Running"), std::nullopt);
  EXPECT_EQ(parse_old_backend_state("none"), std::nullopt);
  EXPECT_FALSE(failure([] { old_backend_state_from_str("stopped"); }).message.empty());
  EXPECT_EQ(json::to_string(to_json(DeploymentType::Preview)), "\"preview\"");
  EXPECT_EQ(as_sentry_tag(DeploymentType::Custom), "custom");
  EXPECT_EQ(json::to_string(deployment_type_schema()),
            R"({"type":"string","enum":["dev","prod","preview","custom"]})");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_json(DeploymentClass::D1024, w);
  w.value(to_json(DeploymentClass::S16));
  w.end_array();
  EXPECT_EQ(out, R"(["d1024","s16"])");
  EXPECT_EQ(json::to_string(TeamId::schema()),
            R"({"type":"integer","format":"int64","minimum":0})");
  EXPECT_EQ(TeamId{42}.display(), "42");
  EXPECT_EQ(json::to_string(to_json(std::optional<MemberId>())), "null");
  EXPECT_EQ(json::to_string(to_json(std::optional<MemberId>(MemberId{7}))), "7");
  EXPECT_EQ(json::to_string(to_json(std::optional<RegionName>(TEST_REGION_NAME()))), "\"local\"");
}

TEST(StorageUuid, TextForms) {
  const std::string lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string text :
       {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
        std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + lower + "}", "urn:uuid:" + lower}) {
    StorageUuid u = StorageUuid::from_value(value::QuorvaValue::string(text));
    EXPECT_EQ(u.to_string(), lower) << text;
    EXPECT_EQ(u.to_value(), value::QuorvaValue::string(lower));
  }
  EXPECT_EQ(failure([] { StorageUuid::from_value(value::QuorvaValue::int64(1)); }).message,
            "Can only convert Value::String to StorageUuid");
  EXPECT_EQ(failure([] { StorageUuid::from_str("not-a-uuid"); }).tag, "");
}

TEST(SetExportExpirationRequest, Forms) {
  EXPECT_EQ(SetExportExpirationRequest::from_json(R"({"expirationTsNs": 5, "other": true})")
                .expiration_ts_ns,
            5u);
  EXPECT_EQ(SetExportExpirationRequest::from_json("[5]").expiration_ts_ns, 5u);
  EXPECT_EQ(SetExportExpirationRequest::from_json("[18446744073709551615]").expiration_ts_ns,
            UINT64_MAX);
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  for (Case c : {
           Case{"{}", "missing field `expirationTsNs`"},
           Case{R"({"expirationTsNs":1,"expirationTsNs":2})", "duplicate field `expirationTsNs`"},
           Case{"[]",
                "invalid length 0, expected struct SetExportExpirationRequest with 1 element"},
           Case{"5", "invalid type: integer `5`, expected struct SetExportExpirationRequest"},
           Case{R"({"expirationTsNs":-1})", "expirationTsNs: invalid value: integer `-1`"},
           Case{R"({"expirationTsNs":"5"})", "expirationTsNs: invalid type: string \"5\""},
           Case{"[1, 2]", "trailing characters"},
       }) {
    std::string m = failure([&] { SetExportExpirationRequest::from_json(c.text); }).message;
    EXPECT_EQ(m.substr(0, c.message_start.size()), c.message_start) << c.text << " -> " << m;
  }
}

TEST(DigestHeader, Value) {
  DigestHeader h{value::Sha256::hash(std::string_view(""))};
  EXPECT_EQ(h.to_header_value(), "sha-256=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(DIGEST_HEADER, "digest");
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(Pii, DebugFormHidesContent) {
  value::FieldMap fields;
  fields.emplace(value::FieldName::from_str("email"), value::QuorvaValue::string("a@b.c"));
  PII<value::QuorvaObject> p(value::QuorvaObject::try_from(std::move(fields)));
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), "PII(value::object::QuorvaObject)");
  EXPECT_EQ(p.get().len(), 1u);
}

TEST(SearchIndexMetricLabels, ToOwnedOutlivesTheBorrowedName) {
  SearchIndexMetricLabels owned;
  {
    std::string name = "by_text";
    SearchIndexMetricLabels borrowed = SearchIndexMetricLabels::borrowed(
        std::string_view(name), SearchIndexMetricLabels::IndexId{1});
    EXPECT_FALSE(borrowed.owns_name());
    owned = borrowed.to_owned();
    EXPECT_EQ(owned, borrowed);
    name.assign(100, 'x');  // the borrowed text changes; the owned copy must not
  }
  EXPECT_TRUE(owned.owns_name());
  EXPECT_EQ(owned.name(), "by_text");
  EXPECT_EQ(owned.index_id()->at(0), 1);
  EXPECT_EQ(SearchIndexMetricLabels().to_owned().name(), std::nullopt);
}

}  // namespace small_values_test
}  // namespace
}  // namespace quorva::common::types
