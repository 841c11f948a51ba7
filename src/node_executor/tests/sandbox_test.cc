// The sandbox's command line and the child's environment: what is bound and how, what passes of
// the server's environment and what does not.
#include "node_executor/sandbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quorva::node_executor {
namespace {
namespace sandbox_test {

using Mount = std::tuple<std::string, std::string, std::string>;

// The mount operations of a bwrap command line, in order: (option, source, destination), the
// source empty for the one-path operations.
std::vector<Mount> mounts_of(const std::vector<std::string>& args) {
  static const std::set<std::string> two = {"--ro-bind",     "--bind",     "--symlink",
                                            "--ro-bind-try", "--bind-try", "--dev-bind"};
  static const std::set<std::string> one = {"--proc", "--dev", "--tmpfs"};
  std::vector<Mount> out;
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (two.contains(args[i])) {
      out.emplace_back(args[i], args.at(i + 1), args.at(i + 2));
      i += 2;
    } else if (one.contains(args[i])) {
      out.emplace_back(args[i], "", args.at(i + 1));
      i += 1;
    }
  }
  return out;
}

TEST(SandboxArgs, BindsOnlyWhatNodeNeedsAndItsOwnDirectoryWritable) {
  const HostLayout host{{{"/bin", "usr/bin"}, {"/lib", "usr/lib"}, {"/lib64", std::nullopt}},
                        {"/etc/ssl", "/etc/resolv.conf", "/etc/localtime"}};
  SandboxSpec spec;
  spec.work_dir = "/tmp/qnx-abc/work";
  spec.read_only = {"/home/app/.nvm/versions/node/v22.22.2", "/tmp/qnx-abc/staged"};
  spec.command = {"/home/app/.nvm/versions/node/v22.22.2/bin/node", "/tmp/qnx-abc/work/local.cjs"};
  const std::vector<std::string> args = bubblewrap_args(spec, host);

  const std::vector<Mount> expected = {
      {"--ro-bind", "/usr", "/usr"},
      {"--symlink", "usr/bin", "/bin"},
      {"--symlink", "usr/lib", "/lib"},
      {"--ro-bind", "/lib64", "/lib64"},
      {"--ro-bind", "/etc/ssl", "/etc/ssl"},
      {"--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"},
      {"--ro-bind", "/etc/localtime", "/etc/localtime"},
      {"--proc", "", "/proc"},
      {"--dev", "", "/dev"},
      // An empty /tmp, then what lives under it: the binds must come after it.
      {"--tmpfs", "", "/tmp"},
      {"--ro-bind", "/home/app/.nvm/versions/node/v22.22.2",
       "/home/app/.nvm/versions/node/v22.22.2"},
      {"--ro-bind", "/tmp/qnx-abc/staged", "/tmp/qnx-abc/staged"},
      {"--bind", "/tmp/qnx-abc/work", "/tmp/qnx-abc/work"},
  };
  EXPECT_EQ(mounts_of(args), expected);

  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  for (std::string_view flag : {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                "--share-net", "--die-with-parent", "--new-session"}) {
    EXPECT_TRUE(has(flag)) << flag;
  }
  // Actions fetch: the network stays; nothing else is shared.
  for (std::string_view flag : {"--unshare-net", "--unshare-all", "--dev-bind", "--bind-try"}) {
    EXPECT_FALSE(has(flag)) << flag;
  }
  auto after = [&](std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after("--cap-drop"), "ALL");
  EXPECT_EQ(after("--uid"), std::to_string(kSandboxId));
  EXPECT_EQ(after("--gid"), std::to_string(kSandboxId));
  EXPECT_EQ(after("--chdir"), "/tmp/qnx-abc/work");

  // The command follows the options' end, unchanged.
  auto end = std::find(args.begin(), args.end(), "--");
  ASSERT_NE(end, args.end());
  EXPECT_EQ(std::vector<std::string>(end + 1, args.end()), spec.command);
}

TEST(SandboxArgs, NodeInstallationsOutsideUsrAreBoundByTheirPrefix) {
  struct Case {
    std::string node, real;
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/node", "/usr/bin/node", {}},
      {"/usr/local/bin/node", "/usr/local/bin/node", {}},
      {"/bin/node", "/usr/bin/node", {}},
      {"/home/app/.nvm/versions/node/v22.22.2/bin/node",
       "/home/app/.nvm/versions/node/v22.22.2/bin/node",
       {"/home/app/.nvm/versions/node/v22.22.2"}},
      // A link on the search path into an installation elsewhere: both ends are needed.
      {"/usr/local/bin/node", "/opt/node-v20/bin/node", {"/opt/node-v20"}},
      {"/opt/tools/bin/node", "/opt/node-v24/bin/node", {"/opt/tools", "/opt/node-v24"}},
      // A link within its own installation adds nothing.
      {"/opt/node/bin/node", "/opt/node/lib/node-real", {"/opt/node"}},
      // An executable in a directory not called bin: that directory.
      {"/srv/fixtures/node_v18/node", "/srv/fixtures/node_v18/node", {"/srv/fixtures/node_v18"}},
      // Never the whole root.
      {"/node", "/node", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_install_dirs(c.node, c.real), c.dirs) << c.node << " -> " << c.real;
  }
}

TEST(SandboxEnvironment, OnlyTheAllowListPasses) {
  const char* const server_env[] = {"INSTANCE_SECRET=4361726c792053696d6f6e2077617320686572652e",
                                    "PGPASSWORD=pw",
                                    "POSTGRES_URL=postgres://app:pw@127.0.0.1",
                                    "AWS_ACCESS_KEY_ID=AKIAEXAMPLE",
                                    "AWS_SECRET_ACCESS_KEY=secret",
                                    "DATA_DIR=/srv/quorva/data",
                                    "HOME=/root",
                                    "NODE_OPTIONS=--require /srv/hook.js",
                                    "LD_PRELOAD=/srv/hook.so",
                                    "PATH=/usr/local/bin:/usr/bin",
                                    "LANG=C.UTF-8",
                                    "LC_ALL=C.UTF-8",
                                    "LCX=no",
                                    "TZ=Europe/Paris",
                                    "NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt",
                                    "=odd",
                                    "no-equals-sign",
                                    nullptr};
  const EnvList passed = passed_environment(server_env);
  EXPECT_EQ(passed, (EnvList{{"PATH", "/usr/local/bin:/usr/bin"},
                             {"LANG", "C.UTF-8"},
                             {"LC_ALL", "C.UTF-8"},
                             {"TZ", "Europe/Paris"},
                             {"NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt"}}));

  EXPECT_EQ(child_environment(passed, "/tmp/qnx-abc/work", "/opt/node/bin", 10),
            (EnvList{{"LANG", "C.UTF-8"},
                     {"LC_ALL", "C.UTF-8"},
                     {"TZ", "Europe/Paris"},
                     {"NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt"},
                     {"PATH", "/opt/node/bin:/usr/local/bin:/usr/bin"},
                     {"HOME", "/tmp/qnx-abc/work/home"},
                     {"TMPDIR", "/tmp/qnx-abc/work"},
                     {"CALLBACK_INITIAL_BACKOFF_MS", "10"}}));
  // No PATH at all: the usual directories; no back-off: no variable.
  EXPECT_EQ(child_environment({}, "/tmp/w", "", std::nullopt),
            (EnvList{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     {"HOME", "/tmp/w/home"},
                     {"TMPDIR", "/tmp/w"}}));
}

TEST(SandboxError, NamesTheCauseAndTheKnob) {
  const errors::ErrorMetadata meta =
      sandbox_unavailable("bwrap: setting up uid map: Permission denied");
  EXPECT_EQ(meta.short_msg, kSandboxUnavailableTag);
  EXPECT_NE(meta.msg.view().find("bwrap: setting up uid map: Permission denied"),
            std::string::npos);
  EXPECT_NE(meta.msg.view().find("NODE_ACTIONS_UNSANDBOXED=true"), std::string::npos);
}

}  // namespace sandbox_test
}  // namespace
}  // namespace quorva::node_executor
