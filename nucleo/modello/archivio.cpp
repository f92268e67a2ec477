/*
 * Keeps the local archive as one encrypted file whose key lives in the keyring. Opening reads the
 * key, then the file, and decrypts it into a Contenuto; saving goes the other way, through JSON
 * and ciphertext to a temporary file that is renamed over the real one. Setting aside moves key
 * and file to names with the same time stamp, so that the next open starts empty. The record
 * helpers change memory only, and a change lasts once salva_archivio has run. Nothing here takes a
 * lock, so callers sharing an Archivio must serialise access.
 */
#include "nucleo/modello/archivio.hpp"

#include "motori/cassaforte/canonico.hpp"
#include "motori/cassaforte/lettore_json.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar::nucleo {

// ---- errors ----

std::string ErroreArchivio::messaggio() const {
    switch (tipo) {
        case Tipo::Illeggibile: return "archivio locale illeggibile";
        case Tipo::Portachiavi: return "portachiavi: " + testo;
        case Tipo::Disco: return "disco: " + testo;
    }
    return {};
}
ErroreArchivio illeggibile() { return {ErroreArchivio::Tipo::Illeggibile, {}}; }
ErroreArchivio errore_portachiavi(std::string testo) { return {ErroreArchivio::Tipo::Portachiavi, std::move(testo)}; }
ErroreArchivio errore_disco(std::string testo) { return {ErroreArchivio::Tipo::Disco, std::move(testo)}; }
ErroreArchivio errore_disco_errno(int numero) { return errore_disco(std::strerror(numero)); }

// ---- content JSON ----

void scrivi_contenuto(const Contenuto& c, std::string& uscita) {
    uscita.append(R"({"record":)");
    c.record.scrivi(uscita);
    uscita.append(R"(,"solo_qui":[)");
    for (std::size_t i = 0; i < c.solo_qui.size(); ++i) {
        if (i > 0) uscita.push_back(',');
        cassaforte::scrivi_json_canonico(c.solo_qui[i], uscita);
    }
    uscita.append(R"(],"legato_a":)");
    if (c.legato_a)
        cassaforte::scrivi_stringa_json(*c.legato_a, uscita);
    else
        uscita.append("null");
    uscita.append(R"(,"conti":)");
    cassaforte::scrivi_oggetto(c.conti, scrivi_stato_conto, uscita);
    uscita.append(c.benvenuto ? R"(,"benvenuto":true})" : R"(,"benvenuto":false})");
}

Contenuto leggi_contenuto(std::string_view testo) {
    // The position in this array is the number handed to the switch below, and bit i of
    // facoltativi marks field i as one that may be missing: 0b10100 sets bits 2 and 4. Reordering
    // the names means changing both, and the names must match the keys scrivi_contenuto writes.
    static constexpr std::array<const char*, 5> campi = {"record", "solo_qui", "legato_a", "conti", "benvenuto"};
    constexpr std::uint32_t facoltativi = 0b10100;  // legato_a, benvenuto
    cassaforte::LettoreJson lettore(testo);
    Contenuto c;
    lettore.leggi_struttura({"Contenuto", campi, facoltativi}, [&](std::size_t campo) {
        switch (campo) {
            case 0: c.record = cassaforte::leggi_record_chiari(lettore); break;
            case 1: lettore.leggi_lista([&] { c.solo_qui.push_back(lettore.leggi_valore()); }); break;
            case 2:
                // In valid JSON only null starts with n, so one peeked character decides; null
                // leaves legato_a empty, which the writer turns back into null.
                if (lettore.guarda() == 'n')
                    lettore.salta_valore();
                else
                    c.legato_a = lettore.leggi_testo();
                break;
            case 3:
                lettore.leggi_oggetto([&](const std::string& uid) { c.conti.insert_or_assign(uid, leggi_stato_conto(lettore)); });
                break;
            case 4: c.benvenuto = lettore.leggi_bool(); break;
        }
    });
    lettore.fine_testo();
    return c;
}

// ---- files ----

namespace {

// A buffer that held secret text: every byte it owns, spare capacity included, is zeroed before release.
struct TestoCancellato {
    std::string testo;
    ~TestoCancellato() {
        // Growing to the capacity does not reallocate; it makes the spare bytes part of the string
        // so that they can be overwritten.
        testo.resize(testo.capacity());
        sodium_memzero(testo.data(), testo.size());
    }
};

enum class Presenza { Presente, Assente };

// Only "does not exist" counts as absent: any other failure to look at the file (a denied access, an I/O error)
// must not start an empty archive whose first save would replace the real one.
std::variant<Presenza, ErroreArchivio> presenza_file(const std::filesystem::path& percorso) {
    struct stat st {};
    if (stat(percorso.c_str(), &st) == 0) return Presenza::Presente;
    if (errno == ENOENT || errno == ENOTDIR) return Presenza::Assente;
    return errore_disco_errno(errno);
}

std::variant<std::vector<std::uint8_t>, ErroreArchivio> leggi_file(const std::filesystem::path& percorso) {
    const int fd = open(percorso.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errore_disco_errno(errno);
    std::vector<std::uint8_t> byte;
    std::array<std::uint8_t, 65536> blocco;
    for (;;) {
        const ssize_t n = read(fd, blocco.data(), blocco.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int e = errno;
            close(fd);
            return errore_disco_errno(e);
        }
        if (n == 0) break;
        byte.insert(byte.end(), blocco.data(), blocco.data() + n);
    }
    close(fd);
    return byte;
}

// Expects header, nonce, then ciphertext with its tag. The header is also authenticated as
// additional data, so it can't be altered unnoticed. A wrong key, damaged bytes and unreadable
// JSON all give the same error.
std::variant<Contenuto, ErroreArchivio> decifra(const std::vector<std::uint8_t>& file, const Segreto& chiave) {
    const std::size_t testa = intestazione_archivio.size() + lunghezza_nonce;
    // The length check comes first: it keeps the header comparison inside the file and stops the
    // size subtraction below from wrapping round.
    if (file.size() < testa + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
        !std::equal(intestazione_archivio.begin(), intestazione_archivio.end(), file.begin()))
        return illeggibile();
    TestoCancellato chiaro;
    chiaro.testo.resize(file.size() - testa - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long lunghezza = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(chiaro.testo.data()), &lunghezza, nullptr, file.data() + testa,
            file.size() - testa, reinterpret_cast<const unsigned char*>(intestazione_archivio.data()),
            intestazione_archivio.size(), file.data() + intestazione_archivio.size(), chiave.data()) != 0)
        return illeggibile();
    try {
        return leggi_contenuto(std::string_view(chiaro.testo).substr(0, lunghezza));
    } catch (const std::exception&) {  // cassaforte::ErroreJson, or a reader's own refusal
        return illeggibile();
    }
}

// Creates each level in turn: /a/b tries /, /a and /a/b, and a level that exists is passed over
// with its mode unchanged. New folders are open to the owner alone.
std::optional<ErroreArchivio> crea_cartelle(const std::filesystem::path& cartella) {
    if (cartella.empty()) return std::nullopt;
    std::filesystem::path parziale;
    for (const auto& parte : cartella) {
        parziale /= parte;
        if (mkdir(parziale.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return errore_disco_errno(errno);
    }
    return std::nullopt;
}

std::uint64_t casuale_u64() {
    std::uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    return n;
}

// write may take fewer bytes than asked: if it takes 60 of 100, the pointer moves on by 60 and the
// loop asks for the other 40. Returns the error text, or nothing on success.
std::optional<std::string> scrivi_tutto(int fd, const std::uint8_t* dati, std::size_t n) {
    while (n > 0) {
        const ssize_t scritti = write(fd, dati, n);
        if (scritti < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        dati += scritti;
        n -= static_cast<std::size_t>(scritti);
    }
    return std::nullopt;
}

// Creates the file as new (never reusing one), writes it whole and flushes it to the disk.
std::optional<std::string> scrivi_file_nuovo(const std::filesystem::path& percorso,
                                             const std::vector<std::uint8_t>& byte) {
    const int fd = open(percorso.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    auto errore = scrivi_tutto(fd, byte.data(), byte.size());
    if (!errore && fsync(fd) != 0) errore = std::strerror(errno);
    // The file is closed whatever happened before, but the first error is the one reported.
    if (close(fd) != 0 && !errore) errore = std::strerror(errno);
    return errore;
}

// After the rename the folder entry must reach the disk too, or a crash could bring the old file back.
void sincronizza_cartella(const std::filesystem::path& cartella) {
    const int fd = open(cartella.empty() ? "." : cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

runtime::Risultato<Archivio, ErroreArchivio> apri_archivio(const std::filesystem::path& percorso, Portachiavi& portachiavi) {
    if (sodium_init() < 0) return errore_disco("libsodium");
    // The result has two layers: a keyring that fails is an error, while one that answers without
    // a key leads to the first-run case below.
    auto letta = portachiavi.leggi_segreto(voce_chiave_archivio);
    if (!letta) return errore_portachiavi(letta.errore().testo);
    auto presenza = presenza_file(percorso);
    if (auto* e = std::get_if<ErroreArchivio>(&presenza)) return *e;
    const bool file_presente = std::get<Presenza>(presenza) == Presenza::Presente;

    Archivio archivio{percorso, {}, {}};
    if (!*letta) {
        // A file without its key can't be decrypted, and making a new key here would let the next
        // save replace that file.
        if (file_presente) return illeggibile();
        archivio.chiave = Segreto(lunghezza_chiave_archivio);
        randombytes_buf(archivio.chiave.data(), archivio.chiave.size());
        // The key is stored before the archive is handed out, so no file is encrypted with a key
        // that only memory holds. The file itself appears at the first save.
        if (auto e = portachiavi.scrivi_segreto(voce_chiave_archivio, archivio.chiave.byte()); !e)
            return errore_portachiavi(e.errore().testo);
        return archivio;
    }
    if ((*letta)->size() != lunghezza_chiave_archivio) return illeggibile();
    archivio.chiave = std::move(**letta);
    // A key without a file is a normal state, left by a first run that never saved; the archive
    // starts empty under the same key.
    if (!file_presente) return archivio;

    auto file = leggi_file(percorso);
    if (auto* e = std::get_if<ErroreArchivio>(&file)) return *e;
    const auto& byte = std::get<std::vector<std::uint8_t>>(file);
    archivio.ultima_dimensione_json = byte.size();
    auto contenuto = decifra(byte, archivio.chiave);
    if (auto* e = std::get_if<ErroreArchivio>(&contenuto)) return *e;
    archivio.contenuto = std::move(std::get<Contenuto>(contenuto));
    return archivio;
}

EsitoArchivioVuoto salva_archivio(const Archivio& archivio) {
    // An archive that was set aside must not write again, or it would put a file back at the path
    // just cleared.
    if (archivio.dismesso) return errore_disco("archivio accantonato");
    TestoCancellato json;
    try {
        // Room for the last size plus a quarter plus 65536: after 1,000,000 bytes it reserves
        // 1,315,536. The margin matters because a string that has to grow frees its old buffer
        // without zeroing it.
        json.testo.reserve(archivio.ultima_dimensione_json + archivio.ultima_dimensione_json / 4 + 65536);
        scrivi_contenuto(archivio.contenuto, json.testo);
        archivio.ultima_dimensione_json = json.testo.size();
    } catch (const std::exception& e) {
        return errore_disco(e.what());
    }

    const std::size_t testa = intestazione_archivio.size() + lunghezza_nonce;
    std::vector<std::uint8_t> file(testa + json.testo.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::copy(intestazione_archivio.begin(), intestazione_archivio.end(), file.begin());
    std::uint8_t* nonce = file.data() + intestazione_archivio.size();
    // Each save draws a fresh random nonce, since the key stays the same and a nonce must not
    // repeat under one key.
    randombytes_buf(nonce, lunghezza_nonce);
    unsigned long long lunghezza = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            file.data() + testa, &lunghezza, reinterpret_cast<const unsigned char*>(json.testo.data()),
            json.testo.size(), reinterpret_cast<const unsigned char*>(intestazione_archivio.data()),
            intestazione_archivio.size(), nullptr, nonce, archivio.chiave.data()) != 0)
        return errore_disco("cifratura");
    file.resize(testa + lunghezza);

    const auto cartella = archivio.percorso.parent_path();
    if (auto e = crea_cartelle(cartella)) return std::move(*e);
    auto temporaneo = archivio.percorso;
    // The temporary file sits in the same folder, so the rename replaces the old file in one step;
    // process id and random number keep two savers from picking the same name.
    temporaneo.replace_extension(".tmp-" + std::to_string(getpid()) + "-" + std::to_string(casuale_u64()));

    auto errore = scrivi_file_nuovo(temporaneo, file);
    if (!errore && rename(temporaneo.c_str(), archivio.percorso.c_str()) != 0) errore = std::strerror(errno);
    // When writing or renaming fails, the old archive is untouched, and the temporary file is
    // removed so that such leftovers don't pile up.
    if (errore) {
        (void)unlink(temporaneo.c_str());
        return errore_disco(*errore);
    }
    sincronizza_cartella(cartella);
    return runtime::Vuoto{};
}

EsitoArchivioVuoto accantona_archivio(const std::filesystem::path& percorso, Portachiavi& portachiavi) {
    const std::string suffisso = "illeggibile-" + std::to_string(ora_ms());
    // Order matters: a key that is found is copied first, the file is renamed next, and the
    // original key is deleted last. A stop in between then still leaves a stored key that opens
    // the file.
    if (auto letta = portachiavi.leggi_segreto(voce_chiave_archivio); letta && *letta) {
        const std::string copia = std::string(voce_chiave_archivio) + "-" + suffisso;
        if (auto e = portachiavi.scrivi_segreto(copia, (*letta)->byte()); !e) return errore_portachiavi(e.errore().testo);
    }
    auto presenza = presenza_file(percorso);
    if (auto* e = std::get_if<ErroreArchivio>(&presenza)) return *e;
    if (std::get<Presenza>(presenza) == Presenza::Presente) {
        auto accantonato = percorso;
        accantonato.replace_extension("." + suffisso);
        if (rename(percorso.c_str(), accantonato.c_str()) != 0) return errore_disco_errno(errno);
    }
    if (auto e = portachiavi.cancella_segreto(voce_chiave_archivio); !e) return errore_portachiavi(e.errore().testo);
    return runtime::Vuoto{};
}

// ---- records ----

void inserisci_record(Archivio& archivio, RecordChiaro record) {
    // A record is identified by type and id together. A match is replaced at its position;
    // otherwise the record goes to the end.
    auto& lista = archivio.contenuto.record;
    for (std::size_t i = 0; i < lista.size(); ++i)
        if (lista[i].tipo == record.tipo && lista[i].id == record.id) {
            lista.sostituisci(i, std::move(record));
            return;
        }
    lista.push_back(std::move(record));
}

const RecordChiaro* trova_record(const Archivio& archivio, std::string_view tipo, std::string_view id) {
    // The result points into the archive's own list and is not a copy, so it shouldn't be held
    // across changes to that list; null means no match.
    for (const auto& r : archivio.contenuto.record)
        if (r.tipo == tipo && r.id == id) return &r;
    return nullptr;
}

void trattieni_record(Archivio& archivio, std::string_view tipo, std::string_view id) {
    archivio.contenuto.record.erase_if([&](const RecordChiaro& r) { return r.tipo == tipo && r.id == id; });
}

StatoConto& inserisci_voce_mappa(Archivio& archivio, const std::string& uid) {
    // operator[] creates a default state for an unknown uid, so a mere look-up adds an account to
    // what the next save writes.
    return archivio.contenuto.conti[uid];
}

bool modifiche_non_inviate(const Archivio& archivio, const std::string& uid) {
    // Compares sorted fingerprints, duplicates included, and ignores which document each belongs
    // to. Local {a, b} against base {a} counts as unsent, and so does local {a} against base {a,
    // b} after a deletion. An unknown uid has an empty base, so a single local record is enough.
    std::vector<std::string> locali;
    for (const auto& r : archivio.contenuto.record) locali.push_back(cassaforte::impronta_dati(r.dati));
    std::vector<std::string> base;
    if (auto it = archivio.contenuto.conti.find(uid); it != archivio.contenuto.conti.end())
        for (const auto& [doc, impronta] : it->second.base) base.push_back(impronta);
    std::ranges::sort(locali);
    std::ranges::sort(base);
    return locali != base;
}

// ---- clock and identifiers ----

std::int64_t ora_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string nuovo_uuid() {
    if (sodium_init() < 0) return {};
    std::array<std::uint8_t, 16> b;
    randombytes_buf(b.data(), b.size());
    // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xFF becomes
    // 0x4F in byte 6 and 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = cassaforte::esadecimale(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tessivar::nucleo
