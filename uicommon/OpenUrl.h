// Opening a link with the desktop's handler for it. Every opening goes
// through one launcher, handed an argument vector and never a shell, so no
// text of a link is ever taken for a command line: a web address and a
// file alike reach xdg-open as one argument of their own. Tests swap the
// launcher for one that records what it was given.
#pragma once

#include <wx/string.h>

#include <functional>
#include <vector>

// Starts a program from an argument vector (argv[0] is the program) without
// waiting for it; false when it could not be started.
using UrlLauncher = std::function<bool(const std::vector<wxString>& argv)>;

// The launcher OpenUrl uses from now on; returns the one it replaces. An
// empty launcher restores the real one (asynchronous wxExecute of the
// vector).
UrlLauncher SetUrlLauncher(UrlLauncher launcher);

// Starts a program through the same launcher; false when it could not be
// started.
bool LaunchProgram(const std::vector<wxString>& argv);

// Opens a link:
// - "file:" links open the named file with the desktop's handler for its
//   type (the file itself is never run); the leading slashes and
//   backslashes after the colon make way for one '/', so that
//   "file:///tmp/a b" opens "/tmp/a b";
// - a link with any other scheme (letters, digits, '+', '-', '.', starting
//   with a letter) goes to xdg-open as it is, which picks the handler the
//   desktop registered for the scheme;
// - an empty link, one without a scheme or with a malformed one opens
//   nothing.
// Nothing is reported: a link nobody can open simply opens nothing.
void OpenUrl(const wxString& link);
