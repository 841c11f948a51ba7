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
  // The read ends of the child's standard output and error, when they were asked for.
  int output = -1;
  int error = -1;
};

// Forks and execs on the calling thread (the keeper). Throws when the program could not start.
Forked fork_exec(const ProcessSpec& spec, bool capture_output, bool capture_error = false) {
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
  for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw os_error("pipe", errno);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {status_pipe[0], status_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0],
                   err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (capture_error && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int err = errno;
    close_all();
    throw os_error("pipe", err);
  }
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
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
    if (capture_error) ::dup2(err_pipe[1], 2);
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      const int err = errno;
      [[maybe_unused]] ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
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
  status_pipe[1] = -1;
  for (int* fd : {&out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (pid < 0) {
    close_all();
    throw os_error("fork", fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  status_pipe[0] = -1;
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    close_all();
    throw os_error(fmt::format("cannot start {}", *path), child_errno);
  }
  return Forked{pid, out_pipe[0], err_pipe[0]};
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

runtime::Future<CommandOutput> run_command(ProcessSpec spec, std::chrono::milliseconds limit) {
  std::function<Forked()> job = [spec = std::move(spec)] { return fork_exec(spec, true, true); };
  runtime::Future<Forked> forked = off_thread<Forked>(std::move(job), true);
  const Forked child = co_await std::move(forked);
  // Reading blocks until the program ends, so it has a thread of its own; the keeper stays free.
  std::function<CommandOutput()> read = [child, limit] {
    CommandOutput got;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    pollfd p[2] = {{child.output, POLLIN, 0}, {child.error, POLLIN, 0}};
    std::string* sinks[2] = {&got.out, &got.err};
    bool timed_out = false;
    while (p[0].fd >= 0 || p[1].fd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int ready = ::poll(p, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) {
        timed_out = true;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(p[i].fd);
          p[i].fd = -1;
        } else {
          sinks[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
    for (const pollfd& open : p) {
      if (open.fd >= 0) ::close(open.fd);
    }
    if (timed_out) ::kill(child.pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    got.status = !timed_out && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return got;
  };
  runtime::Future<CommandOutput> reading = off_thread<CommandOutput>(std::move(read), false);
  CommandOutput output = co_await std::move(reading);
  output.out = text::replace_invalid_utf8(output.out);
  output.err = text::replace_invalid_utf8(output.err);
  co_return output;
}

runtime::Future<std::string> run_for_output(ProcessSpec spec, std::chrono::milliseconds limit) {
  CommandOutput output = co_await run_command(std::move(spec), limit);
  co_return std::move(output.out);
}

runtime::Future<void> run_blocking(std::function<void()> job) {
  std::function<int()> wrapped = [job = std::move(job)] {
    job();
    return 0;
  };
  runtime::Future<int> running = off_thread<int>(std::move(wrapped), false);
  co_await std::move(running);
}

}  // namespace quorva::node_executor
