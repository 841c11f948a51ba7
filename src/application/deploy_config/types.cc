#include "application/deploy_config/types.h"
