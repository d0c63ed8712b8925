/*
 * Keeps the gallery's pages in one registry, built on first use so that registrars running during
 * static initialization can already add to it.
 */
#include "gallery/GalleryRegistry.h"

GalleryRegistry& GalleryRegistry::Instance() {
  static GalleryRegistry registry;
  return registry;
}

void GalleryRegistry::Add(GalleryPage page) { pages_.push_back(std::move(page)); }

const GalleryPage* GalleryRegistry::Find(const wxString& className, const wxString& state) const {
  for (const GalleryPage& page : pages_) {
    if (page.className == className && page.state == state) return &page;
  }
  return nullptr;
}
