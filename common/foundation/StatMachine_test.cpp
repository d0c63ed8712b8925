/*
 * Checks the provider that asks the file system on each Stat, using files in a test directory
 * mapped to drive Q:. Helpers join the 32-bit halves of sizes and times so that they compare as
 * single numbers. Stat returns a pointer into the fixture's one machine_, so a test reads a record
 * before its next Stat, unless the overwriting is what it checks. Store must hand back its
 * argument and leave later Stats unaffected.
 */
#include "common/foundation/StatMachine.h"

#include "platform/paths.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// File times count 100 ns since 1601; Unix seconds start 11644473600 s later.
uint64_t FileTimeOfUnix(int64_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ULL) * 10000000ULL; }

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

uint64_t SizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) + data.nFileSizeLow;
}

// A byte comparison is sound here because the fields fill the 36-byte record without padding.
bool IsAllZero(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  const WIN32_FILE_ATTRIBUTE_DATA zero = WIN32_FILE_ATTRIBUTE_DATA();
  return std::memcmp(&data, &zero, sizeof data) == 0;
}

// Q: mapped to a fresh folder for the files a test makes.
class StatMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // test queries it.
  void WriteFile(const std::string& name, const std::string& bytes) { std::ofstream(root_ + "/" + name) << bytes; }

  std::string root_;
  ConcreteStatMachine machine_;
};

TEST_F(StatMachineTest, AMissingPathReadsAsZeros) {
  // Covers a missing file, a missing parent folder and a drive this fixture doesn't map.
  for (const char* path : {"Q:\\missing.txt", "Q:\\missing\\deeper.txt", "R:\\x", ""}) {
    SCOPED_TRACE(path);
    const WIN32_FILE_ATTRIBUTE_DATA* data = machine_.Stat(path);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(IsAllZero(*data));
  }
}

TEST_F(StatMachineTest, AFileHasItsSizeAndTimes) {
  WriteFile("file.txt", "hello");
  const std::string path = root_ + "/file.txt";
  const int64_t written = 1300000000;  // 2011-03-13
  // The access time lies 60 s before the write time, so swapped fields would show. The write time
  // becomes (1300000000 + 11644473600) * 10000000 = 129444736000000000 ticks.
  platform::testing::SetFileTimes(path, written - 60, written);

  const WIN32_FILE_ATTRIBUTE_DATA* data = machine_.Stat("Q:\\file.txt");
  EXPECT_EQ(data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(data->dwFileAttributes, 0u);
  EXPECT_EQ(SizeOf(*data), 5u);
  EXPECT_EQ(Ticks(data->ftLastWriteTime), FileTimeOfUnix(written));
  EXPECT_EQ(Ticks(data->ftLastAccessTime), FileTimeOfUnix(written - 60));
  // The test doesn't set the creation time, so it can only expect that there is one.
  EXPECT_NE(Ticks(data->ftCreationTime), 0u);
}

TEST_F(StatMachineTest, TheSizeIsTheHighHalfTimesTwoToThe32PlusTheLowHalf) {
  // Sparse, so it costs no space.
  const uint64_t size = (5ULL << 32) + 7;
  // The size is 5 * 4294967296 + 7 = 21474836487, which gives each half a different value that
  // isn't zero.
  const std::string path = root_ + "/big.bin";
  WriteFile("big.bin", "");
  std::filesystem::resize_file(path, size);
  const WIN32_FILE_ATTRIBUTE_DATA* data = machine_.Stat("Q:\\big.bin");
  EXPECT_EQ(data->nFileSizeHigh, 5u);
  EXPECT_EQ(data->nFileSizeLow, 7u);
  EXPECT_EQ(SizeOf(*data), size);
}

TEST_F(StatMachineTest, ADirectoryHasTheDirectoryBit) {
  std::filesystem::create_directories(root_ + "/dir");
  // A trailing backslash and the root of the drive must work as well as the plain name.
  for (const char* path : {"Q:\\dir", "Q:\\dir\\", "Q:\\"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(machine_.Stat(path)->dwFileAttributes & 0x10u, 0u);
  }
}

TEST_F(StatMachineTest, EachStatReplacesTheRecordInPlace) {
  WriteFile("file.txt", "hello");
  std::filesystem::create_directories(root_ + "/dir");
  WIN32_FILE_ATTRIBUTE_DATA* first = machine_.Stat("Q:\\file.txt");
  EXPECT_EQ(SizeOf(*first), 5u);
  WIN32_FILE_ATTRIBUTE_DATA* second = machine_.Stat("Q:\\dir");
  // Both pointers name the same record, so first now describes the folder and its old size of 5 is
  // gone.
  EXPECT_EQ(second, first);
  EXPECT_NE(first->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(SizeOf(*first), 0u);
  // A failed query zeroes what the previous one left.
  EXPECT_EQ(machine_.Stat("Q:\\missing"), first);
  EXPECT_TRUE(IsAllZero(*first));
}

TEST_F(StatMachineTest, StoreHandsBackWhatItWasGiven) {
  WIN32_FIND_DATAW found = WIN32_FIND_DATAW();
  found.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  found.nFileSizeLow = 42;
  found.ftLastWriteTime.dwLowDateTime = 7;
  WIN32_FILE_ATTRIBUTE_DATA* fromFind = machine_.Store("Q:\\a.txt", &found);
  EXPECT_EQ(static_cast<void*>(fromFind), static_cast<void*>(&found));
  // The find record's leading fields read as the attribute record.
  EXPECT_EQ(fromFind->dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(fromFind->nFileSizeLow, 42u);
  EXPECT_EQ(fromFind->ftLastWriteTime.dwLowDateTime, 7u);

  WIN32_FILE_ATTRIBUTE_DATA data = WIN32_FILE_ATTRIBUTE_DATA();
  data.nFileSizeHigh = 1;
  EXPECT_EQ(machine_.Store("Q:\\b.txt", &data), &data);
  EXPECT_EQ(data.nFileSizeHigh, 1u);

  // Nothing was remembered: the file system answers for the path.
  EXPECT_TRUE(IsAllZero(*machine_.Stat("Q:\\a.txt")));
}

TEST_F(StatMachineTest, TheInterfaceDefaultsDoNothing) {
  WriteFile("file.txt", "hello");
  // Held through the interface, so Lock, Unlock and Clear run the base class's empty versions.
  std::unique_ptr<StatMachine> machine(new ConcreteStatMachine);
  machine->Lock();
  machine->Clear();
  EXPECT_EQ(SizeOf(*machine->Stat("Q:\\file.txt")), 5u);
  machine->Unlock();
  machine->Clear();
  EXPECT_EQ(SizeOf(*machine->Stat("Q:\\file.txt")), 5u);
}

}  // namespace
