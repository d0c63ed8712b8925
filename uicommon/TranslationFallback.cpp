#include "uicommon/TranslationFallback.h"

#include "common/foundation/OemResources.h"

#include <wx/buffer.h>
#include <wx/translation.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace {

struct FrameworkLabel {
  const char* label;
  UINT textId;
};

// The labels the framework puts on its own buttons (stock buttons,
// message boxes, wizards) and the branding strings that replace them.
const FrameworkLabel kFrameworkLabels[] = {
    {"&OK", 1325},        {"&Cancel", 1326},     {"&Yes", 1123},      {"&No", 1124},
    {"< &Back", 20098},   {"&Next >", 20099},    {"&Finish", 20100},
};

// The catalogue's domain and language: names of our own, which no
// catalogue file on the machine carries. The framework looks texts up in
// every loaded domain.
const char kCatalogueDomain[] = "oemlabels";
const char kCatalogueLanguage[] = "x-oem";
// The catalogue's header entry: its texts are UTF-8.
const char kCatalogueHeader[] = "Content-Type: text/plain; charset=UTF-8\n";

// GNU message catalogue (.mo) layout, little-endian: magic, revision, count,
// offsets of the original and the translation tables, hash table size and
// offset (no hash table), then per table `count` pairs of length and
// offset; every text is followed by a NUL that its length does not count.
constexpr uint32_t kMoMagic = 0x950412DE;
constexpr uint32_t kMoHeaderBytes = 28;
constexpr uint32_t kMoEntryBytes = 8;

std::atomic<wxTranslationFallback*> g_fallback{nullptr};

class CatalogueLoader;
// The translations object this file installed and its loader, while the
// framework holds them: the framework owns and deletes them when anything
// else is installed (a framework locale), and the loader's destructor then
// forgets them, so they are never mistaken for a newer object.
wxTranslations* g_installed = nullptr;
CatalogueLoader* g_installedLoader = nullptr;

void Append32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A catalogue of (original, translation) pairs, sorted by the original
// as the format asks.
std::string BuildCatalogueImage(std::vector<std::pair<std::string, std::string>> messages) {
  messages.emplace_back(std::string(), kCatalogueHeader);
  std::sort(messages.begin(), messages.end());
  const uint32_t count = static_cast<uint32_t>(messages.size());
  const uint32_t originals = kMoHeaderBytes;
  const uint32_t translations = originals + count * kMoEntryBytes;
  uint32_t textOffset = translations + count * kMoEntryBytes;

  std::string image;
  for (const uint32_t value : {kMoMagic, 0u, count, originals, translations, 0u, textOffset}) Append32(image, value);
  std::string texts;
  std::string originalTable;
  std::string translationTable;
  auto addText = [&](std::string& table, const std::string& text) {
    Append32(table, static_cast<uint32_t>(text.size()));
    Append32(table, textOffset + static_cast<uint32_t>(texts.size()));
    texts += text;
    texts.push_back('\0');
  };
  for (const auto& message : messages) addText(originalTable, message.first);
  for (const auto& message : messages) addText(translationTable, message.second);
  return image + originalTable + translationTable + texts;
}

// Serves the one catalogue, whatever language the framework asks for.
class CatalogueLoader : public wxTranslationsLoader {
 public:
  explicit CatalogueLoader(std::string image) : m_image(std::move(image)) {}
  ~CatalogueLoader() override {
    if (g_installedLoader != this) return;
    g_installedLoader = nullptr;
    g_installed = nullptr;
  }

  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString&) override {
    if (domain != kCatalogueDomain) return nullptr;
    return wxMsgCatalog::CreateFromData(wxScopedCharBuffer::CreateNonOwned(m_image.data(), m_image.size()), domain);
  }
  wxArrayString GetAvailableTranslations(const wxString& domain) const override {
    wxArrayString languages;
    if (domain == kCatalogueDomain) languages.Add(kCatalogueLanguage);
    return languages;
  }

 private:
  std::string m_image;
};

// Makes the framework's translations follow `fallback`: a catalogue of
// its answers for the framework labels while no framework locale is set
// up, none when there is no fallback. Translations of a framework locale
// are left alone: they answer instead.
void InstallFrameworkCatalogue(wxTranslationFallback* fallback) {
  wxTranslations* current = wxTranslations::Get();
  if (current != nullptr && current != g_installed) return;
  if (fallback == nullptr) {
    // Deletes ours; its loader forgets it.
    if (current != nullptr) wxTranslations::Set(nullptr);
    return;
  }

  std::vector<std::pair<std::string, std::string>> messages;
  for (const FrameworkLabel& label : kFrameworkLabels) {
    const wxString text = fallback->Translate(label.label, label.label, -1);
    // The format takes an empty translation for none.
    if (!text.empty()) messages.emplace_back(label.label, std::string(text.utf8_str()));
  }
  auto translations = std::make_unique<wxTranslations>();
  auto* loader = new CatalogueLoader(BuildCatalogueImage(std::move(messages)));
  translations->SetLoader(loader);  // owned by the translations from here
  translations->SetLanguage(kCatalogueLanguage);
  if (!translations->AddCatalog(kCatalogueDomain)) return;
  // Deletes the catalogue we installed before, if any, before these
  // become the installed ones.
  wxTranslations::Set(translations.get());
  g_installed = translations.release();
  g_installedLoader = loader;
}

}  // namespace

wxTranslationFallback* SetTranslationFallback(wxTranslationFallback* fallback) {
  wxTranslationFallback* previous = g_fallback.exchange(fallback);
  InstallFrameworkCatalogue(fallback);
  return previous;
}

wxTranslationFallback* GetTranslationFallback() { return g_fallback.load(); }

MarnithWxTranslationFallback::MarnithWxTranslationFallback() {
  for (const FrameworkLabel& label : kFrameworkLabels) m_textIds.emplace(label.label, label.textId);
  m_previous = SetTranslationFallback(this);
}

MarnithWxTranslationFallback::~MarnithWxTranslationFallback() { SetTranslationFallback(m_previous); }

wxString MarnithWxTranslationFallback::Translate(const wxString& singular, const wxString& plural, int count) {
  const wxString& text = count == 1 ? singular : plural;
  const auto found = m_textIds.find(text);
  if (found == m_textIds.end()) return text;
  const wchar_t* branded = GetOemString(found->second);
  return branded != nullptr ? wxString(branded) : wxString();
}

std::vector<UINT> TranslationFallbackTextIds() {
  std::vector<UINT> ids;
  for (const FrameworkLabel& label : kFrameworkLabels) ids.push_back(label.textId);
  return ids;
}
