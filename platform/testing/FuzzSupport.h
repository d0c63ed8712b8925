// What the fuzz targets share: the start-up a test program's main does
// (the UTF-8 locale, the framework, no log output), and a scratch folder
// for a target whose reader works on files: made
// once per process in a fresh machine root (on /dev/shm when there is one,
// so a database commit costs no disk write), and removed with everything in
// it when the process ends normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace testing {

// Makes the scratch folder and its machine root, sets the UTF-8 locale, initialises the framework for the life of the
// process and turns its logging off (millions of refused inputs would each
// log a line). Call from LLVMFuzzerInitialize.
void InitializeFuzzTarget();

// The Linux path of the folder; the first call makes it and points
// PLATFORM_ROOT at a machine root inside it.
const std::string& FuzzScratchFolder();
// The Windows path of a file in the folder.
std::wstring FuzzScratchWindowsPath(const std::string& name);
// Writes the bytes to the file in the folder, replacing it.
void WriteFuzzScratchFile(const std::string& name, const void* data, size_t size);

// The far end of a fuzz target's TCP connections on 127.0.0.1: a listener
// made on the first call, at a port the system chose. The reader under test
// connects to it, then ServeFuzzReply takes that connection, writes the
// bytes and ends the stream (what the client sends stays unread); the
// connection is closed at the next call.
uint16_t FuzzPeerPort();
void ServeFuzzReply(const void* data, size_t size);

}  // namespace testing
}  // namespace platform
