/*
 * Builds the services that commands share, and works out the two facts they need from the system:
 * a readable device name and the data folder. `crea_servizi` opens the archive first and gives up
 * there if it fails, so no account or synchronisation starts without one. The name and folder
 * lookups go through their sources in a fixed order and fall back when one is unusable.
 */
#include "nucleo/lib/stato.hpp"

#include "motori/runtime/utf8.hpp"
#include "nucleo/account/comandi_account.hpp"
#include "nucleo/sincro/comandi_sincro.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace tessivar::nucleo {

EsitoComando<std::shared_ptr<Servizi>> prendi_servizi(StatoApp& s) {
    // The caller gets shared ownership, so the services stay alive for as long as its command
    // holds them.
    if (auto servizi = s.servizi.copia()) return servizi;
    return nuovo_errore("archivio");
}

// Order matters: `crea_sincro` receives the services and must find the archive, notifier, device
// name and account already in place. The result is not yet stored in `s`; the caller does that.
runtime::Risultato<std::shared_ptr<Servizi>, ErroreArchivio> crea_servizi(StatoApp& s, Applicazione& app) {
    auto aperto = apri_archivio(s.percorso_archivio, *s.portachiavi_sistema);
    if (!aperto) return aperto.errore();
    auto servizi = std::make_shared<Servizi>();
    servizi->archivio = std::make_shared<ArchivioCondiviso>(std::move(*aperto));
    servizi->avviso_modifiche = std::make_shared<runtime::Notifica>();
    servizi->nome_dispositivo = nome_dispositivo();
    servizi->piattaforma = piattaforma;
    servizi->account = crea_account(s, app);
    avvia_ripristino_accesso(s, app, servizi->account);
    servizi->sincro = crea_sincro(s, app, *servizi);
    return servizi;
}

void ferma_servizi(Servizi& servizi) {
    if (servizi.sincro) servizi.sincro->ferma();
}

std::string testo_errore_avvio(const ErroreArchivio& e) {
    switch (e.tipo) {
        case ErroreArchivio::Tipo::Illeggibile: return "illeggibile:" + e.messaggio();
        // Uses the bare `testo`, where the other two kinds use the composed message.
        case ErroreArchivio::Tipo::Portachiavi: return "portachiavi:" + e.testo;
        case ErroreArchivio::Tipo::Disco: return "archivio:" + e.messaggio();
    }
    return e.messaggio();
}

namespace {

constexpr std::size_t massimo_caratteri_nome = 64;

std::optional<std::string> ambiente_valido(const char* nome) {
    const char* v = std::getenv(nome);
    if (!v) return std::nullopt;
    std::string testo(v);
    // Text that is not UTF-8 counts as unset, so the next source gets its turn.
    if (!runtime::utf8_valido(testo)) return std::nullopt;
    return testo;
}

bool controllo(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Drops control characters, keeps at most 64 characters, then trims White_Space at both ends.
std::string ripulisci_nome(const std::string& sorgente) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(sorgente.data());
    const auto n = static_cast<std::int32_t>(sorgente.size());
    std::vector<UChar32> tenuti;
    // The limit counts code points, not bytes, and applies before trimming: 3 spaces and then 70
    // letters keep 64 characters and end as 61 letters.
    for (std::int32_t i = 0; i < n && tenuti.size() < massimo_caratteri_nome;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence and still moves on. The
        // system's host name arrives here unchecked, so this can happen.
        if (c < 0 || controllo(c)) continue;
        tenuti.push_back(c);
    }
    std::size_t inizio = 0, fine = tenuti.size();
    while (inizio < fine && u_isUWhiteSpace(tenuti[inizio])) ++inizio;
    while (fine > inizio && u_isUWhiteSpace(tenuti[fine - 1])) --fine;
    std::string risultato;
    for (std::size_t i = inizio; i < fine; ++i) {
        std::uint8_t buf[4];
        std::int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, tenuti[i]);  // decoded above, so always a valid scalar value
        risultato.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return risultato;
}

}  // namespace

std::string nome_dispositivo_da(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                                const std::optional<std::string>& file_hostname, const std::string& nome_sistema) {
    // The first source that is set wins even when blank: with COMPUTERNAME empty and HOSTNAME
    // "pc", the next name tried is `nome_sistema`, not "pc". `piattaforma` comes last, for when
    // that cleans to nothing too.
    const std::string sorgente = computername ? *computername : hostname ? *hostname : file_hostname.value_or("");
    std::string nome = ripulisci_nome(sorgente);
    if (nome.empty()) nome = ripulisci_nome(nome_sistema);
    if (nome.empty()) nome = piattaforma;
    return nome;
}

std::string nome_dispositivo() {
    std::optional<std::string> file;
    if (std::ifstream f("/etc/hostname", std::ios::binary); f) {
        std::string testo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The file's usual final newline needs no care here: `ripulisci_nome` drops it as a
        // control character.
        if (runtime::utf8_valido(testo)) file = std::move(testo);
    }
    char sistema[256] = {};
    // One byte is held back and the buffer starts zeroed, so a cut-off name still ends in a null.
    if (gethostname(sistema, sizeof sistema - 1) != 0) sistema[0] = '\0';
    return nome_dispositivo_da(ambiente_valido("COMPUTERNAME"), ambiente_valido("HOSTNAME"), file, sistema);
}

std::optional<std::filesystem::path> cartella_dati_applicazione() {
    // A relative path is ignored, as it would make the folder depend on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / identificatore_applicazione;
    const char* casa = std::getenv("HOME");
    // An unset or relative HOME falls back to the user's entry in the password database; only when
    // that has no absolute path either is there no folder.
    if (!casa || *casa != '/') {
        const passwd* utente = getpwuid(getuid());
        casa = utente ? utente->pw_dir : nullptr;
    }
    if (!casa || *casa != '/') return std::nullopt;
    return std::filesystem::path(casa) / ".local" / "share" / identificatore_applicazione;
}

}  // namespace tessivar::nucleo
