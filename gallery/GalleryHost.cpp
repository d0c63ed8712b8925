// The gallery host: opens one registered page in a frame of its own, waits
// until the frame is on the screen and painted, and writes what it shows as
// a PNG. scripts/screenshots runs it once per page under an X server of its
// own; the pictures are for people, no test compares them.
//
//   gallery --list                               one "Class state" line per page
//   gallery --page CLASS --state STATE --out FILE.png
//
// Exit codes: 0 written, 1 no such page or bad arguments, 2 no display,
// 3 the page did not come up in time or could not be written.
#include "gallery/GalleryRegistry.h"
#include "uicommon/OpenUrl.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/eventfilter.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoDisplay = 2;
constexpr int kExitFailed = 3;
// A page that is not on the screen and painted by then has failed.
constexpr std::chrono::seconds kPageTimeout{15};
constexpr int kPollMilliseconds = 20;
// The paint events the frame's panel must have seen after it was on the
// screen: the first may come before the children's layout settled.
constexpr int kSettledPaints = 1;
constexpr int kPageBorder = 12;

struct Arguments {
  bool list = false;
  wxString page;
  wxString state;
  wxString out;
};

bool ParseArguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--list") {
      args.list = true;
    } else if ((word == "--page" || word == "--state" || word == "--out") && i + 1 < argc) {
      wxString& value = word == "--page" ? args.page : word == "--state" ? args.state : args.out;
      value = wxString::FromUTF8(argv[++i]);
    } else {
      return false;
    }
  }
  return args.list || (!args.page.empty() && !args.state.empty() && !args.out.empty());
}

// Remembers which windows have had a paint event. A window of its own that
// a page shows (a tip, a popup) is mapped by the X server only after Show
// returns, and GTK draws it on a later frame; until then its area on the
// screen is an empty black rectangle, and Update cannot hurry that along.
class PaintRecorder : public wxEventFilter {
 public:
  PaintRecorder() { wxEvtHandler::AddFilter(this); }
  ~PaintRecorder() override { wxEvtHandler::RemoveFilter(this); }
  PaintRecorder(const PaintRecorder&) = delete;
  PaintRecorder& operator=(const PaintRecorder&) = delete;

  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_PAINT) {
      painted_.insert(event.GetEventObject());
    } else if (type == wxEVT_DESTROY) {
      // A window made later at the same address has not painted yet.
      painted_.erase(event.GetEventObject());
    }
    return Event_Skip;
  }

  bool HasPainted(const wxWindow* window) const { return painted_.count(window) != 0; }

 private:
  std::set<const wxObject*> painted_;
};

// True when every window of its own below root (a popup or dialog the page
// shows) that is on the screen has painted at least once.
bool OwnWindowsPainted(const wxWindow* root, const PaintRecorder& recorder) {
  for (const wxWindow* child : root->GetChildren()) {
    if (child->IsTopLevel() && child->IsShownOnScreen() && !recorder.HasPainted(child)) return false;
    if (!OwnWindowsPainted(child, recorder)) return false;
  }
  return true;
}

// Brings one page up and photographs it from the event loop: the frame is
// polled until it is on the screen, its panel has painted and so has every
// popup the page shows, within kPageTimeout.
class PageShot : public wxEvtHandler {
 public:
  PageShot(const GalleryPage& page, const wxString& out) : out_(out) {
    frame_ = new wxFrame(nullptr, wxID_ANY, page.className + " - " + page.state);
    panel_ = new wxPanel(frame_);
    auto* border = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxPanel(panel_);
    page.build(content);
    border->Add(content, 1, wxEXPAND | wxALL, kPageBorder);
    panel_->SetSizer(border);
    auto* whole = new wxBoxSizer(wxVERTICAL);
    whole->Add(panel_, 1, wxEXPAND);
    frame_->SetSizer(whole);
    panel_->Bind(wxEVT_PAINT, &PageShot::OnPanelPaint, this);
    FitFrame();
    frame_->Show();
    deadline_ = std::chrono::steady_clock::now() + kPageTimeout;
    timer_.SetOwner(this);
    Bind(wxEVT_TIMER, &PageShot::OnPoll, this);
    timer_.Start(kPollMilliseconds);
  }

  int Result() const { return result_; }

 private:
  void FitFrame() {
    // Twice: a wrapping label knows its height only after the first layout.
    for (int round = 0; round < 2; ++round) {
      frame_->Layout();
      frame_->Fit();
      frame_->Layout();
    }
  }

  void OnPanelPaint(wxPaintEvent& event) {
    if (frame_->IsShownOnScreen()) ++paints_;
    event.Skip();
  }

  void OnPoll(wxTimerEvent&) {
    if (std::chrono::steady_clock::now() > deadline_) {
      fprintf(stderr, "the page did not come up within %lld seconds\n",
              static_cast<long long>(kPageTimeout.count()));
      Finish(kExitFailed);
      return;
    }
    // On the screen, and at the size the layout asked for (the window
    // manager-less server applies it asynchronously).
    if (!frame_->IsShownOnScreen()) return;
    if (panel_->GetSize() != panel_->GetBestSize()) return;
    if (paints_ < kSettledPaints) {
      if (!refreshed_) {
        FitFrame();
        frame_->Refresh();
        refreshed_ = true;
      }
      return;
    }
    // A page may show its popups from its own first paint.
    if (!OwnWindowsPainted(frame_, paintRecorder_)) return;
    frame_->Update();
    Finish(WritePicture() ? kExitWritten : kExitFailed);
  }

  bool WritePicture() {
    const wxSize size = panel_->GetClientSize();
    const wxPoint origin = panel_->ClientToScreen(wxPoint(0, 0));
    wxBitmap picture(size.GetWidth(), size.GetHeight());
    {
      wxMemoryDC memory(picture);
      wxScreenDC screen;
      if (!memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &screen, origin.x, origin.y)) {
        fprintf(stderr, "cannot copy the frame from the screen\n");
        return false;
      }
    }
    if (!picture.ConvertToImage().SaveFile(out_, wxBITMAP_TYPE_PNG)) {
      fprintf(stderr, "cannot write %s\n", static_cast<const char*>(out_.utf8_str()));
      return false;
    }
    return true;
  }

  void Finish(int result) {
    timer_.Stop();
    result_ = result;
    frame_->Destroy();
    wxTheApp->ExitMainLoop();
  }

  // Made first: it must see the first paint of every window the page makes.
  PaintRecorder paintRecorder_;
  wxString out_;
  wxFrame* frame_ = nullptr;
  wxPanel* panel_ = nullptr;
  wxTimer timer_;
  std::chrono::steady_clock::time_point deadline_;
  int paints_ = 0;
  bool refreshed_ = false;
  int result_ = kExitFailed;
};

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, args)) {
    fprintf(stderr, "usage: gallery --list | --page CLASS --state STATE --out FILE.png\n");
    return kExitUsage;
  }
  if (args.list) {
    for (const GalleryPage& page : GalleryRegistry::Instance().Pages()) {
      printf("%s %s\n", static_cast<const char*>(page.className.utf8_str()),
             static_cast<const char*>(page.state.utf8_str()));
    }
    return kExitWritten;
  }
  const GalleryPage* page = GalleryRegistry::Instance().Find(args.page, args.state);
  if (!page) {
    fprintf(stderr, "no page %s %s\n", static_cast<const char*>(args.page.utf8_str()),
            static_cast<const char*>(args.state.utf8_str()));
    return kExitUsage;
  }

  // The gallery shows links, it never follows one.
  SetUrlLauncher([](const std::vector<wxString>&) { return true; });

  wxApp::SetInstance(new wxApp);
  wxInitializer framework(argc, argv);
  if (!framework.IsOk()) {
    fprintf(stderr, "cannot open the display\n");
    return kExitNoDisplay;
  }
  wxInitAllImageHandlers();
  PageShot shot(*page, args.out);
  wxTheApp->OnRun();
  return shot.Result();
}
