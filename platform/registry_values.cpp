// Values: RegQueryValueExW, RegSetValueExW, RegDeleteValueW and
// RegEnumValueW. A value a grant covers is read and written in its grant
// file, at that file's root key (registry_grants.cpp).
#include "platform/registry.h"

#include "platform/registry_internal.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

using namespace platform::registry;

namespace {

// The grant that holds the value, if one does; the handle's key must
// still be there.
std::optional<KeyGrant> GrantHolding(const KeyRef& ref, const Name& name, LSTATUS missing) {
  std::optional<KeyGrant> grant = FindGrant(ref);
  // A value outside the grant returns before any check that the key exists, so the caller has to
  // resolve the key itself in its own transaction.
  if (!grant || !grant->Covers(name.folded)) return std::nullopt;
  // This check runs on the handle's own hive and its transaction ends on return, before the caller
  // opens one on the grant's hive.
  ReadTransaction tx(*ref.hive);
  ExistingKey(tx, ref, missing);
  return grant;
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    // A size without a buffer is accepted and left to CopyData; a buffer without a size is refused
    // because its capacity is unknown.
    if (reserved || (data && !dataSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegQueryValueExW", KEY_QUERY_VALUE);
    const Name name = MakeValueName(valueName);
    RequireHiveKey(ref, ERROR_FILE_NOT_FOUND);
    const std::optional<KeyGrant> grant = GrantHolding(ref, name, ERROR_FILE_NOT_FOUND);
    ReadTransaction tx(grant ? *grant->hive : *ref.hive);
    // An empty grant hive is answered here, before a statement that names key_values is built on
    // it.
    if (grant && tx.Empty()) Fail(ERROR_FILE_NOT_FOUND);
    const int64_t id = grant ? kRootKeyId : ExistingKey(tx, ref, ERROR_FILE_NOT_FOUND);
    Statement query(tx.hive, "SELECT type, data FROM key_values WHERE key = ? AND folded = ?");
    if (!query.Bind(1, id).Bind(2, name.folded).Step()) Fail(ERROR_FILE_NOT_FOUND);
    // The type is stored before the data is copied, so the caller has it even when CopyData
    // returns an error for the buffer.
    if (type) *type = static_cast<DWORD>(query.Int(0));
    return CopyData(query.Bytes(1), data, dataSize);
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    // Null data with size 0 passes and stores an empty value.
    if (!data && dataSize != 0) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegSetValueExW", KEY_SET_VALUE);
    const Name name = MakeValueName(valueName);
    RequireHiveKey(ref, ERROR_ACCESS_DENIED);
    // A granted value needs the handle's key to exist already, while the other path goes through
    // ResolveOrCreateKey.
    const std::optional<KeyGrant> grant = GrantHolding(ref, name, ERROR_KEY_DELETED);
    WriteTransaction tx(grant ? *grant->hive : *ref.hive);
    const int64_t id = grant ? kRootKeyId : ResolveOrCreateKey(tx, ref);
    // An existing value keeps the case of its name, as a key does.
    Statement upsert(tx.hive,
                     "INSERT INTO key_values(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    // Widening the unsigned type keeps its full range: 0xFFFFFFFF is stored as 4294967295, not -1,
    // and the readers cast it back to DWORD.
    upsert.Bind(1, id).Bind(2, name.stored).Bind(3, name.folded).Bind(4, static_cast<int64_t>(type));
    upsert.BindBlob(5, data, dataSize).Run();
    TouchKey(tx, id, NowFileTime());
    // The change is recorded under the handle's path even when the row went to a grant's root key.
    // Value, key time and record share one transaction, so all three must come before Commit.
    tx.Record(ref.path, kChangeLastSet);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Guarded([&]() -> LSTATUS {
    const KeyRef ref = LookupKey(key, "RegDeleteValueW", KEY_SET_VALUE);
    const Name name = MakeValueName(valueName);
    RequireHiveKey(ref, ERROR_FILE_NOT_FOUND);
    const std::optional<KeyGrant> grant = GrantHolding(ref, name, ERROR_FILE_NOT_FOUND);
    WriteTransaction tx(grant ? *grant->hive : *ref.hive);
    const int64_t id = grant ? kRootKeyId : ExistingKey(tx, ref, ERROR_FILE_NOT_FOUND);
    Statement(tx.hive, "DELETE FROM key_values WHERE key = ? AND folded = ?").Bind(1, id).Bind(2, name.folded).Run();
    // sqlite3_changes reports the latest completed write on the connection, so it must be read
    // before TouchKey. With no row deleted, the call fails before the key time or a change is
    // recorded.
    if (sqlite3_changes(tx.hive.db) == 0) Fail(ERROR_FILE_NOT_FOUND);
    TouchKey(tx, id, NowFileTime());
    tx.Record(ref.path, kChangeLastSet);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegEnumValueW", KEY_QUERY_VALUE);
    RequireHiveKey(ref, ERROR_NO_MORE_ITEMS);
    // A key with a grant can have values outside its own hive, which the single-hive query below
    // would not see, so the index counts through the list from ListValues.
    if (FindGrant(ref)) {
      const std::vector<ValueRow> rows = ListValues(ref, ERROR_NO_MORE_ITEMS);
      if (index >= rows.size()) Fail(ERROR_NO_MORE_ITEMS);
      const LSTATUS copied = CopyName(rows[index].name, valueName, valueNameSize);
      // A name that cannot be copied ends the call before type and data are written.
      if (copied != ERROR_SUCCESS) return copied;
      if (type) *type = rows[index].type;
      return CopyData(rows[index].data, data, dataSize);
    }
    ReadTransaction tx(*ref.hive);
    const int64_t id = ExistingKey(tx, ref, ERROR_NO_MORE_ITEMS);
    // The index is a position in folded-name order, not a lasting identity: with a, b, c, deleting
    // a after reading index 0 makes index 1 return c.
    Statement query(tx.hive, "SELECT name, type, data FROM key_values WHERE key = ? ORDER BY folded LIMIT 1 OFFSET ?");
    if (!query.Bind(1, id).Bind(2, static_cast<int64_t>(index)).Step()) Fail(ERROR_NO_MORE_ITEMS);
    const LSTATUS copied = CopyName(query.Text(0), valueName, valueNameSize);
    if (copied != ERROR_SUCCESS) return copied;
    if (type) *type = static_cast<DWORD>(query.Int(1));
    return CopyData(query.Bytes(2), data, dataSize);
  });
}
