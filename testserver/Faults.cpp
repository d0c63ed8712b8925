/*
 * Keeps the list of scripted faults and hands them out as they fire. Add parses a line and appends
 * it; Take and TakeValue search in order of adding, so the earliest match wins, and use up one
 * firing. One mutex guards the list in each method.
 */
#include "testserver/Faults.h"

#include "testserver/Text.h"

namespace testserver {

bool Faults::Add(const std::string& line) {
  std::vector<std::string> words = Split(line, ' ');
  if (words.size() < 2 || words[0].empty() || words[1].empty()) return false;
  Fault fault;
  fault.target = words[0];
  fault.action = words[1];
  // Four words are the least that can hold a count: in "restore status times" the last word is the
  // value.
  if (words.size() >= 4 && words[words.size() - 2] == "times") {
    const std::optional<int64_t> times = ParseInt(words.back());
    if (!times || *times < 1) return false;
    fault.remaining = static_cast<int>(*times);
    words.resize(words.size() - 2);
  }
  for (size_t i = 2; i < words.size(); ++i) fault.value += (i > 2 ? " " : "") + words[i];
  std::lock_guard<std::mutex> hold(lock_);
  faults_.push_back(fault);
  return true;
}

void Faults::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  faults_.clear();
}

std::optional<Fault> Faults::Take(const std::string& target, const std::string& action) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->target != target || it->action != action) continue;
    // Copied before the erase below, which would leave the iterator invalid.
    const Fault fired = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

bool Faults::TakeValue(const std::string& target, const std::string& action, const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->target != target || it->action != action || it->value != value) continue;
    // A count of 2 drops to 1 and stays, then to 0 and is erased; -1 fails the first test and is
    // never counted down.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

}  // namespace testserver
