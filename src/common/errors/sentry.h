#pragma once
// The server's side of the error tracker: events built from error values, the environment tags of
// the process-wide scope, and the process-wide binding of the client made at start.
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/sentry/client.h"
#include "base/sentry/protocol.h"

namespace quorva::errors {

// An event at level error with one exception entry per error of the cause chain: the layers from
// the root to the outermost, preceded by the causes that the root reports about itself (protocol
// order, root cause first). Each entry's type is the layer's type name ("Error" for a plain
// message, "ErrorMetadata" for metadata) and its value the layer's display text; a `JsError`
// layer with frames also carries them as its stack trace.
sentry::Event event_from_error(const Error& e);

// Sets the tags taken from the environment on `scope`, each only when its variable is set and
// valid Unicode: NOMAD_ALLOC_ID -> nomad_alloc_id, NOMAD_JOB_NAME -> nomad_job_name,
// NOMAD_GROUP_NAME -> nomad_group_name, NOMAD_TASK_NAME -> nomad_task_name, NOMAD_DC -> nomad_dc,
// USER -> shell_user.
void set_sentry_tags(sentry::Scope& scope);

// Sets up the error tracker for the process: a client whose destination is the DSN in the
// environment variable SENTRY_DSN (absent, empty or invalid: a client without a destination,
// which sends nothing; an invalid one is logged), bound as the main hub, with the environment tags
// set on its scope. Failures to record metrics are then reported through it too. Returns the hub.
std::shared_ptr<sentry::Hub> init_sentry(sentry::ClientOptions options = {});

}  // namespace quorva::errors
