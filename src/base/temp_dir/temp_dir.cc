#include "base/temp_dir/temp_dir.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/error/error.h"

namespace quorva::base::temp_dir {

namespace fs = std::filesystem;

std::string make_owned(const std::string& parent, std::string_view prefix) {
  std::string path = fmt::format("{}/{}{}-XXXXXX", parent, prefix, ::getpid());
  if (::mkdtemp(path.data()) == nullptr) {
    throw errors::Error(fmt::format("Failed to create a temporary directory: {}", std::strerror(errno)));
  }
  return path;
}

size_t remove_stale(const std::string& parent, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    // Alive, or someone else's (EPERM): kept.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (!rm_ec) ++removed;
  }
  return removed;
}

}  // namespace quorva::base::temp_dir
