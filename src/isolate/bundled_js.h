#pragma once
// The Node executor program compiled into the server: the bundle of js/node-executor
// ("local.cjs") with its source map. The server writes both out before it starts the program
// under Node.js. The table is generated at build time; its texts are static.
#include <optional>
#include <string_view>

#include "isolate/system_modules.h"

namespace quorva::isolate::bundled_js {

// The file of that name ("local.cjs") with its source map, or none for an unknown name.
std::optional<SystemModule> node_executor_file(std::string_view name);

}  // namespace quorva::isolate::bundled_js
