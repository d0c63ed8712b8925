// The tests' side of the server's wire: a blocking client of 127.0.0.1,
// TLS (verified against the test authority, for the name "localhost") or
// plain, whose reads and writes give up after ten seconds; and the byte
// forms a backup client sends, built by hand: credentials, change lists,
// fragments in both upload forms.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testserver_testing {

class WireClient {
 public:
  // TLS when `caPem` is not empty.
  WireClient(int port, const std::string& caPem);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes);
  // A line without its "\n"; false when the stream ends first.
  bool ReadLine(std::string& line);
  bool ReadExact(std::string& out, size_t count);
  // One receive, what has arrived.
  std::string ReadSome();
  // Everything until the server closes.
  std::string ReadToEnd();
  // Ends the sending side (with TLS, close_notify first); reading goes on.
  void CloseSending();
  // An HTTP exchange on this connection: the reply's head and body
  // (Content-Length framed; none for HEAD).
  bool Http(const std::string& request, std::string& head, std::string& body, bool headOnly = false);

 private:
  bool Fill();

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string buffer_;
};

// Base64 of "<sha1 hex of the name>:<password>".
std::string Credential(const std::string& user, const std::string& password);
std::string Sha1HexOf(const std::string& bytes);
std::string Base64Of(const std::string& bytes);
// zlib's compress of the text, with its length line in front.
std::string ChangeList(const std::string& text);

// The twelve fragments of encoded data in the layout the server reads:
// nine shares of each 4608-byte block, then ISA-L's Cauchy parity.
std::array<std::string, 12> Fragments(const std::string& data);
// The object's data hash as a client names it (any 40 hex digits do; the
// SHA-1 of the data keeps them distinct).
std::string ObjectName(const std::string& data);

// An object in the interleaved form (backup2): the name line, then per
// 65,536-byte stripe one block of each requested fragment.
std::string InterleavedObject(const std::string& hash, const std::array<std::string, 12>& fragments,
                              const std::vector<int>& indexes);
// The per-fragment form (backup): name line, size line, bytes; with
// `withSha1` the name line carries the fragment's SHA-1 (from 1.0.4.0).
std::string PerFragmentObject(const std::string& hash, const std::array<std::string, 12>& fragments,
                              const std::vector<int>& indexes, bool withSha1);

}  // namespace testserver_testing
