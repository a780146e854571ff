// A network-namespace laboratory of natlab.sh, removed on every path out of the test, and the
// launcher that runs a program inside one of its namespaces.
#pragma once

#include <string>
#include <vector>

#include "tests/p2p/support/child_process.h"

namespace p2ptest {

inline std::vector<std::string> InNamespace(const std::string& ns) {
  return {"/usr/bin/env", "ip", "netns", "exec", ns};
}

// A two-peer laboratory (or, with "up-two-pairs", two pairs). `arguments`: what natlab.sh takes
// after the lab's name, e.g. "portrestricted portrestricted", or "symmetric symmetric tun" for
// routers whose public links are TUN pairs for impaired_link.
class PairLab {
 public:
  PairLab(const std::string& name, const std::string& arguments, const char* how = "up-pair")
      : m_name(name) {
    m_up = RunShell(std::string(NATLAB_SCRIPT) + " " + how + " " + name + " " + arguments,
                    &m_log) == 0;
  }
  ~PairLab() { RunShell(std::string(NATLAB_SCRIPT) + " down " + m_name); }
  PairLab(const PairLab&) = delete;
  PairLab& operator=(const PairLab&) = delete;
  bool Up() const { return m_up; }
  const std::string& Log() const { return m_log; }
  std::string Namespace(const std::string& role) const { return m_name + "-" + role; }

 private:
  std::string m_name;
  std::string m_log;
  bool m_up = false;
};

}  // namespace p2ptest
