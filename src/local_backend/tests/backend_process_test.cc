// The `quorva-backend` binary run as a process: `keygen admin-key` prints exactly one line, a key
// this instance accepts; bad secrets and usage errors end with their exit statuses; a start that
// cannot assemble the application serves nothing and ends with its error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/sentry/tests/loopback_receiver.h"
#include "keybroker/broker.h"
#include "keybroker/secret.h"

namespace quorva::local_backend {
namespace {
namespace backend_process_test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the binary with `args` (and `env_prefix`, "NAME=value ..." assignments) in a scratch
// directory, so that nothing it might create lands in the source tree.
Outcome run_backend(const std::string& args, const std::string& env_prefix = "") {
  const char* binary = std::getenv("QUORVA_BACKEND_BINARY");
  EXPECT_NE(binary, nullptr) << "QUORVA_BACKEND_BINARY is not set";
  if (binary == nullptr) return {};
  char dir_template[] = "/tmp/quorva-backend-test-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string out = dir + "/out", err = dir + "/err";
  const std::string command = "cd " + dir + " && env -u SENTRY_DSN -u INSTANCE_SECRET " +
                              "-u DISABLE_BEACON -u BEACON_BASE_URL " + env_prefix + " " + binary +
                              " " + args + " >" + out + " 2>" + err;
  const int raw = std::system(command.c_str());
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::system(("rm -rf " + dir).c_str());
  return run;
}

const std::string kSecret = "4361726e697461732c206c69746572616c6c79206d65616e696e6720226c6974";

TEST(BackendProcess, KeygenPrintsOneValidAdminKey) {
  for (const std::string& env : std::vector<std::string>{"", "INSTANCE_SECRET=" + kSecret}) {
    const std::string secret_arg = env.empty() ? " --instance-secret " + kSecret : "";
    Outcome run = run_backend("keygen admin-key --instance-name app" + secret_arg, env);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one line: " << run.out;
    const std::string key = run.out.substr(0, run.out.size() - 1);
    keybroker::KeyBroker broker("app", keybroker::Secret::try_from(kSecret));
    EXPECT_NO_THROW((void)broker.check_admin_key(key, std::chrono::system_clock::now())) << key;
    keybroker::KeyBroker other("other", keybroker::Secret::try_from(kSecret));
    EXPECT_ANY_THROW((void)other.check_admin_key(key, std::chrono::system_clock::now()));
  }
}

TEST(BackendProcess, ExitStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string err_holds;
  };
  const std::vector<Case> cases = {
      {"keygen admin-key --instance-name app --instance-secret " + std::string(62, 'a'), 1,
       "Hex-decoded key was 31 bytes, not 32"},
      {"keygen admin-key --instance-name app --instance-secret xyz", 1, "Couldn't hexdecode key"},
      {"keygen", 2, "admin-key"},
      {"keygen admin-key --instance-name app", 2, "--instance-secret"},
      {"--port 65536", 2, "--port"},
      {"--no-such-flag", 2, "--no-such-flag"},
  };
  for (const Case& c : cases) {
    Outcome run = run_backend(c.args);
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << c.args << "\n" << run.out;
    EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << c.args << "\n" << run.err;
  }
  Outcome help = run_backend("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--disable-beacon"), std::string::npos);
}

TEST(BackendProcess, StartWithoutSecretFails) {
  Outcome run = run_backend("--port 0 --site-proxy-port 0 --interface 127.0.0.1");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Starting a Quorva backend"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Sentry is not enabled."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--instance-secret is required"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("listening on"), std::string::npos) << "nothing is served: " << run.err;
  // No beacon address configured: no beacon runs and no notice is logged.
  EXPECT_EQ(run.err.find("remote beacon server"), std::string::npos) << run.err;
  // A configured beacon address brings the notice, unless the beacon is switched off.
  Outcome with_beacon = run_backend("--port 0", "BEACON_BASE_URL=http://127.0.0.1:9");
  EXPECT_NE(with_beacon.err.find("remote beacon server"), std::string::npos) << with_beacon.err;
  EXPECT_LT(with_beacon.err.find("Starting a Quorva backend"),
            with_beacon.err.find("remote beacon server"));
  Outcome disabled = run_backend("--port 0", "BEACON_BASE_URL=http://127.0.0.1:9 DISABLE_BEACON=1");
  EXPECT_EQ(disabled.err.find("remote beacon server"), std::string::npos) << disabled.err;
}

TEST(BackendProcess, SentryFromTheEnvironment) {
  // A loopback error tracker: the start-up error reaches it with the operator's user id.
  sentry::testing::LoopbackReceiver tracker;
  const std::string dsn = "http://public@127.0.0.1:" + std::to_string(tracker.port()) + "/42";
  Outcome run = run_backend("--port 0 --sentry-identifier operator-7", "SENTRY_DSN=" + dsn);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Sentry is enabled. Errors will be reported to project with ID 42"),
            std::string::npos)
      << run.err;
  auto requests = tracker.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // The envelope's third line is the event.
  const size_t first = body.find('\n'), second = body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  json::Value event =
      json::parse(body.substr(second + 1, body.find('\n', second + 1) - second - 1));
  EXPECT_EQ(event.find("user")->find("id")->as_string(), "operator-7");
  EXPECT_EQ(event.find("release")->as_string().rfind("local-backend@", 0), 0u);
  EXPECT_NE(body.find("--instance-secret is required"), std::string::npos);
}

}  // namespace backend_process_test
}  // namespace
}  // namespace quorva::local_backend
