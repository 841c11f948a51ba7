// Deployment operations: names, actions and the permission check for each kind of identity.
#include "keybroker/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "errors/error_metadata.h"

namespace quorva::keybroker {
namespace {
namespace operations_test {

using common::identity::AdminIdentity;
using common::identity::AdminIdentityPrincipal;
using common::identity::Identity;

const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

AdminIdentity admin(std::set<std::string> ops) {
  AdminIdentity a{"app", AdminIdentityPrincipal{AdminIdentityPrincipal::Member{{7}}},
                  std::move(ops)};
  a.created = kNow;
  return a;
}

// The refusal of `require_operation`, or none.
std::optional<errors::ErrorMetadata> refusal(const Identity& identity, DeploymentOp op) {
  try {
    require_operation(identity, op, kNow);
    return std::nullopt;
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    if (md == nullptr) return errors::ErrorMetadata::bad_request("NoMetadata", e.display());
    return *md;
  }
}

TEST(OperationsTest, NamesRoundTripAndMapToActions) {
  std::set<std::string> names;
  for (DeploymentOp op : all_deployment_ops()) {
    names.insert(std::string(to_string(op)));
    EXPECT_EQ(deployment_op_from_str(to_string(op)), op);
    EXPECT_TRUE(deployment_op_action(op).starts_with("deployment:")) << to_string(op);
  }
  EXPECT_EQ(names.size(), kDeploymentOpCount);
  EXPECT_EQ(deployment_op_action(DeploymentOp::WriteEnvironmentVariables), "deployment:env:write");
  EXPECT_EQ(deployment_op_action(DeploymentOp::ActAsUser), "deployment:functions:actAsUser");
  EXPECT_EQ(to_string(DeploymentOp::ViewUsage), "ViewUsage");
  EXPECT_FALSE(deployment_op_from_str("viewdata").has_value());
  EXPECT_FALSE(deployment_op_from_str("").has_value());
}

TEST(OperationsTest, RequireOperationByIdentity) {
  const Identity full = Identity::InstanceAdmin{admin({})};
  std::set<std::string> read_only_names;
  for (DeploymentOp op : read_only_deployment_ops())
    read_only_names.insert(std::string(to_string(op)));
  const Identity read_only = Identity::InstanceAdmin{admin(read_only_names)};
  const Identity acting = Identity::ActingUser{admin({"ViewData"}), {}};
  for (DeploymentOp op : all_deployment_ops()) {
    EXPECT_FALSE(refusal(full, op).has_value()) << to_string(op);
    EXPECT_FALSE(refusal(Identity::system(), op).has_value()) << to_string(op);
    EXPECT_EQ(refusal(read_only, op).has_value(),
              !read_only_names.contains(std::string(to_string(op))))
        << to_string(op);
  }
  auto denied = refusal(read_only, DeploymentOp::WriteData);
  ASSERT_TRUE(denied.has_value());
  EXPECT_TRUE(denied->code.is(errors::ErrorCode::Kind::Forbidden));
  EXPECT_EQ(denied->short_msg.str(), "OperationNotPermitted");
  EXPECT_EQ(denied->msg.str(),
            "You do not have permission to perform this operation (deployment:data:write).");
  EXPECT_FALSE(refusal(acting, DeploymentOp::ViewData).has_value());
  EXPECT_TRUE(refusal(acting, DeploymentOp::ActAsUser).has_value());

  for (const Identity& caller : {Identity(Identity::User{}), Identity::unknown()}) {
    auto bad = refusal(caller, DeploymentOp::ViewData);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->short_msg.str(), "BadDeployKey");
    EXPECT_EQ(bad->msg.str(),
              "The provided deploy key was invalid for this deployment. Double check that the "
              "environment this key was generated for matches the desired deployment.");
  }
  EXPECT_EQ(bad_admin_key_error("app").msg.str(),
            "The provided deploy key was invalid for deployment 'app'. Double check that the "
            "environment this key was generated for matches the desired deployment.");
}

}  // namespace operations_test
}  // namespace
}  // namespace quorva::keybroker
