#include "common/version/client_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/version/deprecation_threshold.h"
#include "common/version/version_knobs.h"
#include "errors/error_metadata.h"

namespace quorva::common::version {
namespace {
namespace client_version_test {

using Kind = ClientType::Kind;
using State = ClientVersionState::Kind;

semver::Version v(std::string_view text) { return semver::Version::parse(text); }

TEST(ClientType, ParsesKnownNamesCaseInsensitivelyAndKeepsOthers) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"python", Kind::Python, "python"},
      {"python-quorva", Kind::Python, "python"},
      {"NPM-CLI", Kind::NpmCli, "npm-cli"},
      {"create-quorva", Kind::CreateQuorva, "create-quorva"},
      {"npm", Kind::Npm, "npm"},
      {"actions", Kind::Actions, "actions"},
      {"Rust", Kind::Rust, "rust"},
      {"streaming-import", Kind::StreamingImport, "streaming-import"},
      {"airbyte-export", Kind::AirbyteExport, "airbyte-export"},
      {"fivetran-import", Kind::FivetranImport, "fivetran-import"},
      {"fivetran-export", Kind::FivetranExport, "fivetran-export"},
      {"dashboard", Kind::Dashboard, "dashboard"},
      {"swift", Kind::Swift, "swift"},
      {"kotlin", Kind::Kotlin, "kotlin"},
      {"My-Esolang", Kind::Unrecognized, "my-esolang"},
      {"", Kind::Unrecognized, ""},
      // Only ASCII letters are lower-cased.
      {"\xC3\x89X", Kind::Unrecognized, "\xC3\x89x"},
  };
  for (const Case& c : cases) {
    ClientType t = ClientType::parse(c.text);
    EXPECT_EQ(t.kind(), c.kind) << c.text;
    EXPECT_EQ(t.to_string(), c.shown) << c.text;
  }
}

TEST(ClientVersion, ParseSplitsAtTheShortestClientName) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view client;
    bool semver;
    std::string_view version;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"npm-1.2.3", Kind::Npm, "npm", true, "1.2.3", "npm-1.2.3"},
      {"NPM-1.2.3", Kind::Npm, "npm", true, "1.2.3", "npm-1.2.3"},
      {"my-esolang-client-0.0.1", Kind::Unrecognized, "my-esolang-client", true, "0.0.1",
       "my-esolang-client-0.0.1"},
      {"npm-1.2.3-alpha.1", Kind::Npm, "npm", true, "1.2.3-alpha.1", "npm-1.2.3-alpha.1"},
      {"npm-cli-1.2.3-alpha-x+b.7", Kind::NpmCli, "npm-cli", true, "1.2.3-alpha-x+b.7",
       "npm-cli-1.2.3-alpha-x+b.7"},
      {"foo-bar-baz", Kind::Unrecognized, "foo", false, "bar-baz", "foo-bar-baz"},
      {"-1.0.0", Kind::Unrecognized, "", true, "1.0.0", "-1.0.0"},
      {"python-quorva-0.6.0", Kind::Python, "python", true, "0.6.0", "python-0.6.0"},
      // Not strict versions: leading zeros, missing parts, blanks.
      {"npm-01.2.3", Kind::Npm, "npm", false, "01.2.3", "npm-01.2.3"},
      {"npm-1.2", Kind::Npm, "npm", false, "1.2", "npm-1.2"},
      {"npm- 1.2.3", Kind::Npm, "npm", false, " 1.2.3", "npm- 1.2.3"},
      {"npm-", Kind::Npm, "npm", false, "", "npm-"},
  };
  for (const Case& c : cases) {
    ClientVersion cv = ClientVersion::parse(c.text);
    EXPECT_EQ(cv.client.kind(), c.kind) << c.text;
    EXPECT_EQ(cv.client.to_string(), c.client) << c.text;
    EXPECT_EQ(cv.version.is_semver(), c.semver) << c.text;
    EXPECT_EQ(cv.version.to_string(), c.version) << c.text;
    EXPECT_EQ(cv.to_string(), c.shown) << c.text;
  }
}

TEST(ClientVersion, ParseWithoutDashFailsWithInvalidVersion) {
  for (std::string_view text : {"npm", "", "1.2.3"}) {
    try {
      ClientVersion::parse(text);
      FAIL() << "parsed " << text;
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      ASSERT_NE(md, nullptr);
      EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest));
      EXPECT_EQ(md->short_msg, "InvalidVersion");
      EXPECT_EQ(md->msg.str(), "Failed to parse client version string: '" + std::string(text) +
                                   "'. Expected format is {client_name}-{semver}, e.g. "
                                   "my-esolang-client-0.0.1");
    }
  }
}

TEST(ClientVersion, UnknownAndPathParam) {
  EXPECT_EQ(ClientVersion::unknown().to_string(), "unknown-unknownversion");
  EXPECT_EQ(ClientVersion::unknown().client.kind(), Kind::Unrecognized);
  EXPECT_FALSE(ClientVersion::unknown().version.is_semver());

  EXPECT_EQ(ClientVersion::from_path_param(v("1.0.0"), "/api/1.0.0/sync").client.kind(), Kind::Npm);
  EXPECT_EQ(ClientVersion::from_path_param(v("1.0.0"), "/api/1.0.0/udf").client.kind(), Kind::Npm);
  ClientVersion cli = ClientVersion::from_path_param(v("1.0.0"), "/api/1.0.0/query");
  EXPECT_EQ(cli.client.kind(), Kind::NpmCli);
  EXPECT_EQ(cli.to_string(), "npm-cli-1.0.0");
}

TEST(ClientVersion, CurrentStateAgainstTheBuiltInThresholds) {
  struct Case {
    std::string_view text;
    State state;
  };
  const std::vector<Case> cases = {
      {"npm-0.19.1", State::Unsupported},
      {"npm-0.19.1+build", State::Supported},  // build metadata orders above the bare version
      {"npm-0.19.2", State::Supported},
      {"npm-0.19.2-beta", State::Supported},
      {"npm-0.1.0", State::Unsupported},
      {"npm-cli-0.19.0", State::Unsupported},
      {"actions-0.19.0", State::Unsupported},
      {"npm-garbage", State::Unsupported},
      {"python-0.0.2", State::Unsupported},
      {"python-0.0.1", State::Unsupported},
      {"python-0.1.5", State::UpgradeRequired},
      {"python-0.2.0", State::UpgradeRequired},
      {"python-0.2.1", State::Supported},
      {"rust-0.0.1", State::Unsupported},
      {"rust-0.0.2", State::Supported},
      {"dashboard-0.0.0", State::Supported},
      {"dashboard-garbage", State::Supported},
      {"kotlin-0.0.1", State::Supported},
      {"whatever-0.0.0", State::Supported},
  };
  for (const Case& c : cases) {
    ClientVersionState s = ClientVersion::parse(c.text).current_state();
    EXPECT_EQ(s.kind, c.state) << c.text;
    EXPECT_EQ(s.message.empty(), c.state == State::Supported) << c.text;
  }
}

TEST(ClientVersion, StateMessages) {
  EXPECT_EQ(ClientVersion::parse("npm-0.19.1").current_state().message,
            "The Quorva npm package at version 0.19.1 is no longer supported. Update your Quorva "
            "npm version with `npx quorva update` or `npm update`.");
  EXPECT_EQ(ClientVersion::parse("npm-garbage").current_state().message,
            "The Quorva npm package at version garbage is no longer supported. Update your Quorva "
            "npm version with `npx quorva update` or `npm update`.");
  EXPECT_EQ(ClientVersion::parse("python-quorva-0.1.5").current_state().message,
            "The Quorva python package at 0.1.5 is deprecated and will no longer be supported "
            "soon. When this version is no longer supported, requests to Quorva will fail, so it "
            "is best to upgrade and redeploy your application as soon as possible. Update your "
            "Quorva python version with `pip install --upgrade quorva`.");
  EXPECT_EQ(ClientVersion::parse("rust-0.0.1").current_state().message,
            "The Quorva rust package at version 0.0.1 is no longer supported. Update your Quorva "
            "rust version with `cargo update -p quorva` or by updating `Cargo.toml`.");
}

TEST(ClientVersion, DefaultFormat) {
  struct Case {
    std::string_view text;
    value::ValueFormat format;
  };
  using F = value::ValueFormat;
  const std::vector<Case> cases = {
      {"npm-1.4.0", F::EncodedJson},     {"npm-1.4.1", F::CleanJson},
      {"npm-1.4.1+build", F::CleanJson}, {"npm-1.4.1-rc.1", F::EncodedJson},
      {"npm-cli-1.0.0", F::EncodedJson}, {"actions-1.3.9", F::EncodedJson},
      {"npm-garbage", F::CleanJson},     {"python-0.4.9", F::EncodedJson},
      {"python-0.5.0", F::CleanJson},    {"kotlin-0.0.1", F::CleanJson},
      {"rust-0.0.1", F::CleanJson},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientVersion::parse(c.text).default_format(), c.format) << c.text;
  }
}

TEST(DeprecationThreshold, BuiltInTextAndReader) {
  const DeprecationThreshold& t = DEPRECATION_THRESHOLD();
  EXPECT_EQ(t.npm.upgrade_required, v("0.19.1"));
  EXPECT_EQ(t.npm.unsupported, v("0.19.1"));
  EXPECT_EQ(t.python.upgrade_required, v("0.2.0"));
  EXPECT_EQ(t.python.unsupported, v("0.0.2"));
  EXPECT_EQ(t.rust.upgrade_required, v("0.0.1"));
  EXPECT_EQ(t.rust.unsupported, v("0.0.1"));

  const std::string ok = R"({"npm":{"upgradeRequired":"1.0.0","unsupported":"0.1.0"},)"
                         R"("python":{"upgradeRequired":"1.0.0","unsupported":"0.1.0"},)"
                         R"("rust":{"upgradeRequired":"1.0.0","unsupported":"0.1.0"}})";
  EXPECT_EQ(DeprecationThreshold::from_json_text(ok).rust.unsupported, v("0.1.0"));
  for (std::string_view bad : {
           R"({"npm":{"upgradeRequired":"1.0.0","unsupported":"0.1.0"}})",
           R"({"npm":{"upgradeRequired":"1.0","unsupported":"0.1.0"},"python":{},"rust":{}})",
           R"([])",
       }) {
    EXPECT_THROW(DeprecationThreshold::from_json_text(bad), errors::Error) << bad;
  }
}

TEST(VersionKnobs, DefaultsWithoutEnvironment) {
  EXPECT_EQ(MIN_NPM_VERSION_FOR_FUZZY_SEARCH.get(), v("1.6.1000"));
  EXPECT_EQ(MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS.get(), v("1.28.0"));
}

}  // namespace client_version_test
}  // namespace
}  // namespace quorva::common::version
