// A frame for the widget tests to put their controls in: shown, so that
// its children exist natively and can be measured, and destroyed with the
// test.
#pragma once

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>

class WidgetTestWindow {
 public:
  WidgetTestWindow() {
    frame_ = new wxFrame(nullptr, wxID_ANY, "widget test", wxDefaultPosition, wxSize(800, 600));
    panel_ = new wxPanel(frame_);
    frame_->Show();
  }
  ~WidgetTestWindow() {
    frame_->Destroy();
    wxTheApp->ProcessIdle();
  }
  WidgetTestWindow(const WidgetTestWindow&) = delete;
  WidgetTestWindow& operator=(const WidgetTestWindow&) = delete;

  wxPanel* Panel() const { return panel_; }

 private:
  wxFrame* frame_;
  wxPanel* panel_;
};
