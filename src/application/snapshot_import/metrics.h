#pragma once
// The metrics of snapshot imports.
#include <chrono>
#include <string_view>

#include "base/error/error.h"
#include "metrics/timer.h"

namespace quorva::application::snapshot_import {

// "snapshot_import_age_seconds": one observation per age check.
void log_snapshot_import_age(std::chrono::nanoseconds age);
// "snapshot_import_failed_total" +1, labelled by the failure's status label.
void log_snapshot_import_failed(const errors::Error& e);
// A timer of "snapshot_import_timer_seconds": `finish()` records status "success"; dropped
// unfinished it records "error".
metrics::StatusTimer snapshot_import_timer();

}  // namespace quorva::application::snapshot_import
