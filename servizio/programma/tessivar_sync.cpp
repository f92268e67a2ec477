// tessivar-sync: the sync server, or with "admin" first, one operator command.
#include "servizio/bacheca.hpp"
#include "servizio/http.hpp"
#include "servizio/opzioni.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <sodium.h>

#include <cstdio>

using namespace tessivar::servizio;

int main(int argc, char** argv) {
    // Request bodies of many megabytes come and go: a fixed threshold keeps them in mappings of their own, given
    // back when freed, where a moving one would soon keep them in the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fputs("tessivar-sync: cannot initialise libsodium or libcurl\n", stderr);
        return 1;
    }
    std::vector<std::string> argomenti(argv + 1, argv + argc);
    if (!argomenti.empty() && argomenti[0] == "admin") {
        return amministra({argomenti.begin() + 1, argomenti.end()});
    }
    std::string motivo;
    auto opzioni = leggi_opzioni(argomenti, motivo);
    if (!opzioni) {
        std::fprintf(stderr, "tessivar-sync: %s\n%s", motivo.c_str(), uso);
        return 2;
    }
    Bacheca bacheca;  // outlives the storage, whose listening thread hands it announcements until it stops
    auto archivio = apri_archivio(opzioni->archivio);
    if (!archivio) {
        std::fprintf(stderr, "tessivar-sync: %s\n", archivio.errore().testo.c_str());
        return 1;
    }
    Verificatore verificatore(opzioni->impostazioni.token);
    if (!verificatore.carica_chiavi(motivo)) {
        std::fprintf(stderr, "tessivar-sync: provider keys not loaded yet: %s\n", motivo.c_str());
    }
    auto ascolto = (*archivio)->ascolta([&bacheca](const Annuncio& a) { bacheca.annuncia(a); });
    if (!ascolto) {
        std::fprintf(stderr, "tessivar-sync: %s\n", ascolto.errore().testo.c_str());
        return 1;
    }
    Servizio servizio(**archivio, verificatore, opzioni->impostazioni);
    return servi(servizio, bacheca, opzioni->ascolto, [](unsigned short porta) {
        std::printf("ascolta %u\n", porta);
        std::fflush(stdout);
    });
}
