#pragma once
// The window shell on GTK3 and WebKitGTK: one frameless window "main" showing the embedded page, the bridge over
// the web view's message handler, the shell's services (clipboard, URL opener) and the single-instance guard.
#include <string>
#include <vector>

namespace tessivar::guscio {

struct OpzioniFinestra {
    // Test builds: scripts put into the page after the bridge, before the page's own scripts; with them the page
    // also gets the mark on which it hands its state to the tests (sonde.hpp).
    std::vector<std::string> script_prova;
};

// Runs the program with a window; answers the process's exit status.
int esegui(int argc, char** argv, const OpzioniFinestra& opzioni);

}  // namespace tessivar::guscio
