// The pages the gallery host can show: one window of a windowed library in
// one named state, built over fixture data. Each library's pages register
// themselves from a file of their own in this folder
// (GALLERY_PAGE(Class, state) { ... }), so the host knows none of them.
#pragma once

#include <wx/string.h>

#include <functional>
#include <vector>

class wxWindow;

struct GalleryPage {
  wxString className;  // the window's class, the first half of its picture's name
  wxString state;      // what the page shows of it: "normal", "hovered", ...
  // Builds the page's contents into `parent` (a panel the host lays out and
  // photographs) and brings them into the state.
  std::function<void(wxWindow* parent)> build;
};

class GalleryRegistry {
 public:
  static GalleryRegistry& Instance();

  void Add(GalleryPage page);
  const std::vector<GalleryPage>& Pages() const { return pages_; }
  // nullptr when no page has that class and state.
  const GalleryPage* Find(const wxString& className, const wxString& state) const;

 private:
  std::vector<GalleryPage> pages_;
};

// Registers a page at start-up; used through GALLERY_PAGE.
struct GalleryPageRegistrar {
  GalleryPageRegistrar(const char* className, const char* state,
                       std::function<void(wxWindow*)> build) {
    GalleryRegistry::Instance().Add({className, state, std::move(build)});
  }
};

#define GALLERY_PAGE_NAME2(a, b) a##b
#define GALLERY_PAGE_NAME(a, b) GALLERY_PAGE_NAME2(a, b)
// GALLERY_PAGE(wxHyperLink, hovered) { build into parent }
#define GALLERY_PAGE(className, state)                                                        \
  static void GALLERY_PAGE_NAME(BuildPage_, __LINE__)(wxWindow * parent);                     \
  static const GalleryPageRegistrar GALLERY_PAGE_NAME(registrar_, __LINE__)(                  \
      #className, #state, GALLERY_PAGE_NAME(BuildPage_, __LINE__));                           \
  static void GALLERY_PAGE_NAME(BuildPage_, __LINE__)(wxWindow * parent)
