#pragma once
// Temporary folders named after the process that made them: `<parent>/<prefix><pid>-XXXXXX`. A
// process that is killed never removes its own; the next one to make a folder of the same prefix
// removes every one whose process is gone (never one of a live process: servers of other data
// directories may share the temp folder).
#include <string>
#include <string_view>

namespace quorva::base::temp_dir {

// Makes a new folder `<parent>/<prefix><pid>-XXXXXX` (mode 0700) and gives its path. Throws an
// `Error` when it cannot be made.
std::string make_owned(const std::string& parent, std::string_view prefix);

// Removes each folder `<parent>/<prefix><pid>-*` whose process no longer exists; the number
// removed. Other entries, and failures to remove, are left alone.
size_t remove_stale(const std::string& parent, std::string_view prefix);

}  // namespace quorva::base::temp_dir
