#pragma once
// The JavaScript modules compiled into the server, addressed by their path below "_system/"
// ("setup.js", the script runtime). The table is generated at build time from the bundles of the
// JavaScript workspace (js/); its texts are static and never copied by a lookup.
#include <optional>
#include <string_view>

#include "base/sourcemap/sourcemap.h"

namespace quorva::isolate {

struct SystemModule {
  std::string_view source;
  // Only the runtime module carries one.
  std::optional<std::string_view> source_map;
};

// The module at `path` (exact key, e.g. "setup.js"; without the "_system/" prefix), or none.
std::optional<SystemModule> system_udf_file(std::string_view path);

// The parsed source map of the system module at `path`, or null when it has none (or it does not
// parse). Parsed once per process on first use, then shared read-only by every thread: the
// runtime's map is large, and a stack with a frame of the runtime maps through it.
const sourcemap::SourceMap* system_source_map(std::string_view path);

}  // namespace quorva::isolate
