// The test server as a real process for its tests and benchmarks: started
// on a state directory with a certificate of a test authority and an
// accounts file, its printed ports read from its standard output, control
// lines written to its standard input, and stopped and reaped when the
// object ends (SIGTERM, then SIGKILL after five seconds).
#pragma once

#include "platform/testing/ChildProcess.h"

#include <string>
#include <vector>

namespace testserver_testing {

struct ServerSetup {
  std::string directory;     // holds the certificate, key and accounts file
  std::string stateDirectory;
  std::string caPem;         // what a client trusts
  std::string accountsFile;
};

// Writes a fresh certificate (by default for "localhost", valid for a day)
// with its key and the accounts text into the directory; the state
// directory is <directory>/state.
ServerSetup PrepareServer(const std::string& directory, const std::string& accountsText,
                          const std::string& commonName = "localhost", long notAfterSeconds = 86400);

class ServerProcess {
 public:
  // Starts the server and waits (at most ten seconds) for "ready"; a server
  // that does not get there fails the test that started it.
  explicit ServerProcess(const ServerSetup& setup, const std::vector<std::string>& arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Ready() const { return ready_; }
  int ClientPort() const { return clientPort_; }
  int DataPort() const { return dataPort_; }
  int UpdatePort() const { return updatePort_; }
  // The server's process id; 0 once it has been reaped.
  platform::testing::ProcessId Pid() const { return process_.Id(); }

  // A control line; its answer without the closing "end" line.
  std::string Control(const std::string& line);
  // Sends "quit" and waits for the exit (at most ten seconds): the exit code,
  // or -1 when it did not end (or a signal ended it).
  int Quit();
  // Terminate and the wait (Kill after five seconds): the exit code, or -1
  // when a signal ended it.
  int Terminate();
  // Kill and reaped.
  void Kill();
  // Sends the signal without waiting, for a test's action on another
  // thread; the test reaps the server afterwards (Kill, Terminate).
  bool Signal(platform::testing::ChildSignal signal) { return process_.Signal(signal); }
  // Waits up to the time for the process to end by itself: its exit code, or
  // -1 while it still runs.
  int WaitFor(int milliseconds);

 private:
  bool ReadLine(std::string& line, int milliseconds);

  platform::testing::ChildProcess process_;
  std::string buffered_;
  bool ready_ = false;
  int clientPort_ = 0, dataPort_ = 0, updatePort_ = 0;
};

}  // namespace testserver_testing
