// The desktop's applications for a file: whether one is set to open its type, and the desktop's own
// "Open with" choice for a file that has none.
#pragma once

#include <string>

class wxWindow;

namespace tarvex::flvx {

// True when the desktop associates an application with the file's type, so that opening the file with
// its default application reaches one. The file exists (its content may decide its type). UI thread.
bool HasAssociatedApplication(const std::wstring& path);

enum class ChosenApplication {
    Opened,    // the user chose an application and it received the file
    Declined,  // the user chose none, or the choice could not be shown
    Failed,    // the chosen application could not be started
};

// Shows the desktop's choice of applications for the file, modal over `parent` (may be null), and opens
// the file with the one chosen. UI thread, after the toolkit is initialised.
ChosenApplication OpenWithChosenApplication(const std::wstring& path, wxWindow* parent);

}  // namespace tarvex::flvx
