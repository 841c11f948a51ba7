// Store-file authorizations, action callback tokens and export download tokens: issue, check,
// expiry on the runtime's clock, instances and secrets, and damaged tokens.
#include "keybroker/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "pb/keys.pb.h"
#include "runtime/testing.h"

namespace quorva::keybroker {
namespace {
namespace tokens_test {

using namespace std::chrono_literals;
namespace cc = common::components;

Secret secret(char digit) { return Secret::try_from(std::string(64, digit)); }

struct Refusal {
  std::string tag;  // empty without error metadata
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.tag << ": " << r.message;
}

template <typename F>
Refusal refusal(F&& f) {
  errors::testing::Caught c = errors::testing::catch_error(std::forward<F>(f));
  if (!c.thrown) return {"", "passed"};
  return {c.tag.value_or(""), c.message};
}

class TokensTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(1);
  KeyBroker app_{"app", secret('a')};
  const cc::ComponentId child_ = cc::ComponentId::child(10001, {1, 2, 3});
};

TEST_F(TokensTest, StoreFileAuthorizations) {
  const runtime::UnixTimestamp now = rt_->unix_timestamp();
  for (const cc::ComponentId& component : {cc::ComponentId::root(), child_}) {
    StoreFileAuthorization a =
        issue_store_file_authorization(app_.function_runner_keybroker(), *rt_, now, component);
    EXPECT_EQ(a.display(), a.token);
    EXPECT_EQ(check_store_file_authorization(app_, *rt_, a.token, 3600s), component);
  }
  // The issue time may lie at most 15 seconds back.
  rt_->advance(15s);
  (void)issue_store_file_authorization(app_.function_runner_keybroker(), *rt_, now, child_);
  rt_->advance(1s);
  EXPECT_EQ(refusal([&] {
              issue_store_file_authorization(app_.function_runner_keybroker(), *rt_, now, child_);
            }).message,
            "Could not issue authorization. Issued TS too far in past.");

  const runtime::UnixTimestamp issued = rt_->unix_timestamp();
  std::string token =
      issue_store_file_authorization(app_.function_runner_keybroker(), *rt_, issued, child_).token;
  rt_->advance(3599s);
  EXPECT_EQ(check_store_file_authorization(app_, *rt_, token, 3600s), child_);
  rt_->advance(1s);
  uint64_t expired_before = KEYBROKER_STORE_FILE_EXPIRED_TOTAL->value().get();
  EXPECT_EQ(refusal([&] { check_store_file_authorization(app_, *rt_, token, 3600s); }),
            (Refusal{"StorageTokenExpired", "Store File Authorization expired"}));
  EXPECT_EQ(KEYBROKER_STORE_FILE_EXPIRED_TOTAL->value().get(), expired_before + 1);

  // Another instance with the same secret, another secret, a damaged token.
  KeyBroker beta("beta", secret('a'));
  KeyBroker other("app", secret('b'));
  std::string fresh = issue_store_file_authorization(app_.function_runner_keybroker(), *rt_,
                                                     rt_->unix_timestamp(), cc::ComponentId::root())
                          .token;
  EXPECT_EQ(refusal([&] { check_store_file_authorization(beta, *rt_, fresh, 3600s); }),
            (Refusal{"InvalidStorageToken", "Storage token is for invalid instance app"}));
  for (const std::string& bad : {std::string(), fresh.substr(0, fresh.size() - 2), fresh + "zz"}) {
    EXPECT_EQ(refusal([&] { check_store_file_authorization(app_, *rt_, bad, 3600s); }),
              (Refusal{"StorageTokenInvalid", "Couldn't decode the StoreFileAuthorization token"}))
        << bad;
  }
  EXPECT_EQ(refusal([&] { check_store_file_authorization(other, *rt_, fresh, 3600s); }).tag,
            "StorageTokenInvalid");
}

TEST_F(TokensTest, SealedStoreFileTokensWithBadContents) {
  auto seal = [&](const quorva_keys::StorageToken& proto) {
    return app_.store_file_encryptor().encrypt_proto(kStoreFileVersion, proto);
  };
  quorva_keys::StorageToken proto;
  proto.set_instance_name("app");
  proto.set_issued_s(rt_->unix_timestamp().seconds());
  proto.mutable_store_file();
  proto.set_component_id("not an id");
  EXPECT_EQ(refusal([&] { check_store_file_authorization(app_, *rt_, seal(proto), 3600s); }),
            (Refusal{"InvalidStorageToken", "Invalid component ID"}));
  proto.clear_component_id();
  proto.clear_authorization_type();
  EXPECT_EQ(refusal([&] { check_store_file_authorization(app_, *rt_, seal(proto), 3600s); }),
            (Refusal{"InvalidStorageToken", "Storage token is for invalid instance app"}));
  proto.mutable_store_file();
  proto.set_issued_s(0);
  EXPECT_EQ(refusal([&] { check_store_file_authorization(app_, *rt_, seal(proto), 3600s); }),
            (Refusal{"", "Proto missing issued_s"}));
}

TEST_F(TokensTest, ActionCallbackTokens) {
  const uint64_t issued = rt_->unix_timestamp().seconds();
  std::string token = issue_action_token(app_, *rt_, child_);
  rt_->advance(3599s);
  auto [at, component] = check_action_token(app_, *rt_, token, 3600s);
  EXPECT_EQ(at, runtime::UnixTimestamp::from_secs(issued));
  EXPECT_EQ(component, child_);
  rt_->advance(1s);
  uint64_t before = KEYBROKER_ACTIONS_TOKEN_EXPIRED_TOTAL->value().get();
  EXPECT_EQ(refusal([&] { check_action_token(app_, *rt_, token, 3600s); }),
            (Refusal{"", "Action callback token expired"}));
  EXPECT_EQ(KEYBROKER_ACTIONS_TOKEN_EXPIRED_TOTAL->value().get(), before + 1);
  EXPECT_EQ(refusal([&] { check_action_token(app_, *rt_, token.substr(0, 20), 3600s); }).message,
            "Couldn't decode ActionCallbackTokenProto");
  // A store-file token is no action token: other key, other version.
  std::string upload = issue_store_file_authorization(app_.function_runner_keybroker(), *rt_,
                                                      rt_->unix_timestamp(), child_)
                           .token;
  EXPECT_EQ(refusal([&] { check_action_token(app_, *rt_, upload, 3600s); }).message,
            "Couldn't decode ActionCallbackTokenProto");
  std::string root_token = issue_action_token(app_, *rt_, cc::ComponentId::root());
  EXPECT_EQ(check_action_token(app_, *rt_, root_token, 3600s).second, cc::ComponentId::root());
}

TEST_F(TokensTest, ExportDownloadTokens) {
  std::string token = issue_export_download_token(app_, *rt_, "snapA", 7, std::nullopt);
  EXPECT_EQ(check_export_download_token(app_, *rt_, token, "snapA", 300s),
            (std::pair<std::optional<uint64_t>, std::optional<uint64_t>>(7, std::nullopt)));
  EXPECT_EQ(refusal([&] { check_export_download_token(app_, *rt_, token, "snapB", 300s); }),
            (Refusal{"InvalidExportDownloadToken", "Invalid export download token"}));
  EXPECT_EQ(refusal([&] { check_export_download_token(app_, *rt_, "00", "snapA", 300s); }).tag,
            "InvalidExportDownloadToken");
  rt_->advance(300s);
  EXPECT_EQ(refusal([&] { check_export_download_token(app_, *rt_, token, "snapA", 300s); }),
            (Refusal{"ExportDownloadTokenExpired",
                     "This download link has expired. Please retry the download."}));
}

TEST_F(TokensTest, GarbageIsRefusedCleanly) {
  std::vector<std::string> garbage = {
      "", "0", "zz", "0x", "01", std::string(1 << 16, 'f'), "function://abc", "\x01\xff"};
  // Well-formed hexadecimal of every short length, with each version byte in front.
  for (int version : {1, 2, 7}) {
    for (size_t len = 0; len < 40; ++len) {
      std::string hex = fmt::format("{:02x}", version);
      for (size_t i = 0; i < len; ++i) hex += fmt::format("{:02x}", (i * 37 + len) & 0xff);
      garbage.push_back(hex);
    }
  }
  for (const std::string& g : garbage) {
    EXPECT_THROW(check_store_file_authorization(app_, *rt_, g, 3600s), errors::Error) << g;
    EXPECT_THROW(check_action_token(app_, *rt_, g, 3600s), errors::Error) << g;
    EXPECT_THROW(check_export_download_token(app_, *rt_, g, "snapA", 300s), errors::Error) << g;
  }
}

}  // namespace tokens_test
}  // namespace
}  // namespace quorva::keybroker
