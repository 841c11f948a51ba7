// Admin keys: issue and check, name parts and type prefixes, other instances and secrets, keys of
// the older secret-box form, read-only and system keys.
#include "common/identity/admin_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include "errors/testing.h"
#include "keybroker/broker.h"
#include "keybroker/identity.h"
#include "keybroker/operations.h"
#include "pb/keys.pb.h"
#include "pb/wire.h"

namespace quorva::keybroker {
namespace {
namespace admin_key_test {

namespace id = common::identity;
using std::chrono::system_clock;

Secret secret(char digit) { return Secret::try_from(std::string(64, digit)); }

const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000));

std::string refusal(const KeyBroker& broker, const std::string& key) {
  errors::testing::Caught c =
      errors::testing::catch_error([&] { (void)broker.check_admin_key(key, kNow); });
  EXPECT_FALSE(c.tag.has_value()) << "admin key errors carry no metadata";
  return c.thrown ? c.message : "passed";
}

// An admin key in the older form: version 1, 24-byte nonce, secret box under the secret itself.
std::string legacy_key(const Secret& s, const quorva_keys::AdminKey& proto) {
  EXPECT_GE(sodium_init(), 0);
  const std::string plain = pb::encode(proto);
  std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  out[0] = 1;
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(bytes + 1, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + 1 + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        bytes + 1, s.bytes().data());
  return hex_encode(out);
}

class AdminKeyTest : public ::testing::Test {
 protected:
  KeyBroker alpha_{"alpha", secret('a')};
};

TEST_F(AdminKeyTest, MemberKeyBecomesAdminIdentity) {
  const std::string key = alpha_.issue_admin_key(id::MemberId{0}, kNow - std::chrono::hours(1));
  ASSERT_TRUE(key.starts_with("alpha|"));
  const id::Identity identity = alpha_.check_admin_key(key, kNow);
  const auto* admin = std::get_if<id::Identity::InstanceAdmin>(&identity.variant());
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->admin.instance_name, "alpha");
  EXPECT_EQ(admin->admin.principal,
            id::AdminIdentityPrincipal{id::AdminIdentityPrincipal::Member{id::MemberId{0}}});
  EXPECT_TRUE(admin->admin.allowed_operations.empty());
  EXPECT_EQ(admin->admin.key.as_str(), key);
  EXPECT_EQ(admin->admin.created, kNow);
  EXPECT_FALSE(admin->admin.is_read_only);
  EXPECT_FALSE(admin->admin.token_id.has_value());
  EXPECT_TRUE(alpha_.is_encrypted_admin_key(key));
}

TEST_F(AdminKeyTest, NamePartsAndInstances) {
  const std::string key = alpha_.issue_admin_key(id::MemberId{3}, kNow);
  const std::string sealed(id::split_admin_key(key)->second);
  // A type prefix is dropped; the name is compared exactly.
  EXPECT_EQ(refusal(alpha_, "dev:alpha|" + sealed), "passed");
  EXPECT_EQ(refusal(alpha_, "alphA|" + sealed), "Key is for invalid instance alphA");
  // Without a name part the message must carry the name.
  EXPECT_EQ(refusal(alpha_, sealed), "Invalid admin key format");
  // Everything after the first "|" is the sealed part.
  EXPECT_EQ(refusal(alpha_, "alpha|x|" + sealed), "Couldn't decode the AdminKeyProto");
  // Same secret, another name; another secret.
  EXPECT_EQ(refusal(KeyBroker("beta", secret('a')), key), "Key is for invalid instance alpha");
  EXPECT_EQ(refusal(KeyBroker("alpha", secret('b')), key), "Couldn't decode the AdminKeyProto");
  EXPECT_FALSE(KeyBroker("alpha", secret('b')).is_encrypted_admin_key(key));
  // A user token is no admin key; neither is garbage.
  EXPECT_FALSE(alpha_.is_encrypted_admin_key("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"));
  EXPECT_EQ(refusal(alpha_, ""), "Couldn't decode the AdminKeyProto");
}

TEST_F(AdminKeyTest, MessageChecks) {
  struct Case {
    const char* name;
    quorva_keys::AdminKey proto;
    std::string key_name;
    std::string expected;
  };
  quorva_keys::AdminKey no_issue;
  no_issue.set_member_id(1);
  quorva_keys::AdminKey no_identity;
  no_identity.set_issued_s(5);
  quorva_keys::AdminKey named;
  named.set_instance_name("alpha");
  named.set_issued_s(5);
  named.set_member_id(1);
  quorva_keys::AdminKey named_other = named;
  named_other.set_instance_name("beta");
  const Case cases[] = {
      {"missing issue time", no_issue, "alpha|", "Proto missing issued_s"},
      {"missing identity", no_identity, "alpha|", "Proto missing identity"},
      {"name in message", named, "", "passed"},
      {"name part wins over message", named_other, "alpha|", "passed"},
      {"name from message", named_other, "", "Key is for invalid instance beta"},
  };
  for (const Case& c : cases) {
    const std::string sealed = alpha_.admin_key_encryptor().encrypt_proto(1, c.proto);
    EXPECT_EQ(refusal(alpha_, c.key_name + sealed), c.expected) << c.name;
  }
}

TEST_F(AdminKeyTest, LegacyKeysOpenAndAreCounted) {
  quorva_keys::AdminKey proto;
  proto.set_issued_s(1000);
  proto.set_member_id(9);
  const std::string key = "alpha|" + legacy_key(alpha_.secret(), proto);
  const uint64_t before = KEYBROKER_LEGACY_ADMIN_KEY_TOTAL->value().get();
  EXPECT_TRUE(alpha_.is_encrypted_admin_key(key));
  const id::Identity identity = alpha_.check_admin_key(key, kNow);
  EXPECT_EQ(std::get<id::Identity::InstanceAdmin>(identity.variant()).admin.principal,
            id::AdminIdentityPrincipal{id::AdminIdentityPrincipal::Member{id::MemberId{9}}});
  EXPECT_EQ(KEYBROKER_LEGACY_ADMIN_KEY_TOTAL->value().get(), before + 2);
  // A legacy box under another secret does not open, and is not counted.
  const std::string foreign = "alpha|" + legacy_key(secret('c'), proto);
  EXPECT_EQ(refusal(alpha_, foreign), "Couldn't decode the AdminKeyProto");
  EXPECT_EQ(KEYBROKER_LEGACY_ADMIN_KEY_TOTAL->value().get(), before + 2);
  // A tampered legacy box fails to decrypt.
  std::string tampered = key;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  errors::testing::Caught c =
      errors::testing::catch_error([&] { (void)alpha_.check_admin_key(tampered, kNow); });
  EXPECT_NE(c.chain.find("Failed to decrypt ciphertext"), std::string::npos) << c.chain;
}

TEST_F(AdminKeyTest, ReadOnlyAndSystemKeys) {
  const id::Identity read_only =
      alpha_.check_admin_key(alpha_.issue_key(id::MemberId{4}, true, kNow), kNow);
  EXPECT_TRUE(std::get<id::Identity::InstanceAdmin>(read_only.variant()).admin.is_read_only);
  EXPECT_NO_THROW(require_operation(read_only, DeploymentOp::ViewData, kNow));
  errors::testing::Caught c = errors::testing::catch_error(
      [&] { require_operation(read_only, DeploymentOp::Deploy, kNow); });
  EXPECT_EQ(c.tag, "OperationNotPermitted");
  EXPECT_EQ(c.message, "You do not have permission to perform this operation (deployment:deploy).");
  EXPECT_EQ(allowed_ops(std::get<id::Identity::InstanceAdmin>(read_only.variant()).admin, kNow),
            std::vector<DeploymentOp>(read_only_deployment_ops().begin(),
                                      read_only_deployment_ops().end()));
  for (bool ro : {false, true}) {
    const id::Identity system =
        alpha_.check_admin_key(alpha_.issue_key(std::nullopt, ro, kNow), kNow);
    EXPECT_TRUE(std::holds_alternative<id::Identity::System>(system.variant())) << ro;
  }
}

}  // namespace admin_key_test
}  // namespace
}  // namespace quorva::keybroker
