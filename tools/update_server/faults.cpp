/*
 * Parses fault rule lines and picks the faults for each request. ForRequest copies the
 * command-line rules, appends the control file's rules read afresh on every call, then under the
 * mutex walks them in order: rules whose path does not match, or whose times=N count is spent, are
 * skipped, and each remaining one is folded into one FaultSet by Apply. Later matching rules
 * overwrite fields that earlier ones set, while the names list grows with each.
 */
#include "tools/update_server/faults.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace update_server {

namespace {

// Only a whole non-negative decimal passes: "", "12x" and "-1" all fail.
bool ParseNumber(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < 0) return false;
  *value = v;
  return true;
}

bool FaultTakesValue(const std::string& fault) {
  return fault == "status" || fault == "cut" || fault == "stall-head" || fault == "stall-body" ||
         fault == "stall-middle";
}

bool FaultWithoutValue(const std::string& fault) {
  return fault == "chunked" || fault == "no-length" || fault == "wrong-body" || fault == "empty";
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

void Apply(const FaultRule& rule, FaultSet* set) {
  const std::string& f = rule.fault;
  if (f == "status") set->status = static_cast<int>(rule.value);
  if (f == "cut") set->cutAfter = rule.value;
  if (f == "stall-head") set->stallHeadMs = rule.value;
  if (f == "stall-body") set->stallBodyMs = rule.value;
  if (f == "stall-middle") set->stallMiddleMs = rule.value;
  if (f == "chunked") set->chunked = true;
  if (f == "no-length") set->noLength = true;
  if (f == "wrong-body") set->wrongBody = true;
  if (f == "empty") set->empty = true;
  if (f == "serve") set->serveFile = rule.file;
  // Log names read like "cut:100", "serve:forged.xml" or a bare "chunked".
  set->names.push_back(FaultTakesValue(f)   ? f + ":" + std::to_string(rule.value)
                       : rule.file.empty() ? f
                                           : f + ":" + rule.file);
}

}  // namespace

bool ParseFaultRule(const std::string& line, FaultRule* rule, std::string* error) {
  error->clear();
  std::istringstream words(line);
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  // Blank and comment lines return false with the error cleared at the top; parts[0] is never
  // empty, so [0] is valid.
  if (parts.empty() || parts[0][0] == '#') return false;
  *rule = FaultRule();
  rule->text = line;
  if (parts.size() < 2) {
    *error = "a rule needs a path and a fault: " + line;
    return false;
  }
  rule->path = parts[0];
  rule->fault = parts[1];
  size_t next = 2;
  if (FaultTakesValue(rule->fault)) {
    if (parts.size() < 3 || !ParseNumber(parts[2], &rule->value)) {
      *error = "fault " + rule->fault + " needs a number: " + line;
      return false;
    }
    next = 3;
  } else if (rule->fault == "serve") {
    // A third word of "times=..." would be a count, not a file, so it is refused.
    if (parts.size() < 3 || parts[2].compare(0, 6, "times=") == 0) {
      *error = "fault serve needs a file: " + line;
      return false;
    }
    rule->file = parts[2];
    next = 3;
  } else if (!FaultWithoutValue(rule->fault)) {
    *error = "unknown fault: " + line;
    return false;
  }
  // Every remaining word must be times=N; with several, the last one wins.
  for (; next < parts.size(); ++next) {
    if (parts[next].compare(0, 6, "times=") != 0 ||
        !ParseNumber(parts[next].substr(6), &rule->times)) {
      *error = "unexpected word " + parts[next] + ": " + line;
      return false;
    }
  }
  return true;
}

FaultSet FaultSwitches::ForRequest(const std::string& path) {
  std::vector<FaultRule> rules = m_fixed;
  // A missing file opens as failed, getline reads nothing, and only the fixed rules apply; the
  // file is read before the lock is taken.
  if (!m_controlFile.empty()) {
    std::ifstream control(m_controlFile);
    std::string error;
    for (std::string line; std::getline(control, line);) {
      FaultRule rule;
      // A half-written or mistyped line is skipped: the server keeps answering.
      if (ParseFaultRule(line, &rule, &error)) rules.push_back(rule);
    }
  }
  FaultSet set;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const FaultRule& rule : rules) {
    if (!PathMatches(rule.path, path)) continue;
    // Negative times means no limit; times=0 never applies.
    if (rule.times >= 0) {
      // Counted by the rule's text, so identical lines share one count, and a new key starts at 0:
      // with times=2 the first two matching requests get the fault and the third does not.
      long& applied = m_applied[rule.text];
      if (applied >= rule.times) continue;
      ++applied;
    }
    Apply(rule, &set);
  }
  return set;
}

}  // namespace update_server
