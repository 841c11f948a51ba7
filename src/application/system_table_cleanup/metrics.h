#pragma once
// Metrics of the system table cleanup.
#include <cstdint>
#include <string_view>

#include "metrics/timer.h"

namespace quorva::application::system_table_cleanup::metrics {

void log_tablet_hard_deleted();
quorva::metrics::Timer system_table_cleanup_timer();
void log_exports_s3_cleanup();
void log_system_table_cleanup_rows(std::string_view table, uint64_t rows);
void log_system_table_cursor_lag(std::string_view table, double seconds);

}  // namespace quorva::application::system_table_cleanup::metrics
