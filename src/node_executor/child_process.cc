#include "node_executor/child_process.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error/error.h"
#include "base/text/utf8.h"
#include "common/runtime/sync.h"

extern char** environ;

namespace quorva::node_executor {

namespace {

errors::Error os_error(std::string_view what, int err) {
  return errors::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The one thread that forks. It lives as long as the process, so the kernel's parent-death
// signal (tied to the forking thread) fires only when the server itself goes.
class Keeper {
 public:
  static Keeper& get() {
    static Keeper* keeper = new Keeper();
    return *keeper;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Keeper() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Runs `job` on another thread (the keeper, or a thread of its own) and waits for its value
// without blocking the caller's thread.
template <typename T>
runtime::Future<T> off_thread(std::function<T()> job, bool on_keeper) {
  struct Shared {
    std::mutex mu;
    std::optional<T> value;
    std::exception_ptr error;
    std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  };
  auto shared = std::make_shared<Shared>();
  auto run = [shared, job = std::move(job)] {
    try {
      T v = job();
      std::lock_guard lock(shared->mu);
      shared->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard lock(shared->mu);
      shared->error = std::current_exception();
    }
    shared->done->set();
  };
  if (on_keeper) {
    Keeper::get().post(std::move(run));
  } else {
    std::thread(std::move(run)).detach();
  }
  co_await shared->done->wait();
  std::lock_guard lock(shared->mu);
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(*shared->value);
}

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void close_from(int first) {
  // close_range is a plain system call, safe between fork and exec.
  if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  }
}

struct Forked {
  pid_t pid = -1;
  // The read end of the child's standard output, when it was asked for.
  int output = -1;
};

// Forks and execs on the calling thread (the keeper). Throws when the program could not start.
Forked fork_exec(const ProcessSpec& spec, bool capture_output) {
  std::optional<std::string> path = resolve_program(spec.program);
  if (!path) throw os_error(fmt::format("cannot start {}", spec.program), ENOENT);

  // Everything the child needs is built before the fork: afterwards only async-signal-safe
  // calls are allowed.
  std::vector<std::string> argv_text{*path};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : spec.extra_env) replaced = replaced || k == name;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw os_error("pipe", errno);
  int out_pipe[2] = {-1, -1};
  if (capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    throw os_error("pipe", err);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The server may have died between the fork and the line above.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (capture_output) ::dup2(out_pipe[1], 1);
    // Keep the status pipe (close-on-exec) and nothing else of the server's.
    int keep = status_pipe[1];
    if (keep != 3) {
      keep = ::dup2(status_pipe[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    close_from(4);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] ssize_t ignored = ::write(3, &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(status_pipe[1]);
  if (capture_output) ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    if (capture_output) ::close(out_pipe[0]);
    throw os_error("fork", fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    if (capture_output) ::close(out_pipe[0]);
    throw os_error(fmt::format("cannot start {}", *path), child_errno);
  }
  return Forked{pid, capture_output ? out_pipe[0] : -1};
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path_var = std::getenv("PATH");
  std::string_view path = path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

runtime::Future<std::unique_ptr<ChildProcess>> ChildProcess::spawn(ProcessSpec spec) {
  // Named before the wait: g++ 12 mishandles temporaries of an expression with a co_await.
  std::function<pid_t()> job = [spec = std::move(spec)] { return fork_exec(spec, false).pid; };
  runtime::Future<pid_t> forked = off_thread<pid_t>(std::move(job), true);
  const pid_t pid = co_await std::move(forked);
  co_return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

bool ChildProcess::exited() {
  if (reaped_) return true;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

runtime::Future<std::string> run_for_output(ProcessSpec spec, std::chrono::milliseconds limit) {
  std::function<Forked()> job = [spec = std::move(spec)] { return fork_exec(spec, true); };
  runtime::Future<Forked> forked = off_thread<Forked>(std::move(job), true);
  const Forked child = co_await std::move(forked);
  // Reading blocks until the program ends, so it has a thread of its own; the keeper stays free.
  std::function<std::string()> read = [child, limit] {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (true) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          pollfd p{child.output, POLLIN, 0};
          const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
          if (ready < 0 && errno == EINTR) continue;
          if (ready <= 0) break;
          const ssize_t n = ::read(child.output, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          out.append(buf, static_cast<size_t>(n));
        }
        ::close(child.output);
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return out;
      };
  runtime::Future<std::string> reading = off_thread<std::string>(std::move(read), false);
  std::string output = co_await std::move(reading);
  co_return text::replace_invalid_utf8(output);
}

}  // namespace quorva::node_executor
