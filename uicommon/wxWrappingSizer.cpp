#include "uicommon/wxWrappingSizer.h"

#include "uicommon/WrapTextToWidth.h"

#include <wx/event.h>
#include <wx/window.h>

namespace {

// The width the sizer asks for before its first wrap, and its size without
// a window.
constexpr int kUnwrappedMinWidth = 10;
constexpr int kNoWindowSize = 10;

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxWrappingSizer, wxSizer);

wxWrappingSizer::wxWrappingSizer(wxWindow* label, int flags, unsigned maxLines)
    : unwrapped_(label->GetLabel()), maxLines_(maxLines) {
  Add(label, 0, flags, 0);
}

wxWindow* wxWrappingSizer::LabelWindow() const {
  for (wxSizerItem* item : GetChildren()) {
    if (item->IsWindow()) return item->GetWindow();
  }
  return nullptr;
}

void wxWrappingSizer::TruncateLines(wxString& text) const {
  if (maxLines_ == 0) return;
  size_t newlines = 0;
  for (size_t i = 0; i < text.length(); ++i) {
    if (text[i] != '\n') continue;
    if (++newlines == maxLines_) {
      text.Truncate(i);
      return;
    }
  }
}

wxString wxWrappingSizer::Wrapped() {
  wxString text = WrapTextToWidth(LabelWindow(), unwrapped_, GetSize().GetWidth());
  wrapped_ = true;
  TruncateLines(text);
  return text;
}

void wxWrappingSizer::SetLabel(const wxString& text) {
  unwrapped_ = text;
  wxWindow* window = LabelWindow();
  if (!window) return;
  const wxString label = Wrapped();
  if (label != window->GetLabel()) window->SetLabel(label);
}

wxSize wxWrappingSizer::CalcMin() {
  wxWindow* window = LabelWindow();
  if (!window) return wxSize(kNoWindowSize, kNoWindowSize);
  const wxSize best = window->GetEffectiveMinSize();
  return wrapped_ ? best : wxSize(kUnwrappedMinWidth, best.GetHeight());
}

void wxWrappingSizer::RecalcSizes() {
  wxWindow* window = LabelWindow();
  if (!window) return;
  const wxString label = Wrapped();
  if (label != window->GetLabel()) {
    window->SetLabel(label);
    // The label's height changed with its lines: the parent lays itself
    // out again once the new size is known.
    if (wxWindow* parent = window->GetParent()) {
      auto* resize = new wxSizeEvent(parent->GetSize(), parent->GetId());
      resize->SetEventObject(parent);
      wxQueueEvent(parent, resize);
    }
  }

  wxSizerItem* item = GetItem(window);
  const wxPoint origin = GetPosition();
  const wxSize area = GetSize();
  wxPoint pos = origin;
  wxSize size = item->GetSize();
  const int flags = item->GetFlag();
  if (flags & wxEXPAND) {
    size = area;
  } else if (flags & wxALIGN_RIGHT) {
    pos.x += area.GetWidth() - size.GetWidth();
  } else if ((flags & (wxALIGN_CENTRE_HORIZONTAL | wxCENTRE)) && label == unwrapped_) {
    // A label that was wrapped or cut reads better from the left edge.
    pos.x += (area.GetWidth() - size.GetWidth()) / 2;
  }
  item->SetDimension(pos, size);
}
