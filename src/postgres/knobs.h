#pragma once
// Knobs read only by the Postgres driver.
#include <cstdint>

#include "common/knobs/knob.h"

namespace quorva::postgres {

namespace kr = ::quorva::common::knobs::readers;

// Time-out of one Postgres operation (getting a connection, one statement, one row), whole
// seconds.
inline constinit ::quorva::common::knobs::Knob<kr::Seconds> POSTGRES_TIMEOUT{
    "POSTGRES_TIMEOUT_SECONDS", 30};
// Lookup statements kept in flight at once on one connection.
inline constinit ::quorva::common::knobs::Knob<kr::Size> PIPELINE_QUERIES{"PIPELINE_QUERIES", 16};

}  // namespace quorva::postgres
