#pragma once
// The request scope harness of the tests (see isolate/testing/request_scope_harness.h).
#include <gtest/gtest.h>

#include "isolate/testing/request_scope_harness.h"
#include "isolate/tests/pool_util.h"
