#include "testserver/testing/ServerProcess.h"

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestPki.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testserver_testing {

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ServerProgram() {
  const std::string self = platform::testing::ThisProgram();
  return self.substr(0, self.rfind('/') + 1) + "testserver";
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ServerSetup PrepareServer(const std::string& directory, const std::string& accountsText,
                          const std::string& commonName, long notAfterSeconds) {
  platform::testing::TestPki pki;
  const platform::testing::TestCertificate certificate =
      pki.Issue(commonName, {commonName}, notAfterSeconds < 0 ? notAfterSeconds - 3600 : -3600, notAfterSeconds);
  ServerSetup setup;
  setup.directory = directory;
  setup.stateDirectory = directory + "/state";
  setup.caPem = pki.CaPem();
  setup.accountsFile = directory + "/accounts";
  WriteFile(directory + "/server.pem", certificate.certificatePem);
  WriteFile(directory + "/server.key", certificate.keyPem);
  WriteFile(setup.accountsFile, accountsText);
  return setup;
}

ServerProcess::ServerProcess(const ServerSetup& setup, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {ServerProgram(),    "--state", setup.stateDirectory,
                                    "--cert",           setup.directory + "/server.pem",
                                    "--key",            setup.directory + "/server.key",
                                    "--accounts",       setup.accountsFile};
  words.insert(words.end(), arguments.begin(), arguments.end());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the server";
    return;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << words[0];
    return;
  }
  std::string line;
  while (ReadLine(line, 10000)) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const int value = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    if (name == "client-port") clientPort_ = value;
    else if (name == "data-port") dataPort_ = value;
    else if (name == "update-port") updatePort_ = value;
    else if (name == "ready") {
      ready_ = true;
      break;
    }
  }
  if (!ready_) ADD_FAILURE() << "the server did not report ready";
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Terminate();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool ServerProcess::ReadLine(std::string& line, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const size_t feed = buffered_.find('\n');
    if (feed != std::string::npos) {
      line = buffered_.substr(0, feed);
      buffered_.erase(0, feed + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry = {output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    buffered_.append(buffer, static_cast<size_t>(got));
  }
}

std::string ServerProcess::Control(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string answer, reply;
  while (ReadLine(reply, 20000) && reply != "end") answer += reply + "\n";
  return answer;
}

int ServerProcess::Reap(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return ExitCode(status);
    }
    if (done < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int ServerProcess::WaitFor(int milliseconds) { return Reap(milliseconds); }

int ServerProcess::Quit() {
  const char line[] = "quit\n";
  if (::write(input_, line, sizeof line - 1) != sizeof line - 1) return -1;
  return Reap(10000);
}

int ServerProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = Reap(5000);
  if (pid_ > 0) Kill();
  return code;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(10000);
}

}  // namespace testserver_testing
