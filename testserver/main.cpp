// testserver: the backup servers' part for tests and the demo, on loopback.
//
//   testserver --state <dir> --cert <pem> --key <pem> [--accounts <file>]
//              [--client-port <n>] [--data-port <n>] [--update-port <n>]
//              [--protocol-version <a.b.c.d>] [--time-limit <seconds>]
//              [--idle-seconds <n>]
//
// Prints "client-port <n>", "data-port <n>", "update-port <n>" and "ready",
// then reads control lines on its standard input (Server::Control) and
// answers them on its standard output. Ends on SIGTERM or SIGINT, on a
// "quit" line, or when the time limit has passed.
#include "testserver/Server.h"
#include "testserver/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  (void)ignored;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "testserver: %s\nusage: testserver --state <dir> --cert <pem> --key <pem> [--accounts <file>]"
               " [--client-port <n>] [--data-port <n>] [--update-port <n>] [--protocol-version <a.b.c.d>]"
               " [--time-limit <seconds>] [--idle-seconds <n>]\n",
               problem.c_str());
  return 2;
}

// Waits for the end: a signal, "quit", end of the time limit. Other lines
// are control commands.
void RunUntilStopped(testserver::Server& server, int timeLimitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
  bool input = true;
  std::string pending;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeLimitSeconds > 0 && left.count() <= 0) return;
    pollfd entries[2] = {{stopPipe[0], POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
    const int wait = timeLimitSeconds > 0 ? static_cast<int>(std::min<long long>(left.count(), 1000)) : 1000;
    if (::poll(entries, 2, wait) <= 0) continue;
    if (entries[0].revents) return;
    if (!entries[1].revents) continue;
    char buffer[4096];
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) {
      input = false;  // no more control lines; the other ways to stop remain
      continue;
    }
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      std::string line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line == "quit") return;
      std::cout << server.Control(line) << std::flush;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testserver::ServerOptions options;
  int timeLimit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + option);
    const std::string value = argv[++i];
    const auto number = [&]() {
      const std::optional<int64_t> parsed = testserver::ParseInt(value);
      if (!parsed || *parsed < 0 || *parsed > 0x7FFFFFFF) throw std::invalid_argument(option);
      return static_cast<int>(*parsed);
    };
    try {
      if (option == "--state") options.stateDirectory = value;
      else if (option == "--cert") options.certificateFile = value;
      else if (option == "--key") options.keyFile = value;
      else if (option == "--accounts") options.accountsFile = value;
      else if (option == "--client-port") options.clientPort = number();
      else if (option == "--data-port") options.dataPort = number();
      else if (option == "--update-port") options.updatePort = number();
      else if (option == "--time-limit") timeLimit = number();
      else if (option == "--idle-seconds") options.idleSeconds = number();
      else if (option == "--protocol-version") {
        const std::optional<uint64_t> version = testserver::ParseVersion(value);
        if (!version) return Usage("not a version: " + value);
        options.protocolVersion = *version;
      } else {
        return Usage("unknown option " + option);
      }
    } catch (const std::invalid_argument&) {
      return Usage("not a number: " + value);
    }
  }
  if (options.stateDirectory.empty() || options.certificateFile.empty() || options.keyFile.empty())
    return Usage("--state, --cert and --key are needed");

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    testserver::Server server(options);
    server.Start();
    std::cout << "client-port " << server.ClientPort() << "\n"
              << "data-port " << server.DataPort() << "\n"
              << "update-port " << server.UpdatePort() << "\n"
              << "ready" << std::endl;
    RunUntilStopped(server, timeLimit);
    server.Stop();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "testserver: %s\n", failure.what());
    return 1;
  }
  return 0;
}
