// Test helpers for running programs and peers on loopback.
//
// `Process` starts a program with its standard output and error captured in
// files, and kills its whole process group when destroyed, so a failing test
// never leaves a peer running. `TempDir` is a directory removed with
// everything in it when destroyed. `FreePort` asks the kernel for a port that
// is free on 127.0.0.1 right now.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` inside the directory; returns the full path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

int FreePort();

// A TCP listener on 127.0.0.1 that takes connections into its backlog and
// never answers them: a peer that hangs. Closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

std::string ReadFile(const std::filesystem::path& p);

struct ProcessOptions {
  std::filesystem::path cwd;               // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  bool stdin_null = true;
  // Descriptors handed to the program: its descriptor number -> ours.
  std::map<int, int> fds;
};

class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; the exit status (128+signal when killed), or nullopt
  // on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const { return ReadFile(out_path_); }
  std::string Stderr() const { return ReadFile(err_path_); }
  // Waits until `needle` shows up in stdout or stderr.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Kills `p` and whatever runs in its process group (SIGKILL), as a crash
// or a pulled cable would end a peer, and reaps it; nothing when it has
// already ended.
void KillAndWait(Process& p);

// The full path of `program` as the shell finds it on PATH; empty when
// there is none.
std::string Which(const std::string& program);

// Path of the built service binary; EMAIL_BINARY_UNDER_TEST names another
// one (a benchmark comparing two builds side by side).
std::string EmailBinary();
std::string SourceDir();

}  // namespace testsupport
