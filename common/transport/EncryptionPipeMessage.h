// A client's request to set the encryption type and the user's keys.
// Only administrators may send it (the service checks).
//
// Body, in order:
//
//   int32  encryption type: 0 "default" (the service's default key), 1
//          "blowfish" or 17 "aes" (the user's own key)
//   int64  n, byte count of the user key
//   n      the user key (required for types 1 and 17, empty for 0)
//   1      escrow flag: the user agrees that the key is deposited with the
//          servers
//   int64  m, byte count of the key record
//   m      the key record: the key list serialised (see KeyList)
//
// n + m + 21 bytes. The key record came later: a reader takes it only when
// more than eight bytes remain after the flag. A record that does not parse
// is no error of the message: the key list is then empty.
#pragma once

#include "common/settings/KeyList.h"
#include "common/transport/PipeMessage.h"

class EncryptionPipeMessage : public PipeMessageBase {
 public:
  EncryptionPipeMessage(int32_t encryptionType, const MemoryBuffer& userKey, bool escrow, const KeyList& keys);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  static std::unique_ptr<EncryptionPipeMessage> Read(const MemoryBuffer& body);

  int32_t GetEncryptionType() const { return m_encryptionType; }
  const MemoryBuffer& GetUserKey() const { return m_userKey; }
  bool GetEscrow() const { return m_escrow; }
  const KeyList& GetKeys() const { return m_keys; }

 private:
  int32_t m_encryptionType;
  MemoryBuffer m_userKey;
  bool m_escrow;
  KeyList m_keys;
};
