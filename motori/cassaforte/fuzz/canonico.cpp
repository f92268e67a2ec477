// The JSON reader and the canonical writer on arbitrary bytes: a value that reads writes a canonical text that
// reads back to the same canonical text.
#include "motori/cassaforte/canonico.hpp"
#include "motori/cassaforte/lettore_json.hpp"

#include <cstdlib>
#include <string_view>

using namespace tessivar::cassaforte;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    std::string_view testo(reinterpret_cast<const char*>(dati), dimensione);
    auto leggi = [](std::string_view t) {
        return leggi_con<nlohmann::json>(t, [](LettoreJson& l) { return l.leggi_valore(); });
    };
    auto valore = leggi(testo);
    if (!valore) return 0;
    std::string canonico;
    scrivi_json_canonico(*valore, canonico);
    auto di_nuovo = leggi(canonico);
    if (!di_nuovo) std::abort();
    std::string ancora;
    scrivi_json_canonico(*di_nuovo, ancora);
    if (ancora != canonico || impronta_dati(*di_nuovo) != impronta_dati(*valore)) std::abort();
    return 0;
}
