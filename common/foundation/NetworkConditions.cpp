#include "common/foundation/NetworkConditions.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "platform/scoped.h"
#include "platform/shell.h"

#include <wx/arrstr.h>

#include <string>

namespace {

// The words of the text forms, by bit; a mask is written in this order.
struct MaskWord {
  const char* word;
  int32_t bits;
};

const MaskWord kCarrierWords[] = {{"home", kCarrierHome}, {"roaming", kCarrierRoaming}};
const MaskWord kBearerWords[] = {{"GPRS", kBearerGprs}, {"EDGE", kBearerEdge}, {"3G", kBearer3g},
                                 {"HSDPA", kBearerHsdpa}};
// Read, never written.
const MaskWord kBearerGroupWords[] = {{"slow", kBearerGprs | kBearerEdge}, {"fast", kBearer3g | kBearerHsdpa}};

template <size_t N>
int32_t BitsOfWord(const wxString& word, const MaskWord (&words)[N]) {
  for (const MaskWord& entry : words)
    if (word.IsSameAs(entry.word, false)) return entry.bits;
  return 0;
}

template <size_t N>
wxString FormatMask(int32_t mask, const MaskWord (&words)[N]) {
  wxString text;
  for (const MaskWord& entry : words) {
    if ((mask & entry.bits) == 0) continue;
    if (!text.empty()) text += ';';
    text += entry.word;
  }
  return text;
}

// --- The mobile connection software -------------------------------------------------

constexpr const wchar_t* kMobileConnectProgId = L"VMCAPI";
constexpr const char* kMobileConnectKey = "HKLM\\Software\\Vodafone\\VMC";
constexpr const char* kBuildVersionValue = "BuildVersion";
// The newest version that still counts as kMobileConnectUpTo9_4: 9.4.0.12606.
constexpr uint64_t kLastUpTo9_4Version = (9ull << 48) | (4ull << 32) | (0ull << 16) | 12606ull;

// The locale the automation names are looked up in (LANG_INVARIANT).
constexpr LCID kAutomationLocale = 127;
constexpr LONG kConnectionStateConnected = 10;

// A variant cleared with the holder.
class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&m_value); }
  ~ScopedVariant() { VariantClear(&m_value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;

  VARIANT* Out() { return &m_value; }
  const VARIANT& get() const { return m_value; }
  // Hands an interface the variant holds over to the caller.
  IDispatch* ReleaseDispatch() {
    if (m_value.vt != VT_DISPATCH) return nullptr;
    IDispatch* object = m_value.pdispVal;
    m_value.vt = VT_EMPTY;
    return object;
  }

 private:
  VARIANT m_value;
};

// Calls a member by name without arguments: a method or a property get.
bool InvokeByName(IDispatch* object, const wchar_t* name, WORD kind, ScopedVariant& result) {
  std::wstring text(name);
  LPOLESTR names[] = {&text[0]};
  DISPID id = 0;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, kAutomationLocale, &id))) return false;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, kAutomationLocale, kind, &none, result.Out(), nullptr, nullptr));
}

// A property's value as a number; false when it can't be read or is no
// number (a boolean counts, true being -1).
bool ReadNumber(IDispatch* object, const wchar_t* name, LONG& value) {
  ScopedVariant result;
  if (!InvokeByName(object, name, DISPATCH_PROPERTYGET, result)) return false;
  const VARIANT& v = result.get();
  switch (v.vt) {
    case VT_I1: value = v.cVal; return true;
    case VT_I2: value = v.iVal; return true;
    case VT_I4: value = v.lVal; return true;
    case VT_INT: value = v.intVal; return true;
    case VT_UI1: value = v.bVal; return true;
    case VT_UI2: value = v.uiVal; return true;
    case VT_UI4: value = static_cast<LONG>(v.ulVal); return true;
    case VT_UINT: value = static_cast<LONG>(v.uintVal); return true;
    case VT_BOOL: value = v.boolVal; return true;
    default: return false;
  }
}

// The bearer mask of the software's bearer number.
int32_t BearerMaskOf(LONG bearer) {
  switch (bearer) {
    case 1: return kBearerGprs;
    case 2: return kBearer3g;
    case 3: return kBearerHsdpa;
    case 4: return kBearerEdge;
    default: return 0;
  }
}

// The connection-data object of the software; null when the software is
// missing or doesn't answer.
IDispatch* ReadConnectionData() {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(kMobileConnectProgId, &clsid))) return nullptr;
  platform::ScopedRef<IDispatch> manager;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, manager.OutVoid()))) return nullptr;
  ScopedVariant data;
  if (!InvokeByName(manager.Get(), L"ReadConnectionData", DISPATCH_METHOD, data)) return nullptr;
  return data.ReleaseDispatch();
}

}  // namespace

NetworkRule::NetworkRule() = default;

bool NetworkRule::Matches(int32_t carrierBits, int32_t bearerBits) const {
  return (carrierBits & carrier) != 0 && (bearerBits & bearer) != 0;
}

namespace {

// The smaller of two size limits, -1 standing for none.
int64_t StricterLimit(int64_t own, int64_t other) {
  if (other == -1) return own;
  return own == -1 || own > other ? other : own;
}

}  // namespace

void NetworkRule::Restrict(const NetworkRule& other) {
  allow_auto_backups = allow_auto_backups && other.allow_auto_backups;
  allow_manual_backups = allow_manual_backups && other.allow_manual_backups;
  allow_restores = allow_restores && other.allow_restores;
  warn_manual_backups = warn_manual_backups || other.warn_manual_backups;
  warn_restores = warn_restores || other.warn_restores;
  disallow_backups_larger_than = StricterLimit(disallow_backups_larger_than, other.disallow_backups_larger_than);
  disallow_restores_larger_than = StricterLimit(disallow_restores_larger_than, other.disallow_restores_larger_than);
}

bool NetworkRule::Equals(const NetworkRule& other) const {
  // Names compare as exact texts: the mobile rules tab looks for any edit.
  return names == other.names && guid == other.guid && locked_priority == other.locked_priority &&
         carrier == other.carrier && bearer == other.bearer && allow_auto_backups == other.allow_auto_backups &&
         allow_manual_backups == other.allow_manual_backups && warn_manual_backups == other.warn_manual_backups &&
         disallow_backups_larger_than == other.disallow_backups_larger_than &&
         allow_restores == other.allow_restores && warn_restores == other.warn_restores &&
         disallow_restores_larger_than == other.disallow_restores_larger_than;
}

int32_t ParseCarrierMask(const wxString& text) {
  wxArrayString words;
  SplitString(words, text, ';');
  int32_t mask = 0;
  for (const wxString& word : words) mask |= BitsOfWord(word, kCarrierWords);
  return mask;
}

int32_t ParseBearerMask(const wxString& text) {
  wxArrayString words;
  SplitString(words, text, ';');
  int32_t mask = 0;
  for (const wxString& word : words) mask |= BitsOfWord(word, kBearerWords) | BitsOfWord(word, kBearerGroupWords);
  return mask;
}

wxString FormatCarrierMask(int32_t mask) { return FormatMask(mask, kCarrierWords); }

wxString FormatBearerMask(int32_t mask) { return FormatMask(mask, kBearerWords); }

void ReadNetworkConditions(NetworkConditions& conditions, const NetworkConditions& configured) {
  conditions = configured;

  platform::ScopedRef<IDispatch> data(ReadConnectionData());
  if (!data.Get()) return;
  LONG state = 0;
  if (!ReadNumber(data.Get(), L"ConnectionState", state) || state != kConnectionStateConnected) return;
  LONG bearer = 0;
  if (!ReadNumber(data.Get(), L"Bearer", bearer)) return;
  conditions.bearer = BearerMaskOf(bearer);
  LONG roaming = 0;
  if (!ReadNumber(data.Get(), L"Roaming", roaming)) return;
  conditions.carrier = roaming != 0 ? kCarrierRoaming : kCarrierHome;
}

int GetMobileConnectVersionState() {
  // The software is optional and mostly absent: its missing key is no error.
  ThreadLogNull quiet;
  RegistryKey key(kMobileConnectKey);
  if (!key.Open(RegistryKey::Read | RegistryKey::View32)) return kMobileConnectNotInstalled;
  wxString text;
  if (!key.QueryStringValue(kBuildVersionValue, text)) return kMobileConnectNotInstalled;
  uint16_t parts[4] = {};
  if (!ParseVersionText(parts, text)) return kMobileConnectNotInstalled;
  const uint64_t version =
      (uint64_t{parts[3]} << 48) | (uint64_t{parts[2]} << 32) | (uint64_t{parts[1]} << 16) | uint64_t{parts[0]};
  return version <= kLastUpTo9_4Version ? kMobileConnectUpTo9_4 : kMobileConnectLater;
}
