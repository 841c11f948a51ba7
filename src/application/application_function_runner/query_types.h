#pragma once
// What a query run at a timestamp gives back: its result, its log lines, the token of what it
// read (to subscribe to) and the journal to send with the next page.
#include "common/query/cursor.h"
#include "database/token.h"
#include "events/log_lines.h"
#include "udf/action_callbacks.h"

namespace quorva::application::application_function_runner {

struct QueryRunReturn {
  // The returned value as packed JSON text, or the error the query threw.
  udf::FunctionResult result;
  events::log_lines::LogLines log_lines;
  database::Token token;
  common::query::QueryJournal journal;
  // The result came from the query cache or from a concurrent request's run.
  bool was_cached = false;
};

}  // namespace quorva::application::application_function_runner
