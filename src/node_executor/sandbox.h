#pragma once
// The confinement of the executor program: the environment it starts with and the bubblewrap
// command line that runs it.
//
// Pushed Node actions, and every npm package they pull in, are code the server does not trust
// with its own secrets. So the child starts with an allow-list environment (never the server's:
// the instance secret, database passwords and cloud keys travel there), and, unless the operator
// opts out with NODE_ACTIONS_UNSANDBOXED, under bubblewrap in new user, PID, IPC, UTS and mount
// namespaces. The network is shared (actions fetch, npm installs). Inside, the file system holds
// only read-only binds of what Node.js needs (/usr and the root links to it, a few files of /etc,
// the Node.js installation), a private /proc and /dev, an empty /tmp and, writable, the process's
// own directory: the program, its socket, its package cache, HOME and TMPDIR. The server's data
// directory, its storage, its /proc entries and everything else are not there.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/knobs/knob.h"
#include "errors/error_metadata.h"

namespace quorva::node_executor {

// Runs the executor program without the sandbox (still with the allow-list environment).
inline constinit common::knobs::Knob<common::knobs::readers::Bool> NODE_ACTIONS_UNSANDBOXED{
    "NODE_ACTIONS_UNSANDBOXED", false};

enum class SandboxMode { Bubblewrap, Unsandboxed };

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The user and group the program runs as inside its user namespace ("nobody"); outside they are
// the server's own, so the files it writes in its directory stay the server's.
inline constexpr int kSandboxId = 65534;

// What this machine offers the sandbox's read-only view. Found once by `probe`; tests build
// their own.
struct HostLayout {
  struct Root {
    std::string path;
    // The link's target when the entry is a symbolic link (Debian's merged /usr: /bin -> usr/bin);
    // none for a directory, which is bound as it is.
    std::optional<std::string> link_target;
  };
  // Entries of / beside /usr that hold programs and libraries, as far as they exist.
  std::vector<Root> roots;
  // The files and directories of /etc that name resolution, TLS trust, time zones and the
  // dynamic loader read, as far as they exist.
  std::vector<std::string> etc;

  static HostLayout probe();
};

struct SandboxSpec {
  // The process's own directory (under /tmp): bound writable at its own path and the working
  // directory, so the socket the server connects to and the paths in stack frames are the same
  // inside and out.
  std::string work_dir;
  // More paths bound read-only at their own paths: the Node.js installation when it lies outside
  // /usr, a CA file named by NODE_EXTRA_CA_CERTS.
  std::vector<std::string> read_only;
  // What runs inside: the absolute path of the program and its arguments.
  std::vector<std::string> command;
};

// The arguments of bwrap (after its own name), ending with "--" and the command.
std::vector<std::string> bubblewrap_args(const SandboxSpec& spec, const HostLayout& host);

// The directories to bind for the Node.js executable at `node` (an absolute path) whose real
// path is `real`: its installation prefix (the parent of its bin directory), and the real one's
// when a link leads elsewhere; none for what /usr or the root links already hold.
std::vector<std::string> node_install_dirs(const std::string& node, const std::string& real);

// The entries of a server environment that pass to the child: PATH, LANG, LANGUAGE, LC_*, TZ
// and NODE_EXTRA_CA_CERTS. Everything else (secrets among it) stays behind.
EnvList passed_environment(const char* const* environ);

// The child's whole environment: the passed entries of this process's environment (read once),
// HOME and TMPDIR in the process's directory, the directory of the Node.js executable first on
// PATH (npm is found beside it), and CALLBACK_INITIAL_BACKOFF_MS when given.
EnvList child_environment(const std::string& work_dir, const std::string& node_bin_dir,
                          std::optional<long long> callback_initial_backoff_ms);
// The same over given passed entries (for tests).
EnvList child_environment(const EnvList& passed, const std::string& work_dir,
                          const std::string& node_bin_dir,
                          std::optional<long long> callback_initial_backoff_ms);

// The bubblewrap program: "bwrap" on the search path, else Debian's /usr/bin/bwrap.
std::optional<std::string> find_bubblewrap();

// The error of a start whose sandbox could not be set up: `cause` is what bubblewrap said (or
// why it could not run). A deterministic failure of the deployment's setup, as a missing Node.js
// is, so callers do not retry it.
inline constexpr std::string_view kSandboxUnavailableTag = "NodeActionsSandboxUnavailable";
errors::ErrorMetadata sandbox_unavailable(std::string_view cause);

}  // namespace quorva::node_executor
