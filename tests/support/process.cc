/*
 * Starts child programs and supplies the scratch files, ports and waits that go with them. A
 * Process forks its child into a process group of its own and sends its output to files, so no
 * pipe can fill up and block the child, and the output stays readable after it has ended. Wait
 * reaps the child and stores the result in status_; Running and KillAndWait go through it, and
 * Signal and the destructor check status_ before they signal a pid. The waiting functions poll
 * against a steady clock, so a change of the system time does not disturb them.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "email-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so `tmpl` holds the real name only after this
  // call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Port 0 lets the kernel choose. The socket is closed again before the caller gets the number, so
// the port is not reserved: another program may take it until the caller's server has bound it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

SilentListener::SilentListener() {
  // Close-on-exec keeps programs started meanwhile from inheriting the listener and holding the
  // port open after this object is gone.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, since the state of one whose connect failed is unspecified.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file that cannot be opened gives an empty string and no error; Postfix::Launch relies on that
// for a missing pid file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  out_path_ = dir_.path() / "stdout";
  err_path_ = dir_.path() / "stderr";
  // Build the child's environment before fork: only async-signal-safe calls
  // may follow it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before addition, so a name listed in both unset_env and env ends up set.
  for (const auto& k : options.unset_env) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings and argv, so neither may change from here to the exec;
  // that is why they are collected only after env_strings is complete.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string cwd = options.cwd.string();
  // target -> ours, moved in place in the child (no allocation after fork).
  std::vector<std::pair<int, int>> handed(options.fds.begin(), options.fds.end());

  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads a new group whose id is its own pid, which is what lets kill(-pid_) reach
    // the programs it starts in turn.
    setpgid(0, 0);
    // The test process may block signals in its own threads; start clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.stdin_null) {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    }
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Out of the way of every target number first, then into place.
    for (auto& [target, ours] : handed) ours = fcntl(ours, F_DUPFD_CLOEXEC, 100);
    // dup2 clears close-on-exec on the target, so the program keeps the target while the copy from
    // 100 up closes at the exec.
    for (const auto& [target, moved] : handed) dup2(moved, target);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] has to be a path. If it fails, the child leaves with
    // 127, which Wait reports like an exit status of the program; a failed chdir gives 126.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    // The group exists only once the child has run setpgid; until then this second kill is the one
    // that reaches it.
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const {
  // Once reaped, the pid may belong to another process.
  if (!status_) kill(pid_, sig);
}

void KillAndWait(Process& p) {
  if (!p.Running()) return;
  kill(-p.pid(), SIGKILL);
  p.Signal(SIGKILL);
  p.Wait(std::chrono::seconds(10));
}

bool Process::Running() {
  if (status_) return false;
  // A zero timeout still makes one waitpid call, so asking also reaps a child that has ended and
  // fills status_.
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) reports 137, as a shell would.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Whatever the program left running in its group goes with it.
      kill(-pid_, SIGKILL);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Both files are searched from the start each time, so text printed before the call counts and
    // a needle written in two pieces is still found.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Which(const std::string& program) {
  std::string out;
  if (FILE* f = popen(("command -v " + program + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string EmailBinary() {
  // Another build of the service (a benchmark comparing two builds side by
  // side in one run).
  if (const char* other = std::getenv("EMAIL_BINARY_UNDER_TEST"); other != nullptr && *other != '\0') return other;
  return EMAIL_BINARY;
}
std::string SourceDir() { return EMAIL_SOURCE_DIR; }

}  // namespace testsupport
