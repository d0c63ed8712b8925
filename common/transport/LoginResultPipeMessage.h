// The result of a sign-in, sent by the service to the asking client.
//
// Body, in order:
//
//   int32  result (0 on success, else the sign-in's failure code)
//   int64  quota in KB (-1 when the server gave none, 0 when the sign-in
//          failed before it was known)
//   int64  quota used in KB
//   int32  encryption type in force (bit 31 added when the type needs the
//          user's own key and the service holds none)
//   int64  count of keys
//   per key, in map order: int64 id count, the machine id, int64 name
//          count, the machine name, int64 key count, the key bytes
//   int64  count of the downloaded key
//   the downloaded key's bytes
//
// 32 fixed bytes before the keys and 8 after them. The key map is filled
// only by a sign-in with the setup flag; the downloaded key is the one
// fetched from the configuration's key address during such a sign-in.
#pragma once

#include "common/transport/MachineKeyEntry.h"
#include "common/transport/PipeMessage.h"

class LoginResultPipeMessage : public PipeMessageBase {
 public:
  // The bit added to the encryption type when the user's own key is missing.
  static constexpr uint32_t kUserKeyMissing = 0x80000000u;

  LoginResultPipeMessage(int32_t result, int64_t quota, int64_t quotaUsed, int32_t encryptionType,
                         MachineKeyMap keys, const MemoryBuffer& downloadedKey);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // A repeated machine id keeps its last entry.
  static std::unique_ptr<LoginResultPipeMessage> Read(const MemoryBuffer& body);

  int32_t GetResult() const { return m_result; }
  int64_t GetQuota() const { return m_quota; }
  int64_t GetQuotaUsed() const { return m_quotaUsed; }
  int32_t GetEncryptionType() const { return m_encryptionType; }
  const MachineKeyMap& GetKeys() const { return m_keys; }
  const MemoryBuffer& GetDownloadedKey() const { return m_downloadedKey; }

 private:
  int32_t m_result;
  int64_t m_quota;
  int64_t m_quotaUsed;
  int32_t m_encryptionType;
  MachineKeyMap m_keys;
  MemoryBuffer m_downloadedKey;
};
