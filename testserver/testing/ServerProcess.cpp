/*
 * Runs the testserver program as a child and talks to it through its standard streams.
 * PrepareServer must come first, since the constructor passes the paths of the files it wrote. The
 * constructor and Control both read through ReadLine, which keeps unread output in buffered_, so a
 * partial line survives until the next call. The process id tells whether there is still a child
 * to stop: the destructor, Terminate and Kill check it.
 */
#include "testserver/testing/ServerProcess.h"

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace testserver_testing {

namespace {

// The stream closes on return, so the text is written out before a server can be started on it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Expects the server beside the running test program: /build/tests gives /build/testserver.
// Without a slash, rfind's npos plus 1 is 0 and the bare name remains.
std::string ServerProgram() {
  const std::string self = platform::testing::ThisProgram();
  return self.substr(0, self.rfind('/') + 1) + "testserver";
}

}  // namespace

ServerSetup PrepareServer(const std::string& directory, const std::string& accountsText,
                          const std::string& commonName, long notAfterSeconds) {
  platform::testing::TestPki pki;
  // A negative end makes a certificate that has already expired. Its start then moves to an hour
  // before that end, so that the start still precedes it: -7200 gives -10800, while the default
  // end starts at -3600.
  const platform::testing::TestCertificate certificate =
      pki.Issue(commonName, {commonName}, notAfterSeconds < 0 ? notAfterSeconds - 3600 : -3600, notAfterSeconds);
  ServerSetup setup;
  setup.directory = directory;
  // Only named here, not created.
  setup.stateDirectory = directory + "/state";
  setup.caPem = pki.CaPem();
  setup.accountsFile = directory + "/accounts";
  WriteFile(directory + "/server.pem", certificate.certificatePem);
  WriteFile(directory + "/server.key", certificate.keyPem);
  WriteFile(setup.accountsFile, accountsText);
  return setup;
}

ServerProcess::ServerProcess(const ServerSetup& setup, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"--state",    setup.stateDirectory,
                                    "--cert",     setup.directory + "/server.pem",
                                    "--key",      setup.directory + "/server.key",
                                    "--accounts", setup.accountsFile};
  words.insert(words.end(), arguments.begin(), arguments.end());
  platform::testing::ProcessOptions options;
  // A test that dies takes its server with it.
  options.endsWithTest = true;
  platform::testing::ChildPipes pipes;
  pipes.input = true;
  pipes.output = true;
  process_ = platform::testing::ChildProcess(ServerProgram(), words, options, pipes);
  if (!process_.Started()) {
    ADD_FAILURE() << "cannot start " << ServerProgram();
    return;
  }
  std::string line;
  // The ten seconds apply to each line. Lines with unknown names are skipped.
  while (ReadLine(line, 10000)) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    // For "data-port 4711" the space is at 9, so the number is read from position 10. A line
    // without a space, such as "ready", is all name.
    const int value = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    if (name == "client-port") clientPort_ = value;
    else if (name == "data-port") dataPort_ = value;
    else if (name == "update-port") updatePort_ = value;
    else if (name == "ready") {
      ready_ = true;
      // Reading stops here, so the ports have to be printed before "ready".
      break;
    }
  }
  if (!ready_) ADD_FAILURE() << "the server did not report ready";
}

ServerProcess::~ServerProcess() {
  if (process_.Id() != 0) Terminate();
}

// Returns the line without its line feed. On false, line is unchanged and any partial text stays
// in buffered_.
bool ServerProcess::ReadLine(std::string& line, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const size_t feed = buffered_.find('\n');
    if (feed != std::string::npos) {
      line = buffered_.substr(0, feed);
      buffered_.erase(0, feed + 1);
      return true;
    }
    // Recomputed on every pass, so output arriving in small pieces cannot extend the wait beyond
    // the one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::string got = process_.ReadOutput(left);
    // Nothing within the time left is the end of the wait; nothing before
    // it, the end of the server's output.
    if (got.empty()) return false;
    buffered_ += got;
  }
}

// Lines "a", "b" and "end" give "a\nb\n". If the output stops before "end", the lines read so far
// are returned.
std::string ServerProcess::Control(const std::string& line) {
  if (!process_.Write(line + "\n")) return "";
  std::string answer, reply;
  while (ReadLine(reply, 20000) && reply != "end") answer += reply + "\n";
  return answer;
}

int ServerProcess::WaitFor(int milliseconds) { return process_.Wait(std::chrono::milliseconds(milliseconds)).Code(); }

int ServerProcess::Quit() {
  // A failed write returns without waiting; the child is then left to Terminate, Kill or the
  // destructor.
  if (!process_.Write("quit\n")) return -1;
  return WaitFor(10000);
}

int ServerProcess::Terminate() {
  // Also the result when the process is already reaped, so -1 does not by itself mean a signal
  // ended it.
  if (process_.Id() == 0) return -1;
  return process_.End(std::chrono::seconds(5)).Code();
}

void ServerProcess::Kill() {
  if (process_.Id() == 0) return;
  process_.Signal(platform::testing::ChildSignal::Kill);
  // Waiting after the signal is what reaps the child.
  process_.Wait(std::chrono::seconds(10));
}

}  // namespace testserver_testing
