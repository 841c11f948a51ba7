#include "node_executor/sandbox.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "node_executor/child_process.h"

extern char** environ;

namespace quorva::node_executor {

namespace {

namespace fs = std::filesystem;

// Beside /usr, the entries of / that programs and libraries are found through.
constexpr std::string_view kRootCandidates[] = {"/bin",   "/sbin",  "/lib",
                                                "/lib32", "/lib64", "/libx32"};
// What Node.js, npm and the C library read of /etc: name resolution, TLS trust, the time zone,
// the dynamic loader's cache, Debian's alternatives links. Not passwd, shadow or anything of the
// machine's own services.
constexpr std::string_view kEtcCandidates[] = {
    "/etc/ssl",         "/etc/ca-certificates", "/etc/pki",          "/etc/resolv.conf",
    "/etc/hosts",       "/etc/host.conf",       "/etc/gai.conf",     "/etc/nsswitch.conf",
    "/etc/services",    "/etc/protocols",       "/etc/localtime",    "/etc/timezone",
    "/etc/ld.so.cache", "/etc/ld.so.conf",      "/etc/ld.so.conf.d", "/etc/alternatives"};

// Whether `path` lies inside what the sandbox already shows read-only: /usr, and the root
// entries that are links into it.
bool covered(const std::string& path) {
  for (std::string_view root : {"/usr", "/bin", "/sbin", "/lib", "/lib64"}) {
    if (path == root || path.starts_with(std::string(root) + "/")) return true;
  }
  return false;
}

std::string parent(const std::string& path) {
  return fs::path(path).parent_path().lexically_normal().string();
}

// The installation prefix of an executable at `path`: the parent of its bin directory, or the
// directory itself when it is not one called bin. Never "/" itself.
std::optional<std::string> prefix_of(const std::string& path) {
  std::string dir = parent(path);
  if (fs::path(dir).filename() == "bin") dir = parent(dir);
  if (dir.empty() || dir == "/" || covered(dir)) return std::nullopt;
  return dir;
}

}  // namespace

HostLayout HostLayout::probe() {
  HostLayout host;
  for (std::string_view candidate : kRootCandidates) {
    const std::string path(candidate);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(path, ec);
      if (!ec) host.roots.push_back({path, target.string()});
    } else if (fs::is_directory(status)) {
      host.roots.push_back({path, std::nullopt});
    }
  }
  for (std::string_view candidate : kEtcCandidates) {
    std::error_code ec;
    // Followed: a link (resolv.conf into /run, say) is bound as what it leads to.
    if (fs::exists(std::string(candidate), ec)) host.etc.emplace_back(candidate);
  }
  return host;
}

std::vector<std::string> bubblewrap_args(const SandboxSpec& spec, const HostLayout& host) {
  std::vector<std::string> args = {
      // A new mount namespace comes with every bubblewrap sandbox.
      "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
      "--share-net", "--uid", std::to_string(kSandboxId), "--gid", std::to_string(kSandboxId),
      "--cap-drop", "ALL",
      // Killed with bubblewrap (which the server's death kills), and no controlling terminal
      // to push input into.
      "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr"};
  for (const HostLayout::Root& root : host.roots) {
    if (root.link_target) {
      args.insert(args.end(), {"--symlink", *root.link_target, root.path});
    } else {
      args.insert(args.end(), {"--ro-bind", root.path, root.path});
    }
  }
  for (const std::string& path : host.etc) args.insert(args.end(), {"--ro-bind", path, path});
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  // After /tmp's own file system, so that nothing bound below /tmp is hidden by it.
  for (const std::string& path : spec.read_only) args.insert(args.end(), {"--ro-bind", path, path});
  args.insert(args.end(), {"--bind", spec.work_dir, spec.work_dir, "--chdir", spec.work_dir, "--"});
  args.insert(args.end(), spec.command.begin(), spec.command.end());
  return args;
}

std::vector<std::string> node_install_dirs(const std::string& node, const std::string& real) {
  std::vector<std::string> dirs;
  if (auto dir = prefix_of(node)) dirs.push_back(*dir);
  if (auto dir = prefix_of(real)) {
    bool inside = false;
    for (const std::string& d : dirs) inside = inside || *dir == d || dir->starts_with(d + "/");
    if (!inside) dirs.push_back(*dir);
  }
  return dirs;
}

EnvList passed_environment(const char* const* env) {
  EnvList passed;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    const bool allowed = name == "PATH" || name == "LANG" || name == "LANGUAGE" || name == "TZ" ||
                         name == "NODE_EXTRA_CA_CERTS" || name.starts_with("LC_");
    if (allowed) passed.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return passed;
}

EnvList child_environment(const EnvList& passed, const std::string& work_dir,
                          const std::string& node_bin_dir,
                          std::optional<long long> callback_initial_backoff_ms) {
  EnvList env;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& [name, value] : passed) {
    if (name == "PATH") {
      if (!value.empty()) path = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  if (!node_bin_dir.empty()) path = node_bin_dir + ":" + path;
  env.emplace_back("PATH", std::move(path));
  env.emplace_back("HOME", work_dir + "/home");
  env.emplace_back("TMPDIR", work_dir);
  if (callback_initial_backoff_ms) {
    env.emplace_back("CALLBACK_INITIAL_BACKOFF_MS", std::to_string(*callback_initial_backoff_ms));
  }
  return env;
}

EnvList child_environment(const std::string& work_dir, const std::string& node_bin_dir,
                          std::optional<long long> callback_initial_backoff_ms) {
  // The server's environment does not change while it runs: read it once.
  static const EnvList passed = passed_environment(environ);
  return child_environment(passed, work_dir, node_bin_dir, callback_initial_backoff_ms);
}

std::optional<std::string> find_bubblewrap() {
  if (auto found = resolve_program("bwrap")) return found;
  if (::access("/usr/bin/bwrap", X_OK) == 0) return "/usr/bin/bwrap";
  return std::nullopt;
}

errors::ErrorMetadata sandbox_unavailable(std::string_view cause) {
  return errors::ErrorMetadata::bad_request(
      std::string(kSandboxUnavailableTag),
      fmt::format("Node actions run in a bubblewrap sandbox, which could not be set up on this "
                  "machine: {}. Install bubblewrap and allow it to create user namespaces, or set "
                  "NODE_ACTIONS_UNSANDBOXED=true to run Node actions without the sandbox (their "
                  "code can then read every file the server's user can).",
                  cause));
}

}  // namespace quorva::node_executor
