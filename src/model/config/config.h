#pragma once
// Function configuration: the `_udf_config` table (see udf_config.h).
#include "model/config/udf_config.h"
