#pragma once
// What a client mutation gives back once it committed (or was found already committed).
#include "events/log_lines.h"
#include "sync_types/timestamp.h"
#include "value/json_packed_value.h"
#include "value/value.h"

namespace quorva::application::application_function_runner {

struct MutationRunReturn {
  // The returned value, its commit-timestamp placeholders resolved.
  value::JsonPackedValue<value::QuorvaValue> value;
  events::log_lines::LogLines log_lines;
  sync_types::Timestamp ts;
};

}  // namespace quorva::application::application_function_runner
