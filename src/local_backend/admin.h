#pragma once
// The admin-key check of the endpoints whose JSON body carries the key (the push and schema
// endpoints, standalone function runs) instead of an `Authorization` header.
#include <string>

#include "authentication/application_auth.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"

namespace quorva::local_backend {

// The identity of `admin_key` as `auth` checks it: in this server an instance admin or the
// system. A refusal coded Forbidden is wrapped with Forbidden "BadDeployKey" naming
// `deployment_name`; every other refusal (an unrecognised key: 401 "BadAdminKey") passes
// unchanged.
runtime::Future<common::identity::Identity> must_be_admin_from_key(
    const authentication::ApplicationAuth& auth, std::string deployment_name,
    std::string admin_key);

struct LocalAppState;

// `must_be_admin_from_key` with the state's key checker and instance name, then the `Deploy`
// operation required of the identity at the runtime's wall-clock time ("OperationNotPermitted";
// an expired admin key fails too): the check in front of every push and schema endpoint.
runtime::Future<common::identity::Identity> must_be_deployer_from_key(const LocalAppState& state,
                                                                      std::string admin_key);

}  // namespace quorva::local_backend
