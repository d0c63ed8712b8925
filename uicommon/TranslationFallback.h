// The UI framework's labels from branding strings: the texts the framework
// shows on its own ("&OK", "< &Back" ...) come from the branding module
// while the program has set up no framework locale.
//
// wxTranslationFallback is the hook: one process-wide fallback, installed
// with SetTranslationFallback. The framework has no such hook of its own,
// and it is not patched, so the hook reaches it through the framework's
// translation machinery: while a fallback is installed and no other
// translations are (no framework locale), a translations object of ours
// is, with an in-memory catalogue of what the fallback answers for each of
// the seven button labels of the label table (the ones the framework
// shows on its own). The framework's message translation (wxGetTranslation)
// then gives the fallback's answer for those labels and every other text
// unchanged. The catalogue holds the answers as they were when the fallback
// was installed: the branding and its language order don't change after
// start. Once the program sets up a framework locale, that locale's
// translations answer, and the framework deletes ours. The catalogue format
// knows no empty translation: a label whose answer is empty keeps its own
// text there (Translate itself still answers empty).
//
// On GTK a stock button whose label is its stock label is drawn by GTK
// with GTK's own text for it; the button's label (GetLabel) is ours.
//
// Installing runs on the UI thread; Translate may be called from any
// thread, and only reads.
#pragma once

#include "platform/types.h"

#include <wx/string.h>

#include <unordered_map>
#include <vector>

// The framework's abstract fallback: its one operation. Deleted only
// through the derived class, so it has no virtual destructor.
class wxTranslationFallback {
 public:
  // The text for `singular` or `plural` as the framework would show it;
  // the framework passes the same text twice and count -1.
  virtual wxString Translate(const wxString& singular, const wxString& plural, int count) = 0;

 protected:
  wxTranslationFallback() = default;
  ~wxTranslationFallback() = default;
  wxTranslationFallback(const wxTranslationFallback&) = delete;
  wxTranslationFallback& operator=(const wxTranslationFallback&) = delete;
};

// Installs `fallback` (or none) and returns the one installed before.
wxTranslationFallback* SetTranslationFallback(wxTranslationFallback* fallback);
wxTranslationFallback* GetTranslationFallback();

// The fallback of the windowed programs: the seven button labels of the
// framework from their branding strings (GetOemString, the module's
// language order), every other text unchanged. Construction installs it,
// destruction puts back the fallback installed before it. Each program
// makes one at start, right after SetOemLanguagePreference.
class MarnithWxTranslationFallback : public wxTranslationFallback {
 public:
  MarnithWxTranslationFallback();
  ~MarnithWxTranslationFallback();

  // The branding string of a label of the table, even when it is empty;
  // any other text as it is.
  wxString Translate(const wxString& singular, const wxString& plural, int count) override;

 private:
  std::unordered_map<wxString, UINT> m_textIds;  // label -> branding string
  wxTranslationFallback* m_previous = nullptr;
};

// The branding strings the label table reads, in table order.
std::vector<UINT> TranslationFallbackTextIds();
