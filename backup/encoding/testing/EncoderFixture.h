// What the encoder tests share: a machine with the source drive Q: and a
// temporary directory on T:, a Reed-Solomon coder, fixed keys, source files
// and the decoding of an encoded file's data fragments back into the
// encoded bytes (the coder is systematic: fragments 0 to 8 of each block
// are its nine slices).
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/testing/ScopedBranding.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/rs.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace encoding_testing {

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_q = platform::testing::MakeTestDirectory("q");
    m_t = platform::testing::MakeTestDirectory("t");
    std::filesystem::create_directories(m_t + "/tmp");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    ASSERT_TRUE(platform::SetDriveMapping(L'T', m_t));
    RefreshVolumeTable();
    {
      RegistryKey options(GetMachineRegistryPath() + "\\options");
      ASSERT_TRUE(options.Create());
      wxArrayString list;
      list.push_back("T:\\tmp");
      ASSERT_TRUE(options.SetMultiStringValue("tempdir", list));
    }
    InitOptionsSettings();
    InitTempDirs();
    ASSERT_EQ(GetTempDirs().size(), 1u);
    m_coder.reset(rs_init(9, 3, 4608));
    const std::string aesKey(32, '\x5a');
    m_aes.SetKey(aesKey.data(), true);
    m_blowfish.SetKey("blowfish key", 12);
  }
  void TearDown() override {
    EXPECT_EQ(OpenTempFiles(), 0u) << "fragment files still open";
    EXPECT_EQ(TempEntries(), 0u) << "names left in the temporary directory";
    ReleaseOptionsSettings();
  }

  // Writes a source file on Q: and gives its Windows path.
  wxString WriteSource(const std::string& name, const std::string& bytes) {
    std::ofstream(m_q + "/" + name, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                              static_cast<std::streamsize>(bytes.size()));
    return wxString::FromUTF8("Q:\\" + name);
  }

  // The source open for reading, with its attribute record.
  struct Source {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    ~Source() {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
  };
  void OpenSource(const wxString& path, Source& source, DWORD access = GENERIC_READ) {
    ASSERT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &source.attributes));
    source.handle = CreateFileW(path.wc_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(source.handle, INVALID_HANDLE_VALUE);
  }

  // A fragment's bytes, read through its reader from the start.
  static std::string Fragment(const EncodedFile& file, size_t index) {
    wxInputStream& reader = file.GetFragmentReader(index);
    reader.SeekI(0);
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const size_t got = reader.Read(buffer, sizeof buffer).LastRead();
      if (got == 0) break;
      bytes.append(buffer, got);
    }
    reader.SeekI(0);
    return bytes;
  }

  // The encoded data of `total` bytes from the data fragments.
  static std::string Decode(const EncodedFile& file, int64_t total) {
    std::vector<std::string> fragments;
    for (size_t i = 0; i < 9; ++i) fragments.push_back(Fragment(file, i));
    std::string data;
    size_t at = 0;
    for (int64_t left = total; left > 0;) {
      const size_t block = static_cast<size_t>(std::min<int64_t>(left, 4608));
      const size_t slice = (block + 8) / 9;
      std::string coded;
      for (size_t i = 0; i < 9; ++i) coded += fragments[i].substr(at, slice);
      data += coded.substr(0, block);
      at += slice;
      left -= static_cast<int64_t>(block);
    }
    return data;
  }

  // Descriptors of this process open on files below the temporary
  // directory (named or not).
  size_t OpenTempFiles() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code gone;  // a descriptor closed since the listing
      const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
      if (gone) continue;
      if (target.string().rfind(m_t + "/", 0) == 0) ++count;
    }
    return count;
  }
  // Entries anywhere below the temporary directory, the private directory
  // itself not counted.
  size_t TempEntries() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_t + "/tmp"))
      if (!entry.is_directory()) ++count;
    return count;
  }

  std::string m_q;
  std::string m_t;
  testing_support::ScopedBranding m_branding;
  std::unique_ptr<rs_handle, CoderFree> m_coder;
  AesKeySchedule m_aes;
  BlowfishKeySchedule m_blowfish;
};

// The Blowfish stored form of a plaintext: PKCS#7 padding, then ECB.
inline std::string BlowfishStoredForm(const BlowfishKeySchedule& schedule, std::string plain) {
  const size_t p = 8 - plain.size() % 8;
  plain.append(p, static_cast<char>(p));
  std::string out(plain.size(), '\0');
  schedule.Encrypt(plain.data(), &out[0], plain.size());
  return out;
}

}  // namespace encoding_testing
