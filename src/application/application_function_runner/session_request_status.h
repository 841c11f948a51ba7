#pragma once
// At-most-once client mutations. A client names each mutation request by its session and a
// request number; before every attempt the record of that request is looked up in
// `_session_requests`, and an attempt whose mutation returned a value stages the record in its
// own transaction, so that the record and the mutation's writes commit together or not at all.
//
// The lookup reads the request's index range inside the attempt's transaction: of two attempts
// running one request at once, the second to commit conflicts with the first one's record, and
// its retry answers from that record.
#include <optional>

#include "application/application_function_runner/mutation_types.h"
#include "common/identity/inert_identity.h"
#include "common/runtime/runtime.h"
#include "model/session_requests/types.h"
#include "udf/udf_outcome.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::application::application_function_runner {

using model::session_requests::types::SessionRequestIdentifier;

// None when there is no identifier (no read is made) or no record of it; otherwise the stored
// result with its placeholders resolved to the record's commit timestamp, the stored log lines
// and that timestamp. `caller` is the identity of the attempt: a record stored for another
// identity is refused (BadRequest "SessionRequestIdentityMismatch"), as are two records of one
// request and a record this same transaction wrote.
runtime::Future<std::optional<MutationRunReturn>> check_mutation_status(
    database::Transaction& tx, const std::optional<SessionRequestIdentifier>& id,
    const common::identity::InertIdentity& caller);

// Stages the record of `id` with the outcome's returned value (placeholders kept), log lines
// and identity. The outcome must hold a value.
runtime::Future<void> write_mutation_status(database::Transaction& tx,
                                            const SessionRequestIdentifier& id,
                                            const udf::ValidatedUdfOutcome& outcome);

}  // namespace quorva::application::application_function_runner
