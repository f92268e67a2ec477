// Every strict reader of the vault on arbitrary bytes: no crash, and what reads back writes the same way again.
#include "motori/cassaforte/formati.hpp"
#include "motori/cassaforte/sigillati.hpp"

#include <cstdlib>
#include <string_view>

using namespace tessivar::cassaforte;

// Hands the same bytes to each reader in turn. A refused input is a normal outcome and skips that
// block; abort marks a value that reads but does not survive being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    std::string_view testo(reinterpret_cast<const char*>(dati), dimensione);

    if (auto buste = leggi_buste(testo)) {
        auto di_nuovo = leggi_buste(scrivi_buste(*buste));
        if (!di_nuovo || !(*di_nuovo == *buste)) std::abort();
    }
    if (auto fotografia = leggi_fotografia(testo)) {
        // Only the records make the round trip; the index of the snapshot is left out, which also
        // exercises the reader on a body without that key.
        auto valore = valore_record_cifrati(fotografia->record).dump();
        auto di_nuovo = leggi_fotografia(R"({"record":)" + valore + "}");
        if (!di_nuovo || !(di_nuovo->record == fotografia->record)) std::abort();
    }
    if (auto lista = leggi_record_chiari(testo)) {
        std::string scritto;
        scrivi_record_chiari(*lista, scritto);
        auto di_nuovo = leggi_record_chiari(scritto);
        if (!di_nuovo || !(*di_nuovo == *lista)) std::abort();
    }
    (void)leggi_indice_sigillato(testo);
    // Compares the parsed values and not the texts, since the input may differ in white space or
    // key order.
    if (auto indice = leggi_indice(testo)) {
        std::string scritto;
        scrivi_indice(*indice, scritto);
        auto di_nuovo = leggi_indice(scritto);
        if (!di_nuovo || !(*di_nuovo == *indice)) std::abort();
    }
    (void)leggi_contenuto(testo);
    return 0;
}
