// The loopback listener's reader of a request head: any bytes a local process sends must give one of the three
// answers without a crash, and only a head with the expected state may end the wait.
#include "nucleo/account/ritorno.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dati, std::size_t dimensione) {
    using namespace tessivar::nucleo;
    const std::string_view byte(reinterpret_cast<const char*>(dati), std::min(dimensione, buffer_richiesta));
    const auto esame = esamina_richiesta(byte, "stato-atteso", "https://auth.varn.eu/application/o/tessivar/");
    const auto risposta = esame.risposta();
    if (risposta != risposta_successo && risposta != risposta_rifiuto && risposta != risposta_non_trovato) __builtin_trap();
    if (esame.tipo == EsameRichiesta::Tipo::Concluso && parametro_query(byte.substr(byte.find('?') + 1), "state") &&
        byte.find("stato-atteso") == std::string_view::npos && byte.find('%') == std::string_view::npos &&
        byte.find('+') == std::string_view::npos)
        __builtin_trap();
    (void)testa_completa(byte);
    return 0;
}
