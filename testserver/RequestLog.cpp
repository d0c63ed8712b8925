/*
 * Appends entries to a file under a lock, so that threads sharing a log don't interleave theirs,
 * and strips secrets from text. The redactors are free functions that return a changed copy. Write
 * does not call them: its caller must redact the text first.
 */
#include "testserver/RequestLog.h"

#include "testserver/Text.h"

#include <stdexcept>

namespace testserver {

RequestLog::RequestLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
  if (!file_) throw std::runtime_error("cannot open the request log " + path);
}

RequestLog::~RequestLog() { std::fclose(file_); }

void RequestLog::Write(const std::string& who, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  std::fprintf(file_, "%s %s\n", who.c_str(), text.c_str());
  std::fflush(file_);
}

std::string RedactHttpHead(const std::string& head) {
  std::string out;
  for (std::string line : Split(head, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string lower = Lower(line);
    for (const char* name : {"authorization:", "proxy-authorization:", "x-encryption-key:"}) {
      if (StartsWith(lower, name)) {
        const size_t colon = line.find(':');
        std::string scheme;
        // The search starts past the colon and one blank. In "Authorization: Basic abc" the next
        // blank is at 20, so the scheme "Basic " stays readable; a value of one word is replaced
        // whole.
        const size_t space = line.find(' ', colon + 2);
        if (space != std::string::npos) scheme = line.substr(colon + 2, space - colon - 1);
        line = line.substr(0, colon + 1) + " " + scheme + "<redacted>";
      }
    }
    const size_t key = line.find("encryption_key=");
    if (key != std::string::npos) {
      const size_t end = line.find_first_of("& ", key);
      line = line.substr(0, key) + "encryption_key=<redacted>" + (end == std::string::npos ? "" : line.substr(end));
    }
    if (line.empty()) continue;
    out += (out.empty() ? "" : " | ") + line;
  }
  return out;
}

std::string RedactCredentialLine(const std::string& line, bool withVersion) {
  const size_t last = line.rfind(':');
  if (last == std::string::npos) return "<redacted>";
  std::string prefix;
  if (withVersion) {
    const size_t first = line.find(':');
    if (first != last) prefix = line.substr(0, first + 1);
  }
  // "1:secret:id" becomes "1:<redacted>:id" with a version, and "secret:id" becomes
  // "<redacted>:id" without one.
  return prefix + "<redacted>" + line.substr(last);
}

}  // namespace testserver
