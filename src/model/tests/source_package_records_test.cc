// Source package rows, external package rows and Lambda version rows: their stored forms read
// from values and packed values and written back, the checks of their conversions, Node.js
// versions and their diff, the push size check at its limits and the binary-unit texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/testing.h"
#include "model/aws_lambda_versions/aws_lambda_versions.h"
#include "model/external_packages/external_packages.h"
#include "model/source_packages/source_packages.h"
#include "model/source_packages/types.h"
#include "model/tests/record_test_util.h"

namespace quorva::model::source_packages {
namespace {
namespace source_package_records_test {

using model::testing::failure;
using model::testing::from_packed;
using model::testing::read_failures;
using model::testing::val;

// A valid public id text of table 524.
std::string some_id() {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 7;
  return value::DeveloperDocumentId(value::TableNumber::try_from(524), value::InternalId(bytes))
      .encode();
}

const std::string kDigest = R"({"$bytes":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
const std::string kShortDigest = R"({"$bytes":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})";

TEST(SizeCheck, LimitsAndTexts) {
  struct Case {
    uint64_t zipped;
    uint64_t unzipped;
    std::string message;  // "" = passes
  };
  const std::vector<Case> cases = {
      {89999999, 229999999, ""},
      {90000000, 0,
       "Total module size exceeded the zipped maximum (85.83 MiB > maximum size 85.83 MiB)"},
      {0, 230000000,
       "Total module size exceeded the unzipped maximum (219.35 MiB > maximum size 219.35 MiB)"},
      {0, 250000000,
       "Total module size exceeded the unzipped maximum (238.42 MiB > maximum size 219.35 MiB)"},
      {95000000, 250000000,
       "Total module size exceeded the zipped maximum (90.60 MiB > maximum size 85.83 MiB)"},
  };
  for (const Case& c : cases) {
    auto caught = errors::testing::catch_error([&] {
      PackageSize{c.zipped, c.unzipped}.verify_size();
    });
    EXPECT_EQ(caught.thrown ? caught.message : "", c.message);
    if (caught.thrown) {
      EXPECT_TRUE(caught.bad_request);
      EXPECT_EQ(caught.tag, "ModulesTooLarge");
    }
  }
  EXPECT_EQ(format_binary_size(1024), "1 KiB");
  EXPECT_EQ(format_binary_size(1536), "1.50 KiB");
  EXPECT_EQ(format_binary_size(500), "500 B");
  EXPECT_EQ(format_binary_size(0), "0 B");
  EXPECT_EQ((PackageSize{10, 20}.to_string()), "(Zipped: 10, Unzipped, 20)");
}

TEST(SourcePackageRows, StoredForm) {
  const std::string row =
      R"({"storageKey":"a/b-c.zip","sha256":)" + kDigest + R"(,"externalPackageId":")" + some_id() +
      R"(","packageSize":{"zippedSizeBytes":10,"unzippedSizeBytes":20},"nodeVersion":"18","x":[]})";
  for (int form = 0; form < 2; ++form) {
    SerializedSourcePackage s = form == 0 ? value::from_value<SerializedSourcePackage>(val(row))
                                          : from_packed<SerializedSourcePackage>(val(row));
    SourcePackage p = SourcePackage::from_serialized(std::move(s));
    EXPECT_EQ(p.storage_key.as_str(), "a/b-c.zip");
    EXPECT_EQ(p.external_deps_package_id->to_string(), some_id());
    EXPECT_EQ(p.package_size, (PackageSize{10, 20}));
    EXPECT_EQ(p.node_version, NodeVersion::V18);
    EXPECT_EQ(SourcePackage::from_serialized(
                  value::from_value<SerializedSourcePackage>(value::to_value(p.to_serialized()))),
              p);
  }

  SourcePackage bare = SourcePackage::from_serialized(value::from_value<SerializedSourcePackage>(
      val(R"({"storageKey":"k","sha256":)" + kDigest + R"(,"packageSize":null})")));
  EXPECT_EQ(bare.package_size, (PackageSize{0, 0}));
  value::QuorvaValue written = value::to_value(bare.to_serialized());
  EXPECT_TRUE(written.as_object()->get("externalPackageId")->is_null());
  EXPECT_TRUE(written.as_object()->get("nodeVersion")->is_null());
  EXPECT_EQ(*written.as_object()->get("packageSize"),
            val(R"({"zippedSizeBytes":0,"unzippedSizeBytes":0})"));

  auto convert = [](const std::string& json) {
    return failure([&] {
      (void)SourcePackage::from_serialized(value::from_value<SerializedSourcePackage>(val(json)));
    });
  };
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string key = R"("storageKey":"k",)";
  for (const Case& c : std::vector<Case>{
           {R"({"storageKey":"a b","sha256":)" + kDigest + "}",
            "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
           {"{" + key + R"("sha256":)" + kShortDigest + "}", "Sha256 wasn't 32 bytes."},
           {"{" + key + R"("sha256":)" + kDigest +
                R"(,"packageSize":{"zippedSizeBytes":-1,"unzippedSizeBytes":0}})",
            "out of range integral type conversion attempted"},
           {"{" + key + R"("sha256":)" + kDigest + R"(,"nodeVersion":"16"})",
            "Invalid node version: 16"},
           {"{" + key + R"("sha256":)" + kDigest +
                R"(,"packageSize":{"zippedSizeBytes":1.0,"unzippedSizeBytes":0}})",
            "Invalid type: received Float64, expected Int64"},
           {R"({"sha256":)" + kDigest + "}", "missing field `storageKey`"},
       }) {
    EXPECT_EQ(convert(c.json), c.message) << c.json;
  }
  EXPECT_FALSE(
      convert("{" + key + R"("sha256":)" + kDigest + R"(,"externalPackageId":"nope"})").empty());
}

TEST(SourcePackageRows, NodeVersions) {
  for (std::string_view v : {"18", "20", "22", "24"})
    EXPECT_EQ(to_string(node_version_from_str(v)), v);
  for (std::string_view v : {"", "v20", "20.1", " 20", "20 ", "16"}) {
    EXPECT_EQ(failure([&] { (void)node_version_from_str(v); }),
              "Invalid node version: " + std::string(v));
  }
  NodeVersionDiff none =
      NodeVersionDiff::try_from(value::from_value<SerializedNodeVersionDiff>(val("{}")));
  EXPECT_EQ(none, NodeVersionDiff{});
  NodeVersionDiff d{NodeVersion::V20, std::nullopt};
  EXPECT_EQ(value::to_value(d.to_serialized()),
            val(R"({"previous_version":"20","next_version":null})"));
}

TEST(ExternalPackageRows, StoredForm) {
  using external_packages::ExternalDepsPackage;
  using external_packages::SerializedExternalDepsPackage;
  const std::string row = R"({"storageKey":"deps","sha256":)" + kDigest +
                          R"(,"deps":[{"package":"left-pad","version":"1.3.0"}]})";
  ExternalDepsPackage p =
      ExternalDepsPackage::from_serialized(from_packed<SerializedExternalDepsPackage>(val(row)));
  ASSERT_EQ(p.deps.size(), 1u);
  EXPECT_EQ(p.deps[0].package, "left-pad");
  EXPECT_EQ(p.package_size, (PackageSize{0, 0}));
  EXPECT_EQ(ExternalDepsPackage::from_serialized(value::from_value<SerializedExternalDepsPackage>(
                value::to_value(p.to_serialized()))),
            p);
  EXPECT_EQ(
      read_failures<SerializedExternalDepsPackage>(R"({"storageKey":"d","sha256":)" + kDigest + "}")
          .value,
      "missing field `deps`");
  EXPECT_EQ(read_failures<SerializedExternalDepsPackage>(R"({"storageKey":"d","sha256":)" +
                                                         kDigest + R"(,"deps":[1]})")
                .value,
            "Invalid type: received Int64, expected Object");
  EXPECT_EQ(
      failure([&] {
        (void)ExternalDepsPackage::from_serialized(value::from_value<SerializedExternalDepsPackage>(
            val(R"({"storageKey":"d","sha256":)" + kDigest + R"(,"deps":[{"package":"x"}]})")));
      }),
      "missing field `version`");
}

TEST(LambdaVersionRows, Conversions) {
  using namespace aws_lambda_versions;  // NOLINT
  const std::string config =
      R"("lambdaConfig":{"env":{"A":"1"},"runtime":"nodejs20.x","handler":"h","memorySizeMb":128,"timeoutSec":30})";
  auto read = [&](const std::string& rest) {
    return AwsLambdaVersion::from_serialized(value::from_value<SerializedAwsLambdaVersion>(
        val(R"({"lambdaName":"n","lambdaVersion":"1","nodeExecutorSha256":)" + kDigest + "," +
            config + rest + "}")));
  };
  auto fails = [&](const std::string& rest) { return failure([&] { (void)read(rest); }); };

  AwsLambdaVersion plain = read(R"(,"sourcePackageId":")" + some_id() + R"(","_id":"x")");
  EXPECT_EQ(plain.lambda_config.disk_size_mb, 512);
  EXPECT_FALSE(plain.lambda_config.ipv6_enabled);
  EXPECT_TRUE(plain.lambda_config.subnet_ids.empty());
  const auto& stat = std::get<AwsLambdaPackageDesc::Static>(plain.type_config.v);
  EXPECT_EQ(stat.source_package_id->encode(), some_id());
  EXPECT_FALSE(
      std::get<AwsLambdaPackageDesc::Static>(read("").type_config.v).source_package_id.has_value());

  AwsLambdaVersion dynamic =
      read(R"(,"sourcePackageId":")" + some_id() +
           R"(","typeConfig":{"type":"dynamic","externalDepsPackageId":null})");
  EXPECT_FALSE(std::get<AwsLambdaPackageDesc::Dynamic>(dynamic.type_config.v)
                   .external_deps_package_id.has_value());
  EXPECT_FALSE(
      fails(
          R"(,"sourcePackageId":"bad","typeConfig":{"type":"dynamic","externalDepsPackageId":null})")
          .empty());
  EXPECT_EQ(fails(R"(,"typeConfig":{"type":"static"})"),
            "Missing 'sourcePackageId' in SerializedAwsLambdaPackageDesc { type: \"static\", "
            "source_package_id: None, external_deps_package_id: None }");
  EXPECT_EQ(fails(R"(,"typeConfig":{"type":"static","sourcePackageId":null})"), "");
  EXPECT_EQ(fails(R"(,"typeConfig":{"type":"Static","sourcePackageId":null})"),
            "Unknown AwsLambdaType Static: SerializedAwsLambdaPackageDesc { type: \"Static\", "
            "source_package_id: Some(None), external_deps_package_id: None }");

  auto with_config = [&](const std::string& fields) {
    return failure([&] {
      (void)AwsLambdaVersion::from_serialized(value::from_value<SerializedAwsLambdaVersion>(
          val(R"({"lambdaName":"n","lambdaVersion":"1","nodeExecutorSha256":)" + kDigest +
              R"(,"lambdaConfig":{"env":{},"runtime":"r","handler":"h","timeoutSec":1,)" + fields +
              "}}")));
    });
  };
  EXPECT_EQ(with_config(R"("memorySizeMb":2147483648)"),
            "out of range integral type conversion attempted");
  EXPECT_EQ(with_config(R"("memorySizeMb":-2147483648)"), "");
  EXPECT_EQ(with_config(R"("memorySizeMb":1.5)"), "Invalid type: received Float64, expected Int64");
  EXPECT_EQ(fails("").size(), 0u);
  EXPECT_EQ(failure([&] {
              (void)AwsLambdaVersion::from_serialized(value::from_value<SerializedAwsLambdaVersion>(
                  val(R"({"lambdaName":"n","lambdaVersion":"1","nodeExecutorSha256":)" +
                      kShortDigest + "," + config + "}")));
            }),
            "Sha256 wasn't 32 bytes.");
}

}  // namespace source_package_records_test
}  // namespace
}  // namespace quorva::model::source_packages
