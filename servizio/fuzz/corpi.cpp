// The server's request-body readers on arbitrary bytes: no crash, and what reads back keeps its shape.
#include "servizio/corpi.hpp"

#include <cstdlib>
#include <string>

using namespace tessivar::servizio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    std::string_view testo(reinterpret_cast<const char*>(dati), dimensione);
    std::string motivo;
    if (auto d = leggi_corpo_dispositivo(testo, motivo)) {
        if (d->nome.size() > nome_dispositivo_massimo || d->piattaforma.size() > nome_dispositivo_massimo) std::abort();
    }
    if (auto s = leggi_corpo_sincronizza(testo, motivo)) {
        // Every stored text is itself one record and reads back with the same id.
        for (const auto& r : s->carica) {
            std::string di_nuovo = "{\"carica\":[" + r.testo + "],\"contatore_atteso\":0,\"indice\":" + s->indice + "}";
            auto letto = leggi_corpo_sincronizza(di_nuovo, motivo);
            if (!letto || letto->carica.size() != 1 || letto->carica[0].doc_id != r.doc_id ||
                letto->carica[0].testo != r.testo || letto->indice != s->indice) {
                std::abort();
            }
        }
    }
    (void)buste_leggibili(testo);
    return 0;
}
