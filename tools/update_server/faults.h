// Fault switches of the update server: which paths misbehave, and how.
//
// One rule per line (command line: one rule per --fault argument):
//
//   PATH FAULT [VALUE] [times=N]
//
// PATH is the request path ("/patch/a.dll") or a prefix ending in "*" ("/patch/*", "*"). FAULT:
//
//   status CODE     answer CODE (404, 407, 408, 500, ...) with a short text body
//   cut BYTES       send the headers with the full Content-Length, then only BYTES of the body,
//                   then close the connection
//   stall-head MS   wait MS before answering at all
//   stall-body MS   send the headers, wait MS, then the body
//   stall-middle MS send half the body, wait MS, then the rest
//   chunked         no Content-Length: chunked transfer coding
//   no-length       no Content-Length: the body ends when the connection closes
//   wrong-body      the right length, every byte changed (an empty file becomes one byte)
//   empty           status 200 with an empty body
//   serve FILE      status 200 with the bytes of FILE (a path below the root) instead: a body
//                   replaced by another, a manifest or signature swapped for a forged one
//
// times=N makes the rule apply to the first N matching requests only (counted per rule text, so
// rewriting the control file with the same line keeps the count). Several rules may match one
// request; they combine. Lines starting with "#" and blank lines are ignored.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace update_server {

struct FaultRule {
  std::string text;  // the rule as written: the key of its times=N count
  std::string path;  // exact path, or prefix when it ends in "*"
  std::string fault;
  long value = 0;
  long times = -1;  // -1: always
  std::string file;  // serve: below the root
};

// What one request gets. Zero/false fields mean "behave".
struct FaultSet {
  int status = 0;
  long cutAfter = -1;
  long stallHeadMs = 0;
  long stallBodyMs = 0;
  long stallMiddleMs = 0;
  bool chunked = false;
  bool noLength = false;
  bool wrongBody = false;
  bool empty = false;
  std::string serveFile;  // below the root; empty: the requested file
  std::vector<std::string> names;  // for the request log
};

// Parses one rule line; false (with `error`) when it is not a rule. Blank and comment lines
// give false with an empty error.
bool ParseFaultRule(const std::string& line, FaultRule* rule, std::string* error);

class FaultSwitches {
 public:
  // Rules from the command line; they apply before the control file's.
  void AddFixedRule(const FaultRule& rule) { m_fixed.push_back(rule); }
  void SetControlFile(const std::string& path) { m_controlFile = path; }

  // Reads the control file afresh (a missing file means no rules) and returns the faults for
  // `path`, counting each applied times=N rule.
  FaultSet ForRequest(const std::string& path);

 private:
  std::vector<FaultRule> m_fixed;
  std::string m_controlFile;
  std::mutex m_mutex;
  std::map<std::string, long> m_applied;
};

}  // namespace update_server
