#include "common/types/ensure_utc.h"

#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/components/text_forms.h"

namespace quorva::common::types {

namespace {

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    components::DecodedChar c = components::decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace

std::optional<size_t> process_thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

void ensure_utc() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view text(tz);
    if (text == "UTC") return;
    if (is_valid_utf8(text)) {
      throw errors::Error("TZ is set, but Quorva requires UTC. Unset TZ to continue.");
    }
  }
  if (std::optional<size_t> threads = process_thread_count(); threads && *threads > 1) {
    throw errors::Error("TZ can only be set before other threads start (found " +
                        std::to_string(*threads) + " threads)");
  }
  if (setenv("TZ", "UTC", 1) != 0) QUORVA_PANIC("failed to set TZ to UTC in the environment");
  tzset();
}

}  // namespace quorva::common::types
