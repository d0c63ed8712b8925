// The driver's service key, through the layer's registry: the values the
// entry reads and the ones the control requests write back.
//
// The key is named by its kernel path, as the kernel hands it to the entry:
// "\Registry\Machine\System\CurrentControlSet\Services\<name>".
// Results are NTSTATUS values: STATUS_OBJECT_NAME_NOT_FOUND for a key or
// value that is missing, STATUS_OBJECT_TYPE_MISMATCH for a value of another
// type, STATUS_ACCESS_DENIED, else STATUS_UNSUCCESSFUL.
#pragma once

#include <cstdint>
#include <string>

// The kernel path of the service key of a service name.
std::u16string ServiceKeyPath(const std::u16string& serviceName);

// Whether the key can be opened for reading; the status when not.
[[nodiscard]] int32_t OpenServiceKeyForReading(const std::u16string& keyPath);
[[nodiscard]] int32_t ReadServiceKeyDword(const std::u16string& keyPath, const char16_t* value, uint32_t* data);
// A string value: its data up to the first zero character or the data's
// end, whichever comes first.
[[nodiscard]] int32_t ReadServiceKeyString(const std::u16string& keyPath, const char16_t* value, std::u16string* data);
// Writes a REG_SZ value (KEY_SET_VALUE on an existing key).
[[nodiscard]] int32_t WriteServiceKeyString(const std::u16string& keyPath, const char16_t* value,
                                            const std::u16string& data);
