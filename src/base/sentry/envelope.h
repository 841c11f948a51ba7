#pragma once
// The envelope of one event whose JSON is already written.
#include <optional>
#include <string_view>

#include "base/sentry/dsn.h"
#include "base/sentry/transport.h"

namespace quorva::sentry {

// The envelope header (the event id and, with a DSN, the DSN without its secret key), one item
// header and the event JSON, each ended by a line feed.
Envelope event_envelope(const Uuid& event_id, std::string_view payload,
                        const std::optional<Dsn>& dsn);

}  // namespace quorva::sentry
