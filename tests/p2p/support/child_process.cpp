/*
 * Starts a program with fork and execve, with its standard output on a pipe. A background thread
 * splits the output into lines under a mutex and notifies a condition variable, which the bounded
 * waits use. Reap polls waitpid and caches the exit status, and Stop, Wait and the destructor all
 * build on it. Free helpers run shell commands through popen under timeout(1), make a temporary
 * folder or a certificate, and derive a per-process loopback prefix.
 */
#include "tests/p2p/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace p2ptest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<char*> args;
  // execve takes char*, and these pointers into argv stay valid until the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : env) {
      // The prefix up to and including '=' is compared, so extra "PATH=/x" drops the inherited
      // "PATH=/usr/bin".
      replaced |= entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    }
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& extra : env) environment.push_back(extra);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  int fds[2];
  // On failure m_pid stays -1, so Started() is false and the other methods return -1.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    // A test process that dies (crash, ctest time-out) takes its servers with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The dup2 copy has no close-on-exec, so standard output survives execve while both original
    // pipe ends close; standard error is inherited.
    dup2(fds[1], STDOUT_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed; Reap reports it as status 127.
    _exit(127);
  }
  // Without this close the reader would never see end of file.
  close(fds[1]);
  if (m_pid < 0) {
    close(fds[0]);
    return;
  }
  m_reader = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGTERM);
    if (Reap(5000) < 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      Reap(5000);
    }
  }
  if (m_reader.joinable()) m_reader.join();
}

void ChildProcess::ReadLoop(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    // Only complete lines are moved; a trailing fragment waits in m_partial for its newline.
    while ((end = m_partial.find('\n')) != std::string::npos) {
      m_lines.push_back(m_partial.substr(0, end));
      m_partial.erase(0, end + 1);
    }
    m_changed.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Unterminated final output still becomes a line once the pipe ends.
  if (!m_partial.empty()) m_lines.push_back(m_partial);
  m_partial.clear();
  m_outputEnded = true;
  m_changed.notify_all();
}

bool ChildProcess::WaitForLine(const std::string& text, int timeoutMs) {
  return WaitForLines(text, 1, timeoutMs);
}

bool ChildProcess::WaitForLines(const std::string& text, int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Each line counts once, however often it contains text, and lines read before the call count
  // too.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    int found = 0;
    for (const std::string& line : m_lines) found += line.find(text) != std::string::npos;
    return found >= count;
  });
}

int ChildProcess::CountLines(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int count = 0;
  for (const std::string& line : m_lines) count += line.find(text) != std::string::npos;
  return count;
}

std::string ChildProcess::Output() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string all;
  for (const std::string& line : m_lines) all += line + "\n";
  return all + m_partial;
}

int ChildProcess::Reap(int timeoutMs) {
  if (m_reaped) return m_status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_reaped = true;
      // A signal death maps to 128 plus the signal, e.g. SIGTERM (15) gives 143.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_status;
    }
    // r == 0 means the child still runs; r < 0 (no such child) gives -1 at once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    // A child exit has no descriptor to wait on here; poll in short, bounded steps.
    usleep(5000);
  }
}

int ChildProcess::Stop(int timeoutMs) {
  if (m_pid <= 0) return -1;
  // An already reaped child gets no signal, and its cached status is returned.
  if (!m_reaped) kill(m_pid, SIGTERM);
  return Reap(timeoutMs);
}

int ChildProcess::Wait(int timeoutMs) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int status = Reap(timeoutMs);
  if (status < 0) return status;
  // The exit can be seen before the reader has drained the pipe: a caller that reads Output()
  // right after Wait() must see everything the child wrote. Bounded, in case a grandchild still
  // holds the pipe open.
  std::unique_lock<std::mutex> lock(m_mutex);
  // The output wait lasts until the later of the original deadline and one second from now, so
  // even a zero timeout leaves up to 1 s to drain.
  m_changed.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(1000)),
                       [&] { return m_outputEnded; });
  return status;
}

int RunShell(const std::string& command, std::string* output, int timeout) {
  // The command is placed inside single quotes for sh -c, and 2>&1 merges its standard error into
  // the captured text.
  std::string full = "timeout " + std::to_string(timeout) + " sh -c '" + command + "' 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  // Signal deaths and pclose failure give -1; timeout(1) exits with 124 when it stops the command.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/pontel-test-XXXXXX";
  // mkdtemp fills in XXXXXX in place; on failure m_path stays empty and nothing is removed.
  if (mkdtemp(pattern)) m_path = pattern;
}

TempFolder::~TempFolder() {
  if (!m_path.empty()) RunShell("rm -rf " + m_path);
}

// True only when openssl exits with status 0.
bool MakeCertificate(const std::string& folder) {
  return RunShell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
             "-subj /CN=pontel-test"
             " -keyout " +
             folder + "/key.pem -out " + folder + "/cert.pem") == 0;
}

std::string UniqueLoopbackPrefix() {
  const unsigned pid = static_cast<unsigned>(getpid());
  // Both octets fall in 1..250; pid 1000 gives 1 + 0 = 1 and 1 + 4 = 5, so "127.1.5.".
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250) % 250) + ".";
}

}  // namespace p2ptest
