/*
 * Answers HTTP requests on one connection, one after the other. A loop reads a request into a
 * plain structure, and a session object turns it into a reply or into the decision to end the
 * connection. Each request is logged, then given to the injected faults, which may delay, replace
 * or cut the reply, and otherwise dispatched by path to a handler working on the shared store and
 * fixture. Most refusals in the handlers are texts with status 200, because the client reads the
 * outcome from the body. The session keeps the header names to omit for the current request, so a
 * session must serve one connection from one thread.
 */
#include "testserver/HttpService.h"

#include "testserver/Channel.h"
#include "testserver/Text.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace testserver {

namespace {

// Limits two things: the length passed to each ReadLine, and the sum of the header lines in
// ReadRequest. The request line is not part of that sum.
constexpr size_t kMostHeadBytes = 65536;
// 1 MiB, the most SkipBody reads whatever Content-Length claims.
constexpr int64_t kBandwidthBody = 1048576;
const char kHttpInvalidPassword[] = "ERROR: INVALID PASSWORD";

struct Request {
  std::string method;
  // The target as it came, query included: for "/client/get_config?user=x" the path is
  // "/client/get_config" and the query "user=x", neither of them decoded.
  std::string target;
  std::string path;
  std::string query;
  // The request line and the headers with "\n" endings, kept for the request log. It holds
  // credentials, so it goes through RedactHttpHead before it is written.
  std::string head;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
};

// Starts as an empty 200, so a handler sets just what differs. Content-Length is not among the
// headers, since Send derives it from the body.
struct Reply {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
};

// False means the connection cannot go on: it ended, or the request line or the size of the head
// was unacceptable. No error reply is sent for these. A body is left unread on the channel, and
// whoever handles the request must take it off.
bool ReadRequest(Channel& channel, Request& request) {
  std::string line;
  size_t total = 0;
  // Blank lines between requests are skipped.
  do {
    if (!channel.ReadLine(line, kMostHeadBytes)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  } while (line.empty());
  request.head = line + "\n";
  // Query values may come unencoded, spaces and all: the target is what
  // lies between the method and the version.
  const size_t first = line.find(' '), last = line.rfind(' ');
  // With one space both positions are equal, and with two adjacent ones the target would be empty;
  // both are refused. "GET /a b HTTP/1.0" passes and gives the target "/a b".
  if (first == std::string::npos || last <= first + 1) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
  for (;;) {
    if (!channel.ReadLine(line, kMostHeadBytes)) return false;
    total += line.size();
    if (total > kMostHeadBytes) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The empty line ends the head, and this is the one successful way out of the function.
    if (line.empty()) return true;
    request.head += line + "\n";
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // emplace keeps an existing entry, so the first of several equal headers counts.
    request.headers.emplace(Lower(line.substr(0, colon)), value);
  }
}

std::string Header(const Request& request, const std::string& lowerName) {
  const auto found = request.headers.find(lowerName);
  return found == request.headers.end() ? std::string() : found->second;
}

// The query by its keys. Values may come unencoded, so a piece after "&"
// that does not start with one of the keys belongs to the value before it
// (with no keys given, any lower-case name starts a value).
std::map<std::string, std::string> ParseQuery(const std::string& query, const std::set<std::string>& keys) {
  std::map<std::string, std::string> values;
  std::string current;
  // With the keys alias and sid, "alias=A&B&x=1&sid=S" gives alias "A&B&x=1" and sid "S": "B" has
  // no equals sign and "x" is no key, so both go back to the value before them with their "&".
  for (const std::string& piece : Split(query, '&')) {
    const size_t equals = piece.find('=');
    const std::string key = piece.substr(0, equals);
    const bool named = keys.empty() ? !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") ==
                                                             std::string::npos
                                    : keys.count(key) || StartsWith(key, "os");
    // The first piece with an equals sign is taken under its name even when that is no key, so
    // later pieces have a value to belong to. Names starting with "os" count as keys for every
    // caller.
    if (equals != std::string::npos && (named || values.empty())) {
      current = key;
      // A key that comes twice keeps its last value, unlike a header.
      values[current] = piece.substr(equals + 1);
    } else if (!current.empty()) {
      values[current] += "&" + piece;
    }
  }
  return values;
}

std::string Value(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// Reads the standard Basic credential, Base64 of "<sha1 hex of the user
// name>:<password>". Anything else is refused; the log line names what
// form arrived.
std::optional<Account> CheckCredential(const ServerContext& context, const Request& request,
                                       const std::string& who) {
  const std::string header = Header(request, "authorization");
  if (!StartsWith(header, "Basic ")) {
    context.log->Write(who, "credential refused: no Basic credential");
    return std::nullopt;
  }
  const std::string credential = header.substr(6);
  const std::optional<std::string> decoded = Base64Decode(credential);
  // 40 hex digits and the colon make 41 bytes, the shortest credential accepted here; the password
  // after them may be empty.
  if (!decoded || decoded->size() < 41 || (*decoded)[40] != ':') {
    // 41 bytes encode to 56 Base64 characters, the last one "=" because 41 leaves a remainder of 2
    // when divided by 3. A "=" at index 55 with more text behind it therefore shows that the hash
    // and colon were encoded alone.
    const std::string form = credential.size() > 56 && credential[55] == '=' && Base64Decode(credential.substr(0, 56))
                                 ? "Base64 of the name hash and colon, then the raw password"
                                 : "not Base64 of hash:password";
    context.log->Write(who, "credential refused: form " + form);
    return std::nullopt;
  }
  const std::optional<Account> account = context.store->FindAccount(decoded->substr(0, 40));
  if (!account || account->password != decoded->substr(41)) {
    // One message covers both cases, and neither the hash nor the password goes into it.
    context.log->Write(who, "credential refused: unknown account or wrong password");
    return std::nullopt;
  }
  return account;
}

// Sets a header without making a second one: names are compared without regard to case, and a
// match keeps its place and spelling but takes the new value. GetConfig relies on this to let
// later sources override earlier ones.
void AddHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& header : headers)
    if (Lower(header.first) == Lower(name)) {
      header.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

Reply Body(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

// The body stays empty, so the client sees Content-Length 0.
Reply Status(int status, const std::string& reason) {
  Reply reply;
  reply.status = status;
  reply.reason = reason;
  return reply;
}

// The name under which faults are set: "/client/get_config" gives "get_config", "/dev/null" gives
// "dev/null". The update file's path is configurable, so Answer names it "update" before coming
// here.
std::string Endpoint(const std::string& path) {
  if (StartsWith(path, "/client/")) return path.substr(8);
  return path.empty() ? path : path.substr(1);
}

// The client learns just whether a non-default type is set: the stored 1 and 17 both become "1", 0
// stays "0", and a machine without a choice is "NOT SET".
std::string EncryptionWord(const std::optional<int>& type) {
  if (!type) return "NOT SET";
  return *type == 0 ? "0" : "1";
}

// The context is held by reference and must outlive the session. Answer is the entry point and
// returns whether another request may follow.
class HttpSession {
 public:
  HttpSession(const ServerContext& context, const std::string& who) : context_(context), who_(who) {}

  // The reply to one request, faults applied; false: the connection ends.
  bool Answer(Channel& channel, const Request& request) {
    const UpdateFile* update = context_.fixture->update ? &*context_.fixture->update : nullptr;
    const std::string endpoint = update && request.path == update->urlPath ? "update" : Endpoint(request.path);
    // Logged before any delay, so a request whose reply is being held can already be seen in the
    // log.
    context_.log->Write(who_, RedactHttpHead(request.head));
    // Names left from the previous request on this connection would otherwise be omitted again.
    omitted_.clear();
    if (std::optional<Fault> delay = context_.faults->Take(endpoint, "delay")) {
      const std::optional<int64_t> ms = ParseInt(delay->value);
      // A client that gives up ends the wait: a held reply keeps no thread
      // of the server's busy after it.
      if (ms && *ms > 0 && !channel.WaitUnlessHungUp(std::min<int64_t>(*ms, 60000))) return false;
    }
    Reply reply;
    // A delay combines with what follows, but status goes before body: when a status fault is
    // taken, a waiting body fault is not asked for and stays for a later request.
    if (std::optional<Fault> status = context_.faults->Take(endpoint, "status")) {
      const std::optional<int64_t> code = ParseInt(status->value);
      // A value that is no number gives 503. Codes other than 503 share the reason "Error".
      reply = Status(code ? static_cast<int>(*code) : 503, code && *code != 503 ? "Error" : "Service Unavailable");
      // The upload is already on its way; left unread, its bytes would be parsed as the next
      // request.
      if (request.path == "/dev/null") SkipBody(channel, request);
    } else if (std::optional<Fault> body = context_.faults->Take(endpoint, "body")) {
      reply = Body(UnescapeFaultText(body->value));
    } else {
      while (std::optional<Fault> omit = context_.faults->Take(endpoint, "omit-header")) omitted_.insert(Lower(omit->value));
      std::optional<Reply> served = Dispatch(channel, request, endpoint);
      // Just the bandwidth test comes back without a reply, and the connection ends with it.
      if (!served) return false;
      reply = *served;
    }
    return Send(channel, request, endpoint, reply);
  }

 private:
  std::optional<Reply> Dispatch(Channel& channel, const Request& request, const std::string& endpoint) {
    const UpdateFile* update = context_.fixture->update ? &*context_.fixture->update : nullptr;
    if (update && request.path == update->urlPath && (request.method == "GET" || request.method == "HEAD"))
      return Body(update->bytes);
    // The update listener stops here, so no account request is reachable through it.
    if (updatesOnly) return Status(404, "Not Found");
    if (request.path == "/dev/null") return Bandwidth(channel, request);
    if (request.path == "/404.html") return Status(404, "Not Found");
    // Served before the credential check: the user's hash in the query selects the account, and no
    // password is asked for.
    if (endpoint == "get_config") return GetConfig(request);
    if (!StartsWith(request.path, "/client/") || request.method != "GET") return Status(404, "Not Found");
    std::optional<Account> account = CheckCredential(context_, request, who_);
    // A refused credential is a 200 with this text, not a 401.
    if (!account) return Body(kHttpInvalidPassword);
    if (endpoint == "machine_get_info") return MachineGetInfo(request, *account);
    if (endpoint == "machine_set_encryption") return SetEncryption(request, *account);
    if (endpoint == "get_encryption_keys") return EncryptionKeys(*account);
    if (endpoint == "get_login_href") return Body(account->loginHref);
    if (endpoint == "get_machines") return GetMachines(*account);
    if (endpoint == "replace_machine") return ReplaceMachine(request, *account);
    if (endpoint == "set_seed_status") return SeedStatus(request, *account);
    if (endpoint == "log_transfer") return LogTransfer(request, *account);
    return Status(404, "Not Found");
  }

  Reply MachineGetInfo(const Request& request, const Account& account) {
    if (Header(request, "x-multi-dc") != "1") return Status(400, "Bad Request");
    const auto q = ParseQuery(request.query, {"machineid", "alias", "sid", "mac", "key_hash", "region", "country"});
    const std::string id = Value(q, "machineid");
    if (id.empty()) return Status(400, "Bad Request");
    // The row is written before it is read back, so a machine's first request already registers
    // it.
    context_.store->TouchMachine(account.key, id, PercentDecode(Value(q, "alias"), true), Value(q, "sid"),
                                 Value(q, "mac"), PercentDecode(Value(q, "region"), true), Value(q, "country"));
    const std::optional<MachineRow> machine = context_.store->GetMachine(account.key, id);
    std::string body;
    if (!omitted_.count("encryption")) body += "encryption:" + EncryptionWord(machine ? machine->encryption : std::nullopt) + "\n";
    // An account without a quota line sends "quota:-1", the default in the fixture.
    if (!omitted_.count("quota")) body += "quota:" + std::to_string(account.quotaKb) + "\n";
    return Body(body);
  }

  Reply GetConfig(const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") return Status(404, "Not Found");
    const auto q = ParseQuery(request.query, {"codename", "ver", "user", "machineid", "region", "country", "oemver",
                                              "platform", "arch"});
    const std::optional<Account> account = context_.store->FindAccount(Value(q, "user"));
    Reply reply;
    // Headers are layered: the common ones, the account's over them, then the update and seed
    // values. An unknown user still gets a 200 with the common headers and an empty body.
    reply.headers = context_.fixture->headers;
    if (account)
      for (const auto& header : account->headers) AddHeader(reply.headers, header.first, header.second);
    if (const UpdateFile* update = context_.fixture->update ? &*context_.fixture->update : nullptr) {
      bool named = false;
      for (const auto& header : reply.headers) named = named || Lower(header.first) == "update-url";
      // Clients fetch program code over https alone: the client host, which
      // serves the file too, unless the fixture names another address.
      if (!named)
        AddHeader(reply.headers, "Update-URL",
                  "https://localhost:" + std::to_string(context_.clientPort) + update->urlPath);
      // Replaces a configured Update-Hash too, so the hash belongs to the bytes really served.
      AddHeader(reply.headers, "Update-Hash", update->md5);
    }
    if (account) {
      const std::string seeds = context_.store->SeedStatuses(account->key);
      if (!seeds.empty()) AddHeader(reply.headers, "X-Seed-Statuses", seeds);
      reply.body = account->configDb;
    }
    return reply;
  }

  Reply SetEncryption(const Request& request, const Account& account) {
    const auto q = ParseQuery(request.query, {"machineid", "encryption", "key_hash"});
    const std::string word = Value(q, "encryption");
    // These three words are accepted; -1 marks any other, including a missing one.
    const int type = word == "default" ? 0 : word == "blowfish" ? 1 : word == "aes" ? 17 : -1;
    if (type < 0 || Value(q, "machineid").empty()) return Body("ERROR: INVALID ENCRYPTION TYPE");
    // Stays empty when the client sends no key, and EncryptionKeys then leaves the machine out.
    std::string escrow;
    const std::string key = Header(request, "x-encryption-key");
    if (!key.empty()) {
      const std::optional<std::string> bytes = Base64Decode(key);
      if (!bytes) return Body("ERROR: INVALID ENCRYPTION KEY");
      escrow = *bytes;
    }
    // The store decides whether the choice may still be made. A machine that has chosen blowfish
    // is refused when it asks for aes afterwards.
    if (!context_.store->SetEncryption(account.key, Value(q, "machineid"), type, escrow, Value(q, "key_hash")))
      return Body("ERROR: ENCRYPTION ALREADY SET");
    return Body("OK");
  }

  Reply EncryptionKeys(const Account& account) {
    std::string body;
    // The name is written as stored here, while GetMachines percent-encodes it.
    for (const MachineRow& machine : context_.store->Machines(account.key))
      if (!machine.escrowKey.empty()) body += machine.id + "," + machine.alias + "," + Base64Encode(machine.escrowKey) + "\n";
    return Body(body);
  }

  // Each line: the id, the name percent-encoded, the sid, and 1 when the
  // servers hold a backup of the machine (else 0).
  Reply GetMachines(const Account& account) {
    std::string body;
    for (const MachineRow& machine : context_.store->Machines(account.key))
      body += machine.id + "," + PercentEncode(machine.alias) + "," + machine.sid + "," +
              (machine.hasManifest ? "1" : "0") + "\n";
    return Body(body);
  }

  Reply ReplaceMachine(const Request& request, const Account& account) {
    const auto q = ParseQuery(request.query, {"machineid", "alias", "sid", "mac", "replace_machineid", "ver",
                                              "platform", "arch"});
    const std::string id = Value(q, "machineid"), old = Value(q, "replace_machineid");
    // The old machine must exist under this account, and this is checked before anything changes.
    if (id.empty() || old.empty() || !context_.store->GetMachine(account.key, old)) return Body("ERROR: UNKNOWN MACHINE");
    context_.store->ReplaceMachine(account.key, id, old);
    // After the replacement, the new id gets the name, sid and mac the client sent with it.
    context_.store->TouchMachine(account.key, id, PercentDecode(Value(q, "alias"), false), Value(q, "sid"),
                                 Value(q, "mac"), "", "");
    return Body("OK");
  }

  Reply SeedStatus(const Request& request, const Account& account) {
    const auto q = ParseQuery(request.query, {"status", "machineid", "serial_id", "encryption_key", "total_frags",
                                              "total_size"});
    const std::string status = Value(q, "status"), machine = Value(q, "machineid");
    if (machine.empty()) return Body("ERROR: MISSING MACHINE");
    // Values the client escapes must come in its own escape form; another
    // form is noted (never the value itself) and still served.
    std::vector<std::string> escaped = Split(Value(q, "serial_id"), ',');
    // The key is checked as one value. It is not split, as a comma may be part of it.
    escaped.push_back(Value(q, "encryption_key"));
    for (const std::string& value : escaped)
      if (ClientPercentEncode(PercentDecode(value, false)) != value) {
        context_.log->Write(who_, "set_seed_status: a value not in the client's escape form");
        context_.store->AddRecord("seed_escape", account.key, machine, "not the client's escape form");
        // One note for each request is enough, however many values differ.
        break;
      }
    if (status == "start") {
      // Split before decoding: "SER2,SER%2C3" is the two serials "SER2" and "SER,3". Decoding
      // first would make three of it.
      for (const std::string& serial : Split(Value(q, "serial_id"), ','))
        if (!serial.empty()) context_.store->SetSeedStatus(account.key, PercentDecode(serial, false), "pending");
      context_.store->SetSeedKey(account.key, machine, PercentDecode(Value(q, "encryption_key"), false));
      context_.store->SetMachineSeedStatus(account.key, machine, "start");
    } else if (status == "complete") {
      context_.store->SetSeedKey(account.key, machine, PercentDecode(Value(q, "encryption_key"), false));
      context_.store->SetMachineSeedStatus(account.key, machine, "complete");
      context_.store->AddRecord("seed_totals", account.key, machine,
                                "frags=" + Value(q, "total_frags") + " size=" + Value(q, "total_size"));
    } else if (status == "canceled") {
      context_.store->SetMachineSeedStatus(account.key, machine, "canceled");
      // Works on the account's seeds, not on those of one machine, since the canceling request
      // need not name the serials.
      context_.store->CancelSeeds(account.key);
    } else {
      return Body("ERROR: INVALID STATUS");
    }
    return Body("OK");
  }

  Reply LogTransfer(const Request& request, const Account& account) {
    const auto q = ParseQuery(request.query, {});
    // The query is kept whole and undecoded, so fields the server does not know are recorded too.
    context_.store->AddRecord("log_transfer", account.key, Value(q, "machineid"), request.query);
    return Body("");
  }

  // The bandwidth test: a plain "user:password" credential and 1 MiB of
  // body, counted; no reply is read, so none is sent. The client never uses
  // the connection again, so whatever else arrives until it closes is
  // counted as bytes after the body. The record is written at the close.
  std::optional<Reply> Bandwidth(Channel& channel, const Request& request) {
    const std::string header = Header(request, "authorization");
    // The credential is compared as plain text, not Base64. With no user in the fixture it counts
    // as refused, but the upload is still read and recorded.
    const bool known = !context_.fixture->bandwidthUser.empty() &&
                       header == "Basic " + context_.fixture->bandwidthUser + ":" + context_.fixture->bandwidthPassword;
    const int64_t received = SkipBody(channel, request);
    // Returns when the client stops sending, so the record below does not exist before that.
    const int64_t after = channel.Drain();
    std::string text = std::to_string(received) + " bytes";
    if (after > 0) text += ", " + std::to_string(after) + " bytes after the body";
    if (!known) text += ", credential refused";
    context_.store->AddRecord("bandwidth", "", "", text);
    context_.log->Write(who_, "bandwidth test: " + text);
    return std::nullopt;
  }

  int64_t SkipBody(Channel& channel, const Request& request) {
    const std::optional<int64_t> length = ParseInt(Header(request, "content-length"));
    int64_t received = 0;
    std::string piece;
    // A missing, unreadable or negative length reads nothing. The full 1 MiB is taken in 16 pieces
    // of 65536 bytes.
    for (int64_t left = length ? std::min<int64_t>(*length, kBandwidthBody) : 0; left > 0;) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(left, 65536));
      // A piece cut short is not counted: if the connection ends after 100000 bytes, 65536 are
      // reported.
      if (!channel.ReadExact(piece, take)) break;
      received += static_cast<int64_t>(take);
      left -= static_cast<int64_t>(take);
    }
    return received;
  }

  bool Send(Channel& channel, const Request& request, const std::string& endpoint, const Reply& reply) {
    // The connection is kept unless the client asks otherwise, for HTTP/1.0 requests too.
    const bool close = Lower(Header(request, "connection")) == "close";
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& header : reply.headers)
      if (!omitted_.count(Lower(header.first))) head += header.first + ": " + header.second + "\r\n";
    // The size of the full body even for HEAD. Omitted names do not apply to this line, as the
    // client needs it to find the end of the reply.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    // The head and the body in one write: the client takes the head from
    // its first receive.
    const std::string bytes = request.method == "HEAD" ? head : head + reply.body;
    context_.log->Write(who_, "reply " + std::to_string(reply.status) + " " + std::to_string(reply.body.size()) + " bytes");
    if (std::optional<Fault> split = context_.faults->Take(endpoint, "split")) {
      const std::optional<int64_t> size = ParseInt(split->value);
      // Without a usable size the reply goes out one byte at a time.
      channel.SplitWrites(size && *size > 0 ? static_cast<size_t>(*size) : 1);
    }
    if (context_.faults->Take(endpoint, "close-mid-reply")) {
      // Half of head and body together, so with a short body the cut falls inside the head.
      channel.Write(bytes.substr(0, bytes.size() / 2));
      channel.Close();
      return false;
    }
    const bool written = channel.Write(bytes);
    // Back to whole writes, or the split would last for the later replies on this connection.
    channel.SplitWrites(0);
    return written && !close;
  }

 public:
  bool updatesOnly = false;

 private:
  const ServerContext& context_;
  std::string who_;
  std::set<std::string> omitted_;
};

}  // namespace

void ServeHttp(const ServerContext& context, Channel& channel, const std::string& who, bool updatesOnly) {
  HttpSession session(context, who);
  session.updatesOnly = updatesOnly;
  Request request;
  while (ReadRequest(channel, request)) {
    if (!session.Answer(channel, request)) return;
    // Header values are added with the first one winning, so without a fresh request the previous
    // Authorization would outlive the one just sent.
    request = Request();
  }
}

}  // namespace testserver
