#pragma once
// ErroreSsh: every failure of SSH work (connecting, host keys, authentication, keys, tunnels, transfers) as one
// value with its Italian display text, and Esito<T>, the result type SSH operations answer.
#include "motori/runtime/risultato.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessivar::ssh {

struct ErroreSsh {
    // Declaration order is part of the model: only Connessione lets an open go on to its next candidate host.
    enum class Tipo : std::uint8_t { HostSconosciuto, ChiaveCambiata, AccessoNegato, Chiave, Agent, Inoltro, Annullato,
                                     Connessione };
    Tipo tipo = Tipo::Connessione;
    std::string host;                // host and port joined by a colon (host-key kinds)
    std::string impronta;            // host-key kinds
    std::string tipo_chiave;         // HostSconosciuto: the presented key's type
    std::vector<std::string> noti;   // HostSconosciuto: key types already pinned for that host and port
    bool salto = false;              // host-key kinds: the key belongs to a jump host
    std::uint16_t porta = 0;         // Inoltro
    std::string testo;               // AccessoNegato, Chiave, Agent, Inoltro, Connessione

    static ErroreSsh host_sconosciuto(std::string host, std::string impronta, std::string tipo,
                                      std::vector<std::string> noti, bool salto);
    static ErroreSsh chiave_cambiata(std::string host, std::string impronta, bool salto);
    static ErroreSsh accesso_negato(std::string utente_at_host);
    static ErroreSsh chiave(std::string testo);
    static ErroreSsh agent(std::string testo);
    static ErroreSsh inoltro(std::uint16_t porta, std::string testo);
    static ErroreSsh annullato();
    static ErroreSsh connessione(std::string testo);

    bool operator==(const ErroreSsh&) const = default;
};

// The display text of each kind ("host mai visto (…), impronta …", "accesso negato (…)", …).
std::string testo(const ErroreSsh& e);

template <class T>
using Esito = runtime::Risultato<T, ErroreSsh>;

using EsitoVuoto = Esito<runtime::Vuoto>;
inline EsitoVuoto riuscito() { return EsitoVuoto(runtime::Vuoto{}); }

}  // namespace tessivar::ssh
