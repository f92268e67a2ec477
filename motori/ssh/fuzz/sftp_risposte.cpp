// Any bytes as a server's SFTP stream, cut in two at a point the first byte chooses: the reply reader must frame,
// read or refuse every packet without reading past its end.
#include "motori/ssh/sftp_pacchetti.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    using namespace tessivar::ssh::sftp;
    if (dimensione == 0) return 0;
    const std::size_t taglio = dati[0] % dimensione;
    LettorePacchetti lettore(1 << 20);
    auto leggi = [&] {
        while (auto p = lettore.prossimo()) {
            if (auto v = leggi_versione(*p)) (void)v->estensioni.size();
            if (auto r = leggi_risposta(*p)) {
                if (auto* e = std::get_if<RispostaEstesa>(&r->second)) (void)leggi_limiti(e->dati);
            }
        }
    };
    lettore.aggiungi(dati + 1, taglio);
    leggi();
    lettore.aggiungi(dati + 1 + taglio, dimensione - 1 - taglio);
    leggi();
    return 0;
}
