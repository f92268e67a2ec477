// The program's entry: the window shell around the core.
#include "nucleo/nucleo.hpp"

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "errore all'avvio di Tessivar: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    return 0;
}
