/*
 * Gives tests a blocking client connection, over TLS or plain TCP, and builds the byte forms the
 * server's protocol uses. All reads go through Fill, which appends to buffer_; the read methods
 * take what they need from its front and leave the rest for the next call, so they can be mixed
 * freely. The free functions encode credentials and change lists, split data into twelve fragments
 * and frame those for upload. Fragments must run before either framing function, as both take its
 * result.
 */
#include "testserver/testing/WireClient.h"

#include <arpa/inet.h>
#include <isa-l/erasure_code.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>

namespace testserver_testing {

// Sets connected_ only after the TCP connection and, with a CA, the TLS handshake succeed. After a
// failure the sending and reading methods report it instead of using the socket.
WireClient::WireClient(int port, const std::string& caPem) {
  // A server that closes on purpose (faults, refusals) must fail a write,
  // not end the test program.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Bounds each socket read and write to ten seconds, so a silent server fails a call instead of
  // hanging the test.
  timeval timeout = {10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  if (caPem.empty()) {
    connected_ = true;
    return;
  }
  context_ = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The store takes its own reference, so ca can be freed right after. It is the only authority
  // this context trusts.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), ca);
  X509_free(ca);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // The connection goes to the loopback address, but the certificate must be issued for
  // "localhost"; with any other name the handshake fails.
  SSL_set1_host(ssl_, "localhost");
  connected_ = SSL_connect(ssl_) == 1;
}

WireClient::~WireClient() {
  if (ssl_) {
    // The closing message is sent only after a completed handshake. The descriptor is closed last
    // because SSL_set_fd leaves its ownership here.
    if (connected_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

bool WireClient::Send(const std::string& bytes) {
  if (!connected_) return false;
  // An empty TLS send succeeds without a call, because SSL_write does not define a zero-length
  // write.
  if (ssl_) return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    // A plain send may take only part of the bytes, so the loop continues from where it stopped.
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Does one read of up to 65536 bytes. False covers a closed connection, a timeout and an error
// alike.
bool WireClient::Fill() {
  if (!connected_) return false;
  char chunk[65536];
  const int got = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

// The line feed is removed. Text without one stays in buffer_ when the connection ends, and line
// is unchanged.
bool WireClient::ReadLine(std::string& line) {
  for (;;) {
    const size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return true;
    }
    if (!Fill()) return false;
  }
}

// A count of 0 succeeds at once with an empty result. On failure the bytes received so far stay in
// buffer_.
bool WireClient::ReadExact(std::string& out, size_t count) {
  while (buffer_.size() < count)
    if (!Fill()) return false;
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

// Returns buffered bytes without touching the network, or else the result of a single read; empty
// means that nothing came.
std::string WireClient::ReadSome() {
  if (buffer_.empty()) Fill();
  std::string out;
  out.swap(buffer_);
  return out;
}

void WireClient::CloseSending() {
  if (ssl_ && connected_) SSL_shutdown(ssl_);
  // Closes only the sending direction, so the server's remaining answer can still be received.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Also stops at the read timeout, so a server that keeps the connection open costs ten seconds.
std::string WireClient::ReadToEnd() {
  while (Fill()) {
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

bool WireClient::Http(const std::string& request, std::string& head, std::string& body, bool headOnly) {
  if (!Send(request)) return false;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return false;
  // The four bytes of the blank line belong to head; what follows stays buffered for the body or
  // the next response.
  head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  size_t length = 0;
  const size_t field = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", matched in exactly this spelling. Without the field
  // the body is empty.
  if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
  // A reply to HEAD may announce a length without sending a body; waiting for it would run into
  // the timeout.
  if (headOnly) length = 0;
  return ReadExact(body, length);
}

std::string Sha1HexOf(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and the 20-byte digest 40 characters.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

std::string Base64Of(const std::string& bytes) {
  // The extra byte is for the zero that EVP_EncodeBlock appends. Five bytes need 4 * (7 / 3) = 8
  // characters plus 1, and the resize drops the last.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

// Only the user name is hashed; the password goes in as it is before the whole is encoded.
std::string Credential(const std::string& user, const std::string& password) {
  return Base64Of(Sha1HexOf(user) + ":" + password);
}

std::string ChangeList(const std::string& text) {
  // Starts as the upper bound for the buffer; compress replaces it with the real length, which is
  // also the count sent on the first line.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(size);
  return std::to_string(size) + "\n" + out;
}

// Each block of up to 4608 bytes becomes nine data shares and three parity shares, and any nine of
// the twelve can rebuild it. For 10000 bytes the blocks are 4608, 4608 and 784, with shares of
// 512, 512 and 88, so each fragment is 1112 bytes. Empty data gives twelve empty fragments.
std::array<std::string, 12> Fragments(const std::string& data) {
  unsigned char matrix[12 * 9];
  gf_gen_cauchy1_matrix(matrix, 12, 9);
  unsigned char tables[32 * 9 * 3];
  // Skips the first nine rows of nine, which are the identity that leaves data shares unchanged;
  // only the three parity rows are needed.
  ec_init_tables(9, 3, matrix + 81, tables);
  std::array<std::string, 12> fragments;
  for (size_t start = 0; start < data.size(); start += 4608) {
    const size_t block = std::min<size_t>(4608, data.size() - start);
    const size_t share = (block + 8) / 9;
    std::array<std::string, 12> shares;
    for (size_t i = 0; i < 9; ++i) {
      // Keeps short blocks in range: 10 bytes have shares of 2, so share 6 would start at 12.
      // Clamped to 10, it takes nothing and is filled with zeros.
      const size_t from = std::min(block, i * share);
      shares[i] = data.substr(start + from, std::min(share, block - from));
      shares[i].resize(share, '\0');
    }
    for (size_t i = 9; i < 12; ++i) shares[i].assign(share, '\0');
    unsigned char* in[9];
    unsigned char* out[3];
    for (int i = 0; i < 9; ++i) in[i] = reinterpret_cast<unsigned char*>(&shares[i][0]);
    for (int i = 0; i < 3; ++i) out[i] = reinterpret_cast<unsigned char*>(&shares[9 + i][0]);
    ec_encode_data(static_cast<int>(share), 9, 3, tables, in, out);
    for (int i = 0; i < 12; ++i) fragments[i] += shares[i];
  }
  return fragments;
}

std::string ObjectName(const std::string& data) { return Sha1HexOf("object:" + data); }

std::string InterleavedObject(const std::string& hash, const std::array<std::string, 12>& fragments,
                              const std::vector<int>& indexes) {
  // All fragments have the same length, so the first one speaks for the rest.
  const size_t length = fragments[0].size();
  std::string out = hash + "." + std::to_string(length);
  for (int index : indexes) out += ":" + std::to_string(index) + "." + Sha1HexOf(fragments[index]);
  out += "\n";
  // Sends one slice of every requested fragment before the next slice: a length of 100000 goes out
  // as 65536 and then 34464 bytes. Each slice is preceded by its index and size as 32-bit numbers
  // in network byte order.
  for (size_t offset = 0; offset < length; offset += 65536) {
    const size_t size = std::min<size_t>(65536, length - offset);
    for (int index : indexes) {
      const uint32_t header[2] = {htonl(static_cast<uint32_t>(index)), htonl(static_cast<uint32_t>(size))};
      out.append(reinterpret_cast<const char*>(header), sizeof header);
      out.append(fragments[index], offset, size);
    }
  }
  return out;
}

// Sends each fragment complete, with its own name line and size line, in the order of indexes. The
// optional SHA-1 covers that fragment, not the whole object.
std::string PerFragmentObject(const std::string& hash, const std::array<std::string, 12>& fragments,
                              const std::vector<int>& indexes, bool withSha1) {
  std::string out;
  for (int index : indexes) {
    out += std::to_string(index) + "." + hash + (withSha1 ? "." + Sha1HexOf(fragments[index]) : "") + "\n";
    out += std::to_string(fragments[index].size()) + "\n" + fragments[index];
  }
  return out;
}

}  // namespace testserver_testing
