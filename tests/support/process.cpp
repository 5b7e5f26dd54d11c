#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/support/secrets.h"

extern char** environ;

namespace harrowlark::testing {

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options)
    : name_(argv.empty() ? "" : argv[0]) {
  AddSecretsFromArgs(argv, options.cwd);
  // The read ends are the Process's, the write ends the child's.
  base::Fd out_write, err_write;
  for (auto [wanted, read_end, write_end] :
       {std::tuple{options.out, &out_fd_, &out_write}, {options.err, &err_fd_, &err_write}}) {
    if (wanted != kCapture) continue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
  }
  // What becomes each standard descriptor of the child: -1 to close it.
  const int in_from = options.in == kCapture ? STDIN_FILENO : options.in;
  const int out_from = options.out == kCapture ? out_write.get() : options.out;
  const int err_from = options.err == kCapture ? err_write.get() : options.err;
  const rlimit files{.rlim_cur = static_cast<rlim_t>(options.max_open_files),
                     .rlim_max = static_cast<rlim_t>(options.max_open_files)};
  // Build everything the child needs before forking: only async-signal-safe
  // calls may follow the fork in a threaded test binary.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : options.env_unset) drop = drop || u == name;
    for (const std::string& s : options.env_set) drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const std::string& s : options.env_set) env.push_back(s);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Sources are moved above the standard numbers first, so that handing
    // one over cannot overwrite another that is still to come.
    int from[3] = {in_from, out_from, err_from};
    for (int& f : from) {
      if (f >= 0) f = fcntl(f, F_DUPFD_CLOEXEC, 3);
    }
    for (int target = 0; target < 3; ++target) {
      if (from[target] >= 0) {
        dup2(from[target], target);
      } else {
        close(target);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.max_open_files > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CheckOutput();
}

void Process::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

bool Process::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
  if (!out_fd_.valid() && !err_fd_.valid()) return false;
  const int n = poll(fds, 2, timeout_ms);
  if (n <= 0) return true;
  base::Fd* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* buf_of[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      buf_of[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      fd_of[i]->reset();
    }
  }
  return out_fd_.valid() || err_fd_.valid();
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitForStderr([&](const std::string& err) { return err.find(text) != std::string::npos; },
                       limit);
}

bool Process::WaitForStderr(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(result_.err)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Pump(static_cast<int>(std::min<long>(left.count(), 100)))) {
      return done(result_.err);
    }
  }
  return true;
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Output first; once no pipe is left open (or none was made), the end.
    if (!Pump(50)) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  CheckOutput();
  return result_;
}

void Process::CheckOutput() {
  if (checked_) return;
  checked_ = true;
  CheckCaptured("standard output of " + name_, result_.out);
  CheckCaptured("standard error of " + name_, result_.err);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Process p(argv, options);
  return p.Wait();
}

}  // namespace harrowlark::testing
