#pragma once
// Module texts converted for V8 once per loaded source, not once per run.
//
// A run's modules come from the function runner's module source cache, which hands every run the
// same `FullModuleSource` object for as long as it keeps the module. Decoding its UTF-8 text into
// the layout V8 reads and copying its source map is the same work each time, so the converted
// form is kept beside the loaded source, keyed by that object's identity. An entry is valid only
// while the object it was made from is alive (held weakly), so a source the module cache evicts
// is never answered from here again, even if a new object later takes its address.
#include <memory>

#include "isolate/module_map.h"
#include "model/config/module_loader.h"

namespace quorva::isolate {

// The converted form of `source` (made on first use, then shared). Safe for concurrent use.
V8ModuleSourcePtr converted_module_source(const model::config::FullModuleSourcePtr& source);

}  // namespace quorva::isolate
