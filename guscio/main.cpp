// The program's entry: the window shell around the core.
#include "guscio/contesto.hpp"
#include "guscio/finestra.hpp"
#ifdef TESSIVAR_PROVE
#include "guscio/ponte_ws.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    tessivar::guscio::OpzioniFinestra opzioni;
    std::vector<char*> argomenti(argv, argv + argc);
#ifdef TESSIVAR_PROVE
    argomenti.resize(1);
    // Test builds: --prova-ponte TOKEN serves the page and the bridge on loopback instead of opening a window;
    // --prova-script FILE adds a test script to the window's page.
    for (int i = 1; i < argc; ++i) {
        const std::string_view opzione = argv[i];
        if (i + 1 == argc || (opzione != "--prova-ponte" && opzione != "--prova-script")) {
            argomenti.push_back(argv[i]);
            continue;
        }
        if (opzione == "--prova-ponte") return tessivar::guscio::esegui_ponte_ws(argv[i + 1]);
        if (opzione == "--prova-script") {
            std::ifstream f(argv[i + 1]);
            std::ostringstream testo;
            testo << f.rdbuf();
            if (!f) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
                return 2;
            }
            opzioni.script_prova.push_back(testo.str());
            ++i;
        }
    }
#endif
    argomenti.push_back(nullptr);
    tessivar::guscio::contesto_su_thread_dedicato();
    const int stato = tessivar::guscio::esegui(static_cast<int>(argomenti.size() - 1), argomenti.data(), opzioni);
    // No shutdown step: open sessions and background tasks end with the process.
    std::fflush(nullptr);
    std::_Exit(stato);
}
