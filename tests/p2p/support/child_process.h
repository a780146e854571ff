// Real processes for the native Pontel tests: the reference servers and the caller. A child's
// standard output is collected line by line so that a test can wait for "ready" or a request
// line with a bounded wait instead of sleeping.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace p2ptest {

class ChildProcess {
 public:
  // argv[0] is the program path; the environment is inherited plus `env` ("NAME=value").
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();  // SIGTERM, then SIGKILL after 5 s; always reaped.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // Waits at most timeoutMs for an output line containing `text`.
  bool WaitForLine(const std::string& text, int timeoutMs);
  // Waits at most timeoutMs until `count` output lines contain `text`.
  bool WaitForLines(const std::string& text, int count, int timeoutMs);
  // Number of output lines so far containing `text`.
  int CountLines(const std::string& text);
  // Sends SIGTERM and waits at most timeoutMs for the exit; returns the exit status or -1.
  int Stop(int timeoutMs);
  // Waits at most timeoutMs for the child to exit by itself and for its output to be read to the
  // end; returns the exit status or -1.
  int Wait(int timeoutMs);
  std::string Output();

 private:
  void ReadLoop(int fd);
  int Reap(int timeoutMs);

  pid_t m_pid = -1;
  int m_status = -1;
  bool m_reaped = false;
  bool m_outputEnded = false;  // the reader saw the end of the child's output
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::string m_partial;
};

// Runs a shell command to completion (bounded by `timeout` seconds via timeout(1)) and returns its
// exit status; its combined output goes to `output` when given.
int RunShell(const std::string& command, std::string* output = nullptr, int timeout = 60);

// A fresh temporary folder, removed with its contents on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Makes a self-signed certificate and key with the openssl command: <folder>/cert.pem, key.pem.
bool MakeCertificate(const std::string& folder);

// A loopback prefix "127.a.b." that differs between concurrently running test processes.
std::string UniqueLoopbackPrefix();

}  // namespace p2ptest
