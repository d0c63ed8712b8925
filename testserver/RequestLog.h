// The request log: every HTTP request line with its headers and every
// data-connection command line, one entry after the other, credentials
// and key material replaced by "<redacted>" before they are written.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace testserver {

class RequestLog {
 public:
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // One entry, written and flushed at once; `who` names the connection.
  void Write(const std::string& who, const std::string& text);

 private:
  std::mutex lock_;
  FILE* file_;
};

// An HTTP head as logged: the values of Authorization, Proxy-Authorization
// and X-Encryption-Key, and the query values of encryption_key, redacted.
std::string RedactHttpHead(const std::string& head);
// A data-connection credential line as logged: what comes before the
// machine id (and after a version) redacted.
std::string RedactCredentialLine(const std::string& line, bool withVersion);

}  // namespace testserver
