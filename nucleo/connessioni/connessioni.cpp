/*
 * Turns stored machine records and a request into what a connection needs: the ordered hosts to
 * try and, for one of them, a plan with its jumps, credentials and accepted fingerprints. Records
 * are read leniently: a field of the wrong type counts as absent, and the caller picks the default
 * or the error. `piano_connessione` draws the other readers together, looking records up through
 * `trova`. SSH failures go the other way, through `errore_per_ui`, which gives them the codes the
 * commands return.
 */
#include "nucleo/connessioni/connessioni.hpp"

#include <algorithm>
#include <charconv>

namespace tessivar::nucleo {

namespace {

// A chain of five jumps is accepted; a sixth ends with `salti_ciclo`, the same code as a real
// loop.
constexpr std::size_t salti_massimi = 5;

// The result points into `dati` and is valid only as long as that value lives unchanged.
const nlohmann::json* campo(const nlohmann::json& dati, const char* chiave) {
    if (!dati.is_object()) return nullptr;
    auto it = dati.find(chiave);
    return it == dati.end() ? nullptr : &*it;
}

// Checking the type first avoids the exception `get` throws on a mismatch; the price is that
// absent and empty look alike here.
std::string testo_di(const nlohmann::json& dati, const char* chiave) {
    const auto* v = campo(dati, chiave);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Absent, of another type, or an empty text: nothing.
std::optional<std::string> testo_pieno(const nlohmann::json& dati, const char* chiave) {
    auto t = testo_di(dati, chiave);
    if (t.empty()) return std::nullopt;
    return t;
}

// Accepts decimal digits with one optional leading plus: "+0022" gives 22, while "", "+", "22a"
// and "65536" give nothing. A text of zeros gives 0, not nothing.
std::optional<std::uint16_t> porta_valida(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto senza_zeri = t.find_first_not_of('0');
    if (senza_zeri == std::string_view::npos) return 0;
    t.remove_prefix(senza_zeri);
    unsigned valore = 0;
    // Zeros are already stripped, so the length limit counts significant digits only; at most
    // 99999 reaches the range check, which fits in `unsigned`.
    if (t.size() > 5 || std::from_chars(t.data(), t.data() + t.size(), valore).ec != std::errc() || valore > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(valore);
}

bool spazio_unicode(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// True when the text holds something besides Unicode White_Space (decoded as UTF-8; invalid bytes count).
bool non_vuoto_dopo_trim(const std::string& t) {
    for (std::size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        // The lead byte's high bits give the sequence length. For C2 A0, n is 2, the mask 0x1f
        // leaves 2, and adding the low six bits of A0 gives 0xA0, a no-break space.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A stray continuation byte or a sequence cut off at the end counts as content, and the
        // check keeps the loop below within the text.
        if (n == 0 || i + n > t.size()) return true;
        char32_t c = n == 1 ? b : b & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3f);
        if (!spazio_unicode(c)) return true;
        i += n;
    }
    return false;
}

}  // namespace

// An unknown or changed host key keeps its host, fingerprint and jump as separate fields; only the
// unknown case also carries the key type and known entries. Other failures become a code with the
// library's text, except a cancellation, which has no detail.
ErroreComando errore_per_ui(ssh::ErroreSsh errore) {
    using T = ssh::ErroreSsh::Tipo;
    ErroreComando e;
    switch (errore.tipo) {
        case T::HostSconosciuto:
            e.codice = "host_sconosciuto";
            e.host = std::move(errore.host);
            e.impronta = std::move(errore.impronta);
            e.tipo_noti = std::pair{std::move(errore.tipo_chiave), std::move(errore.noti)};
            e.salto = errore.salto;
            return e;
        case T::ChiaveCambiata:
            e.codice = "chiave_cambiata";
            e.host = std::move(errore.host);
            e.impronta = std::move(errore.impronta);
            e.salto = errore.salto;
            return e;
        case T::Annullato: return nuovo_errore("annullato");
        case T::AccessoNegato: return errore_con_dettaglio("accesso_negato", ssh::testo(errore));
        case T::Chiave: return errore_con_dettaglio("chiave", ssh::testo(errore));
        case T::Agent: return errore_con_dettaglio("agent", ssh::testo(errore));
        case T::Inoltro: return errore_con_dettaglio("inoltro", ssh::testo(errore));
        case T::Connessione: return errore_con_dettaglio("connessione", ssh::testo(errore));
    }
    // Reached only by a value outside the enumerators; leaving out `default` lets the compiler
    // warn when a new kind is not handled.
    return errore_con_dettaglio("connessione", ssh::testo(errore));
}

// Splits a host text into name and port. "[::1]:2222" gives "::1" and 2222, "[::1]" gives "::1"
// with the default port, and "nas:2222" gives "nas" and 2222.
HostCandidato leggi_host(std::string_view testo, std::uint16_t predefinita) {
    if (testo.empty()) return {"", predefinita};
    if (testo.front() == '[') {
        const auto resto = testo.substr(1);
        const auto chiusa = resto.find("]:");
        if (chiusa != std::string_view::npos)
            if (auto porta = porta_valida(resto.substr(chiusa + 2)))
                return {std::string(resto.substr(0, chiusa)), *porta};
        if (testo.size() >= 2 && testo.back() == ']')
            return {std::string(testo.substr(1, testo.size() - 2)), predefinita};
    }
    // A double colon marks a bare IPv6 address, whose last group must not be taken for a port.
    if (testo.find(':') == std::string_view::npos || testo.find("::") != std::string_view::npos)
        return {std::string(testo), predefinita};
    const auto ultimo = testo.rfind(':');
    if (auto porta = porta_valida(testo.substr(ultimo + 1))) return {std::string(testo.substr(0, ultimo)), *porta};
    // What follows the colon is no port, as in "nas:ssh", so the whole text stays the host name.
    return {std::string(testo), predefinita};
}

std::uint16_t porta_profilo(const nlohmann::json& dati) {
    const auto* p = campo(dati, "port");
    if (p && (p->is_number_unsigned() || p->is_number_integer())) {
        // An unsigned value too large for the signed type turns negative and fails the range
        // check, so it also ends at 22.
        const auto v = p->get<std::int64_t>();
        if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
    }
    return 22;
}

// The main host comes first, then the last good one, then the remaining fallbacks. With host "a",
// fallbacks "b" and "c" and last good "c", the order is a, c, b; with `mainHostFirst` false it is
// c, a, b.
std::vector<HostCandidato> elenco_host(const nlohmann::json& dati) {
    const auto predefinita = porta_profilo(dati);
    std::vector<std::string> altri;
    if (const auto* f = campo(dati, "fallbackHosts"); f && f->is_array())
        for (const auto& voce : *f)
            if (voce.is_string() && non_vuoto_dopo_trim(voce.get<std::string>())) altri.push_back(voce.get<std::string>());
    std::vector<std::string> testi{testo_di(dati, "host")};
    const auto* ultimo = campo(dati, "lastGoodHost");
    // The last good host counts only while it is still a fallback, so one removed from the list is
    // not tried again.
    if (ultimo && ultimo->is_string() &&
        std::find(altri.begin(), altri.end(), ultimo->get<std::string>()) != altri.end()) {
        const auto buono = ultimo->get<std::string>();
        // Removes every copy, so the promoted host is tried just once.
        std::erase(altri, buono);
        const auto* primo = campo(dati, "mainHostFirst");
        if (primo && primo->is_boolean() && !primo->get<bool>())
            testi.insert(testi.begin(), buono);
        else
            testi.push_back(buono);
    }
    testi.insert(testi.end(), altri.begin(), altri.end());
    std::vector<HostCandidato> candidati;
    // A port written in the text wins over the profile's port.
    for (const auto& t : testi) candidati.push_back(leggi_host(t, predefinita));
    return candidati;
}

// The key is host and port joined by a colon, without brackets even for IPv6: "nas:22" or
// "::1:22". An acceptance for one port does not cover another.
std::optional<std::string> impronta_accettata(const Richiesta& richiesta, const std::string& host,
                                              std::uint16_t porta) {
    auto it = richiesta.accettate.find(host + ":" + std::to_string(porta));
    if (it == richiesta.accettate.end()) return std::nullopt;
    return it->second;
}

// The request's secret, when not empty, replaces the stored passphrase or password, depending on
// the method. A missing key or password is an error carrying the profile's name, but a missing
// passphrase is not. An absent or unrecognised method falls back to the agent.
EsitoComando<ssh::Autenticazione> autenticazione_profilo(const TrovaDati& trova,
                                                         const nlohmann::json& dati,
                                                         const std::optional<std::string>& segreto) {
    const auto nome = testo_di(dati, "name");
    const auto* metodo = campo(dati, "authMethod");
    // Copies of secrets go straight into Segreto, which wipes them; nothing else holds one.
    const bool segreto_pieno = segreto && !segreto->empty();
    if (metodo && metodo->is_string() && *metodo == "privateKey") {
        std::optional<std::string> pem;
        if (auto id = testo_pieno(dati, "sshKeyId"))
            if (const auto* chiave = trova("key", *id)) pem = testo_pieno(*chiave, "privateKeyPem");
        // A key record that is gone or holds no PEM falls back to the key stored in the profile
        // itself.
        if (!pem) pem = testo_pieno(dati, "privateKey");
        if (!pem) return errore_con_dettaglio("chiave_mancante", nome);
        auto frase = segreto_pieno ? segreto : testo_pieno(dati, "passphrase");
        ssh::AutChiavePem a{Segreto::da_testo(std::move(*pem)), std::nullopt};
        if (frase) a.passphrase = Segreto::da_testo(std::move(*frase));
        return ssh::Autenticazione(std::move(a));
    }
    if (metodo && metodo->is_string() && *metodo == "password") {
        auto password = segreto_pieno ? segreto : testo_pieno(dati, "password");
        if (!password) return errore_con_dettaglio("serve_password", nome);
        return ssh::Autenticazione(ssh::AutPassword{Segreto::da_testo(std::move(*password))});
    }
    return ssh::Autenticazione(ssh::AutAgent{});
}

// Follows `jumpHostProfileId` from the target outwards, collecting the jumps, then fills in the
// target. The first missing record or credential ends it with an error, so no partial plan is
// returned.
EsitoComando<ssh::PianoConnessione> piano_connessione(const TrovaDati& trova,
                                                      const Richiesta& richiesta,
                                                      const HostCandidato& host,
                                                      std::shared_ptr<ssh::HostNoti> host_noti) {
    const auto* macchina = trova("profile", richiesta.macchina);
    if (!macchina) return nuovo_errore("macchina_sparita");
    // Starting with the target itself catches a chain that leads back to it, such as A through B
    // through A.
    std::vector<std::string> visitati{richiesta.macchina};
    std::vector<ssh::Salto> salti;  // nearest the target first
    auto prossimo = testo_pieno(*macchina, "jumpHostProfileId");
    while (prossimo) {
        if (std::find(visitati.begin(), visitati.end(), *prossimo) != visitati.end() || salti.size() >= salti_massimi)
            return nuovo_errore("salti_ciclo");
        const auto* dati = trova("profile", *prossimo);
        if (!dati) return nuovo_errore("salto_sparito");
        ssh::Salto s;
        s.host = testo_di(*dati, "host");
        s.porta = porta_profilo(*dati);
        s.accettata = impronta_accettata(richiesta, s.host, s.porta);
        // The request's secret belongs to the target, so a jump uses only what its own record
        // stores.
        auto aut = autenticazione_profilo(trova, *dati, std::nullopt);
        if (!aut) return std::move(aut.errore());
        s.autenticazione = std::move(*aut);
        s.nome_utente = testo_di(*dati, "username");
        salti.push_back(std::move(s));
        visitati.push_back(*prossimo);
        prossimo = testo_pieno(*dati, "jumpHostProfileId");
    }
    // For T through B and B through A, the walk collects B, A. Reversed, that is A, B: B becomes
    // `ultimo_salto` and A stays in `salti`, in connection order.
    std::reverse(salti.begin(), salti.end());
    ssh::PianoConnessione piano;
    if (!salti.empty()) {
        piano.ultimo_salto = std::move(salti.back());
        salti.pop_back();
    }
    piano.salti = std::move(salti);
    // Host and port come from the candidate being tried, not from the record, and the accepted
    // fingerprint below is looked up by the same pair.
    piano.host = host.host;
    piano.porta = host.porta;
    piano.nome_utente = testo_di(*macchina, "username");
    auto aut = autenticazione_profilo(trova, *macchina, richiesta.segreto);
    if (!aut) return std::move(aut.errore());
    piano.autenticazione = std::move(*aut);
    piano.accettata = impronta_accettata(richiesta, host.host, host.porta);
    piano.colonne = richiesta.colonne;
    piano.righe = richiesta.righe;
    piano.host_noti = std::move(host_noti);
    return piano;
}

}  // namespace tessivar::nucleo
