#pragma once
// What the key layer derives from an `Identity`: expiry and revalidation of admin identities,
// the metric tag, the audit-log actor, the instance name and client id, and the credential that
// stands for the caller when a call is passed on.
//
// An admin identity (`InstanceAdmin`, `ActingUser`) expires E after it was created, where E is
// the longer of ADMIN_IDENTITY_EXPIRATION_DELAY_SECS and V8_ACTION_USER_TIMEOUT_SECS; it should
// be revalidated once older than R, the shorter of E and ADMIN_IDENTITY_REVALIDATION_DELAY_SECS.
// Both comparisons are strict; an identity created in the future counts as fresh. Other
// identities never expire here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "common/identity/identity.h"
#include "events/audit_log_lines.h"
#include "keybroker/operations.h"
#include "metrics/label.h"
#include "sync_types/client_messages.h"

namespace quorva::keybroker {

using WallTime = std::chrono::system_clock::time_point;

// The error of an expired admin identity. It has no error metadata: callers that do not handle
// it report an internal error.
class AdminIdentityExpired : public errors::ErrorObjectBase<AdminIdentityExpired> {
 public:
  std::string display() const override { return "AdminIdentityExpired"; }
};

// Whether the identity should be revalidated; throws `AdminIdentityExpired`.
bool check_valid(const common::identity::Identity& identity, WallTime now);

// The permitted operations in declaration order (all of them for a full admin); throws
// `AdminIdentityExpired`.
std::vector<DeploymentOp> allowed_ops(const common::identity::AdminIdentity& admin, WallTime now);
// Throws `AdminIdentityExpired`.
bool is_operation_allowed(const common::identity::AdminIdentity& admin, DeploymentOp op,
                          WallTime now);

// "instance_admin", "system", "user", "member_acting_user", "team_acting_user", "unknown".
std::string_view identity_tag_value(const common::identity::Identity& identity);
// The metric label "identity" with that value.
metrics::MetricLabel identity_tag(const common::identity::Identity& identity);

// The admin's client id for `InstanceAdmin` and `ActingUser`; none otherwise.
std::optional<std::string> app_client_id(const common::identity::Identity& identity);
// The instance of an `InstanceAdmin`; none for every other variant.
std::optional<std::string> instance_name(const common::identity::Identity& identity);
// The audit-log actor of an admin identity: a member, or the access token that authenticated it;
// none for a team without a token and for non-admin identities.
std::optional<events::audit_log_lines::QuorvaActorVar> quorva_actor_var(
    const common::identity::Identity& identity);

// The credential that stands for the caller: the admin key (with the acted-as user's
// attributes), the user's token, or none for the system and unknown callers.
sync_types::AuthenticationToken authentication_token_from(
    const common::identity::Identity& identity);

}  // namespace quorva::keybroker
