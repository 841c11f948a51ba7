#include "model/deployment_audit_log/push_diffs.h"
