// The gallery's pages of the UI common library's widgets, over fixed texts.
#include "common/foundation/OemResources.h"
#include "gallery/GalleryRegistry.h"
#include "uicommon/ProgressSpinner.h"
#include "uicommon/VSpinCtrl.h"
#include "uicommon/wxHyperLink.h"
#include "uicommon/wxOverlappingSizer.h"
#include "uicommon/wxStaticGradient.h"
#include "uicommon/wxTransparentStaticText.h"
#include "uicommon/wxWrappingSizer.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

namespace {

// Each page here fills the `parent` panel it is given with one widget, and where a page is about a
// state, brings the widget into it. The helpers in the unnamed namespace create the widget, put it
// in a sizer and hand that to the panel; AddLink and AddSpinner also return the widget, so a page
// can go on to change its state. Hover, click and timer events are sent straight to the widget's
// event handler, which handles them before the page returns. No page needs a real pointer, and the
// texts and sizes are constants, so a page is built from the same input each time.
const char kLinkLabel[] = "Open the support pages";
const char kLinkUrl[] = "https://support.example.com/";
const char kHeaderText[] =
    "Choose what to back up. The files you pick are copied to the server every day.";
const char kWrappedText[] =
    "Backups run in the background while you work. Files that are open are read from a "
    "snapshot, so they are copied as they were when the backup started.\nThis line follows "
    "a newline of its own.";
const char kWaitingText[] = "Waiting for the backup service...";
constexpr int kHeaderWidth = 420;
constexpr int kHeaderHeight = 72;

// The setup wizard's header band: white fading to light greys.
void SetHeaderGradient(wxStaticGradient* gradient) {
  gradient->SetGradient({0, 50, 100}, {wxColour(255, 255, 255), wxColour(237, 237, 238),
                                       wxColour(230, 231, 232), wxColour(209, 211, 212)});
}

// SetSizer gives the sizer to the panel, which deletes it, and the link is the panel's child; the
// returned pointer is only borrowed.
wxHyperLink* AddLink(wxWindow* parent) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* link = new wxHyperLink(parent, wxID_ANY, kLinkLabel);
  link->SetURL(kLinkUrl);
  sizer->Add(link, 0, wxALL, 4);
  parent->SetSizer(sizer);
  return link;
}

void AddWrappedLabel(wxWindow* parent, int width) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(parent, wxID_ANY, kWrappedText);
  column->Add(new wxWrappingSizer(label, wxALIGN_LEFT), 0, wxEXPAND);
  parent->SetSizer(column);
  // Equal minimum and maximum widths pin the panel, while -1 leaves its height open. The text must
  // then wrap at exactly this width and grow downwards.
  parent->SetMinSize(wxSize(width, -1));
  parent->SetMaxSize(wxSize(width, -1));
}

// The shipped branding module beside the gallery host, for the pages that
// show its icons.
void EnsureBranding() {
  if (!IsOemModuleLoaded()) LoadOemResources(false);
}

// The spinner beside the text of a wait, as the wait dialogs show it.
ProgressSpinner* AddSpinner(wxWindow* parent) {
  // The branding comes before the spinner is made, so its icons can be had from the start.
  EnsureBranding();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* spinner = new ProgressSpinner(parent, wxID_ANY);
  row->Add(spinner, 0, wxALIGN_CENTRE_VERTICAL | wxRIGHT, 8);
  row->Add(new wxStaticText(parent, wxID_ANY, kWaitingText), 0, wxALIGN_CENTRE_VERTICAL);
  parent->SetSizer(row);
  return spinner;
}

}  // namespace

GALLERY_PAGE(wxHyperLink, normal) { AddLink(parent); }

GALLERY_PAGE(wxHyperLink, hovered) {
  wxHyperLink* link = AddLink(parent);
  // The link's own enter handler does the change of look, so the page shows what a real hover
  // would, wherever the pointer is.
  wxMouseEvent enter(wxEVT_ENTER_WINDOW);
  enter.SetEventObject(link);
  link->GetEventHandler()->ProcessEvent(enter);
}

GALLERY_PAGE(wxHyperLink, visited) {
  wxHyperLink* link = AddLink(parent);
  // The page takes the click, as a dialog does with its own link, so the
  // link turns purple and opens nothing.
  parent->Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, link->GetId());
  // ProcessEvent runs the handlers before it returns, so the panel's handler has to be bound by
  // now. It is bound by the link's own id, which wxID_ANY had generated.
  wxMouseEvent click(wxEVT_LEFT_DOWN);
  click.SetEventObject(link);
  link->GetEventHandler()->ProcessEvent(click);
}

GALLERY_PAGE(wxStaticGradient, stops-0-50-100) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* gradient = new wxStaticGradient(parent, wxID_ANY, wxDefaultPosition,
                                        wxSize(kHeaderWidth, kHeaderHeight));
  SetHeaderGradient(gradient);
  // The sizer may stretch the band, but never lays it out below 420 by 72.
  gradient->SetMinSize(wxSize(kHeaderWidth, kHeaderHeight));
  sizer->Add(gradient, 1, wxEXPAND);
  parent->SetSizer(sizer);
}

GALLERY_PAGE(wxTransparentStaticText, over-gradient) {
  auto* overlap = new wxOverlappingSizer(wxVERTICAL);
  auto* gradient = new wxStaticGradient(parent, wxID_ANY);
  SetHeaderGradient(gradient);
  gradient->SetMinSize(wxSize(kHeaderWidth, kHeaderHeight));
  // The label is 420 - 24 = 396 wide and 72 - 16 = 56 high. Centred with 8 above it, it leaves 12
  // of the gradient on either side and 8 below. wxST_NO_AUTORESIZE keeps it at that size whatever
  // its text measures.
  auto* label = new wxTransparentStaticText(parent, wxID_ANY, kHeaderText, wxDefaultPosition,
                                            wxSize(kHeaderWidth - 24, kHeaderHeight - 16),
                                            wxST_NO_AUTORESIZE);
  label->SetMinSize(wxSize(kHeaderWidth - 24, kHeaderHeight - 16));
  overlap->Add(gradient, 1, wxEXPAND);
  overlap->Add(label, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, 8);
  parent->SetSizer(overlap);
}

GALLERY_PAGE(VSpinCtrl, normal) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, "Run the backup every"), 0,
           wxALIGN_CENTRE_VERTICAL | wxRIGHT, 8);
  // The text and the initial value both say 4, within the range of 1 to 24; change them together.
  row->Add(new VSpinCtrl(parent, wxID_ANY, "4", wxDefaultPosition, wxDefaultSize,
                         wxSP_ARROW_KEYS, 1, 24, 4),
           0, wxALIGN_CENTRE_VERTICAL);
  row->Add(new wxStaticText(parent, wxID_ANY, "hours"), 0, wxALIGN_CENTRE_VERTICAL | wxLEFT, 8);
  parent->SetSizer(row);
}

// The three widths share one text, so the pages differ only in where its lines break.
GALLERY_PAGE(wxWrappingSizer, width-160) { AddWrappedLabel(parent, 160); }
GALLERY_PAGE(wxWrappingSizer, width-300) { AddWrappedLabel(parent, 300); }
GALLERY_PAGE(wxWrappingSizer, width-520) { AddWrappedLabel(parent, 520); }

GALLERY_PAGE(ProgressSpinner, idle) { AddSpinner(parent); }

GALLERY_PAGE(ProgressSpinner, animating) {
  ProgressSpinner* spinner = AddSpinner(parent);
  spinner->Start();
  // Two ticks of its timer (identifier 100) at once, so the picture shows
  // a frame however soon it is taken; the running timer goes on from there.
  wxTimer ticker(spinner, 100);
  // The local timer is never started: it only lends the events its identifier and owner. It may go
  // at the end of the page, as both events have been handled by then.
  for (int tick = 0; tick < 2; ++tick) {
    wxTimerEvent event(ticker);
    spinner->GetEventHandler()->ProcessEvent(event);
  }
}

GALLERY_PAGE(ProgressSpinner, done) {
  ProgressSpinner* spinner = AddSpinner(parent);
  // Complete follows a Start, so the page shows the end of a run and not a spinner that never ran.
  spinner->Start();
  spinner->Complete();
}
