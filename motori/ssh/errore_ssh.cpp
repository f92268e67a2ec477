/*
 * Builds SSH errors as one tagged value and renders them as a line of text. Each factory sets the
 * kind and just the fields it is given, and `testo` switches on that kind to choose which fields
 * to read, so the two must agree. Host key errors carry structured fields and leave `e.testo`
 * unset; the others go through `con_testo`.
 */
#include "motori/ssh/errore_ssh.hpp"

namespace tessivar::ssh {

// The parameter `tipo` is the key's type and goes to `tipo_chiave`; `e.tipo` is the error's kind.
ErroreSsh ErroreSsh::host_sconosciuto(std::string host, std::string impronta, std::string tipo,
                                      std::vector<std::string> noti, bool salto) {
    ErroreSsh e;
    e.tipo = Tipo::HostSconosciuto;
    e.host = std::move(host);
    e.impronta = std::move(impronta);
    e.tipo_chiave = std::move(tipo);
    e.noti = std::move(noti);
    e.salto = salto;
    return e;
}

ErroreSsh ErroreSsh::chiave_cambiata(std::string host, std::string impronta, bool salto) {
    ErroreSsh e;
    e.tipo = Tipo::ChiaveCambiata;
    e.host = std::move(host);
    e.impronta = std::move(impronta);
    e.salto = salto;
    return e;
}

namespace {
ErroreSsh con_testo(ErroreSsh::Tipo tipo, std::string testo) {
    ErroreSsh e;
    e.tipo = tipo;
    e.testo = std::move(testo);
    return e;
}
}  // namespace

ErroreSsh ErroreSsh::accesso_negato(std::string t) { return con_testo(Tipo::AccessoNegato, std::move(t)); }
ErroreSsh ErroreSsh::chiave(std::string t) { return con_testo(Tipo::Chiave, std::move(t)); }
ErroreSsh ErroreSsh::agent(std::string t) { return con_testo(Tipo::Agent, std::move(t)); }
ErroreSsh ErroreSsh::annullato() { return con_testo(Tipo::Annullato, {}); }
ErroreSsh ErroreSsh::connessione(std::string t) { return con_testo(Tipo::Connessione, std::move(t)); }
ErroreSsh ErroreSsh::inoltro(std::uint16_t porta, std::string t) {
    auto e = con_testo(Tipo::Inoltro, std::move(t));
    e.porta = porta;
    return e;
}

// `salto`, `noti` and `tipo_chiave` don't show in the text; a caller needing them reads the
// fields.
std::string testo(const ErroreSsh& e) {
    using T = ErroreSsh::Tipo;
    switch (e.tipo) {
        case T::HostSconosciuto: return "host mai visto (" + e.host + "), impronta " + e.impronta;
        case T::ChiaveCambiata:
            return "ATTENZIONE: la chiave di " + e.host + " è cambiata (ora " + e.impronta + "); connessione rifiutata";
        case T::AccessoNegato: return "accesso negato (" + e.testo + ")";
        case T::Chiave: return "chiave privata: " + e.testo;
        case T::Agent: return "agent SSH: " + e.testo;
        case T::Inoltro: return "tunnel 127.0.0.1:" + std::to_string(e.porta) + ": " + e.testo;
        case T::Annullato: return "trasferimento annullato";
        // No prefix is added, so this text must make sense alone.
        case T::Connessione: return e.testo;
    }
    // Reached only if `tipo` holds a value with no case above.
    return e.testo;
}

}  // namespace tessivar::ssh
