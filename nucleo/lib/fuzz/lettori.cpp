// The strict readers of outside input: the archive content (after decryption) and the page's typed forms. None may
// crash; content that reads must write back to text that reads to the same content.
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/moduli.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    using namespace tessivar::nucleo;
    if (dimensione == 0) return 0;
    const std::string_view testo(reinterpret_cast<const char*>(dati) + 1, dimensione - 1);
    if (dati[0] & 1) {
        try {
            const Contenuto c = leggi_contenuto(testo);
            std::string scritto;
            scrivi_contenuto(c, scritto);
            if (!(leggi_contenuto(scritto) == c)) __builtin_trap();
        } catch (const std::exception&) {
        }
        return 0;
    }
    const auto valore = nlohmann::json::parse(testo, nullptr, false);
    if (valore.is_discarded()) return 0;
    (void)leggi_modulo_macchina(valore);
    (void)leggi_modulo_snippet(valore);
    (void)leggi_richiesta(valore);
    (void)leggi_apri_locale(valore);
    return 0;
}
