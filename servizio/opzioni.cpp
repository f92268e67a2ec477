/*
 * Turns the command line into settings for the server and carries out the admin commands on the
 * archive. Server options are read as name and value pairs into one options object, and the first
 * bad one ends the reading with a reason for the caller. An admin run first picks out the archive
 * address, checks the count of the remaining words, opens the archive and then runs one command on
 * it. Both paths share the strict number parser, and the admin path answers a process exit code.
 */
#include "servizio/opzioni.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace tessivar::servizio {

// Plain text tied to nothing else: an option added to `leggi_opzioni` or a command added to
// `esegui_comando` has to be written here too.
const char* const uso =
    "usage: tessivar-sync --issuer URL [--client-id ID] [--pubblico AUDIENCE] [--ascolta HOST:PORT]\n"
    "                     [--archivio sqlite:PATH | postgresql:CONNINFO] [--gruppo GROUP]\n"
    "                     [--eta-login-massima SECONDS] [--richieste-al-secondo N] [--connessioni-massime N]\n"
    "                     [--attesa-arresto SECONDS] [--memoria-richieste MIB] [--disco-richieste MIB]\n"
    "       tessivar-sync admin [--archivio ...] cancella-cassaforte ACCOUNT\n"
    "       tessivar-sync admin [--archivio ...] sostituisci-buste ACCOUNT FILE|-\n"
    "       tessivar-sync admin [--archivio ...] riporta-indice ACCOUNT COUNTER\n"
    "       tessivar-sync admin [--archivio ...] limite-dispositivi ACCOUNT N\n"
    "       tessivar-sync admin [--archivio ...] quota ACCOUNT BYTES\n";

namespace {

// The type of `valore` sets the range: 70000 is refused for an unsigned short port, and "-1" for
// any unsigned type.
template <class T>
bool numero(const std::string& testo, T& valore) {
    auto fine = testo.data() + testo.size();
    auto [p, e] = std::from_chars(testo.data(), fine, valore);
    // The whole text has to be used up, so "12x" fails although 12 was parsed; an empty text fails
    // through the error code.
    return e == std::errc() && p == fine;
}

bool indirizzo(const std::string& testo, OpzioniServer& o) {
    // The last colon splits host from port, so "[::1]:8787" gives "[::1]" and "8787"; the brackets
    // are then taken off, leaving "::1".
    auto due_punti = testo.rfind(':');
    if (due_punti == std::string::npos) return false;
    auto& host = o.ascolto.host;
    host = testo.substr(0, due_punti);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return numero(testo.substr(due_punti + 1), o.ascolto.porta);
}

// Seconds, with a decimal fraction allowed ("0.5").
bool secondi(const std::string& testo, std::chrono::milliseconds& valore) {
    double s = 0;
    auto fine = testo.data() + testo.size();
    auto [p, e] = std::from_chars(testo.data(), fine, s);
    // Written as `!(s >= 0)` so that NaN, which compares false with everything, is refused along
    // with negatives. The one-day cap also stops infinity before the cast to an integer.
    if (e != std::errc() || p != fine || !(s >= 0) || s > 86400) return false;
    // Fractions of a millisecond are cut off: "0.5" gives 500 ms, "0.0005" gives 0.
    valore = std::chrono::milliseconds(static_cast<long long>(s * 1000));
    return true;
}

// Mebibytes, at least 16 and at most 1 TiB, as bytes.
bool mebibyte(const std::string& testo, std::size_t& valore) {
    std::size_t mib = 0;
    // The bounds are checked before the shift, so 16 becomes 16777216 bytes and the largest value,
    // 2^20 MiB, becomes 2^40.
    if (!numero(testo, mib) || mib < 16 || mib > (std::size_t{1} << 20)) return false;
    valore = mib << 20;
    return true;
}

}  // namespace

// `a` holds only options, without the program's name, since pairs are counted from index 0.
// `motivo` is written only when nothing is returned. An option given twice keeps its last value.
std::optional<OpzioniServer> leggi_opzioni(const std::vector<std::string>& a, std::string& motivo) {
    OpzioniServer o;
    // Set before the loop so that `--client-id` can replace it.
    o.impostazioni.token.client_id = "tessivar";
    for (std::size_t i = 0; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) {
            motivo = a[i] + " needs a value";
            return std::nullopt;
        }
        const auto& nome = a[i];
        const auto& valore = a[i + 1];
        auto& imp = o.impostazioni;
        bool ok = true;
        if (nome == "--ascolta") ok = indirizzo(valore, o);
        else if (nome == "--archivio") o.archivio = valore;
        else if (nome == "--issuer") imp.token.issuer = valore;
        else if (nome == "--client-id") imp.token.client_id = valore;
        else if (nome == "--pubblico") imp.token.pubblico = valore;
        else if (nome == "--gruppo") imp.gruppo = valore;
        else if (nome == "--eta-login-massima") ok = numero(valore, imp.eta_login_massima_s);
        else if (nome == "--connessioni-massime") ok = numero(valore, o.ascolto.connessioni_massime) && o.ascolto.connessioni_massime > 0;
        else if (nome == "--attesa-arresto") ok = secondi(valore, o.ascolto.attesa_arresto);
        else if (nome == "--memoria-richieste") ok = mebibyte(valore, o.ascolto.memoria_richieste);
        else if (nome == "--disco-richieste") ok = mebibyte(valore, o.ascolto.disco_richieste);
        else if (nome == "--richieste-al-secondo") ok = numero(valore, imp.richieste_al_secondo) && imp.richieste_al_secondo > 0;
        else {
            motivo = "unknown option " + nome;
            return std::nullopt;
        }
        // A parser may already have written part of its result into `o`, which does no harm
        // because the whole object is dropped here.
        if (!ok) {
            motivo = "bad value for " + nome;
            return std::nullopt;
        }
    }
    // Checked after the loop, since options come in any order; an issuer given as an empty text is
    // refused as well.
    if (o.impostazioni.token.issuer.empty()) {
        motivo = "--issuer is required";
        return std::nullopt;
    }
    return o;
}

namespace {

std::optional<std::string> leggi_file(const std::string& percorso) {
    // "-" reads standard input to its end.
    if (percorso == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    // An empty file sets the fail bit of `s`, but `str()` still gives an empty text, so it counts
    // as read and not as missing.
    s << f.rdbuf();
    return s.str();
}

// A limit changed is a change made, whatever it was before.
EsitoArchivio<bool> cambiato(EsitoArchivio<Vuoto> esito) {
    if (!esito) return std::move(esito.errore());
    return true;
}

// Answers 0 when something changed, 1 when the file or the archive failed or there was nothing to
// change, and 2 for a bad number or an unknown command, both found before the archive is asked for
// anything.
int esegui_comando(Archivio& archivio, const std::string& comando, const std::string& conto, const std::string& valore) {
    EsitoArchivio<bool> fatto = false;
    if (comando == "cancella-cassaforte") {
        fatto = archivio.cancella_cassaforte(conto);
    } else if (comando == "sostituisci-buste") {
        auto testo = leggi_file(valore);
        if (!testo) {
            std::fprintf(stderr, "cannot read %s\n", valore.c_str());
            return 1;
        }
        fatto = archivio.sostituisci_buste(conto, *testo);
    } else if (comando == "riporta-indice") {
        std::uint64_t contatore = 0;
        if (!numero(valore, contatore)) return 2;
        fatto = archivio.riporta_indice(conto, contatore);
    } else if (comando == "limite-dispositivi") {
        std::uint32_t n = 0;
        if (!numero(valore, n)) return 2;
        // One call serves both limits: this command fills the first and "quota" the second, each
        // passing `nullopt` for the other.
        fatto = cambiato(archivio.imposta_limiti(conto, n, std::nullopt));
    } else if (comando == "quota") {
        std::uint64_t n = 0;
        if (!numero(valore, n)) return 2;
        fatto = cambiato(archivio.imposta_limiti(conto, std::nullopt, n));
    } else {
        std::fputs(uso, stderr);
        return 2;
    }
    // Two separate tests: `!fatto` means the archive gave an error, `!*fatto` below that it worked
    // but changed nothing.
    if (!fatto) {
        std::fprintf(stderr, "tessivar-sync admin: %s\n", fatto.errore().testo.c_str());
        return 1;
    }
    if (!*fatto) {
        std::fprintf(stderr, "%s: nothing to change for this account\n", comando.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int amministra(const std::vector<std::string>& a) {
    std::string indirizzo_archivio = "sqlite:tessivar-sync.db";
    std::vector<std::string> resto;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The address may stand before, between or after the command's words; what is left keeps
        // its order.
        if (a[i] == "--archivio" && i + 1 < a.size()) indirizzo_archivio = a[++i];
        else resto.push_back(a[i]);
    }
    // Only "cancella-cassaforte" goes without a third word. An empty `resto` also lands on the
    // count of 2 and fails it, so `resto[0]` and `resto[1]` exist further down.
    bool con_valore = !resto.empty() && resto[0] != "cancella-cassaforte";
    if (resto.size() != (con_valore ? 3u : 2u)) {
        std::fputs(uso, stderr);
        return 2;
    }
    auto archivio = apri_archivio(indirizzo_archivio);
    if (!archivio) {
        std::fprintf(stderr, "tessivar-sync admin: %s\n", archivio.errore().testo.c_str());
        return 1;
    }
    return esegui_comando(**archivio, resto[0], resto[1], con_valore ? resto[2] : "");
}

}  // namespace tessivar::servizio
