/*
 * Makes, imports and deletes the user's SSH key records and answers each command with JSON or an
 * error. Generating and importing both obtain an `InfoChiave` from the SSH module, pass it to
 * `salva_chiave` and then wipe its private text. `salva_chiave` builds the record and writes the
 * archive under the archive lock, then wakes `avviso` once the lock is released. Deleting runs its
 * own locked change, which first refuses a key that a machine still names. The services must be
 * available, or each command returns their error before it touches the archive.
 */
#include "nucleo/modello/chiavi.hpp"

#include "nucleo/lib/comandi.hpp"
#include "nucleo/connessioni/connessioni.hpp"
#include "nucleo/modello/dati.hpp"
#include "nucleo/modello/modello.hpp"
#include "nucleo/lib/stato.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace tessivar::nucleo {

namespace {

// Tokens between runs of Unicode White_Space; bytes that are not UTF-8 count as part of a token.
std::vector<std::string_view> parole(std::string_view testo) {
    std::vector<std::string_view> uscita;
    const auto* p = reinterpret_cast<const std::uint8_t*>(testo.data());
    const auto n = static_cast<std::int32_t>(testo.size());
    // Byte offset of the open token, or -1 between tokens. In "ssh-rsa AAAA" the space at offset 7
    // closes substr(0, 7) and offset 8 opens the next token, which ends with the text and is
    // therefore added after the loop. The views point into `testo` and are valid only as long as
    // its bytes are.
    std::int32_t inizio = -1;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t qui = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence, so the sign is tested before
        // the character is classified.
        const bool spazio = c >= 0 && u_isUWhiteSpace(c);
        if (spazio && inizio >= 0) {
            uscita.push_back(testo.substr(inizio, qui - inizio));
            inizio = -1;
        } else if (!spazio && inizio < 0) {
            inizio = qui;
        }
    }
    if (inizio >= 0) uscita.push_back(testo.substr(inizio));
    return uscita;
}

}  // namespace

std::string tipo_chiave(std::string_view riga_pubblica) {
    constexpr std::size_t lunghezza_rsa2048_massima = 500;  // a 3072-bit key's base64 is 544 characters
    const auto t = parole(riga_pubblica);
    if (t.empty() || t[0] != "ssh-rsa") return "ed25519";
    // A 2048-bit key takes 372 base64 characters and stays under the limit; 3072-bit (544) and
    // 4096-bit (716) keys exceed it, so both are labelled "rsa4096". An "ssh-rsa" line with no
    // second token counts as "rsa2048".
    return t.size() > 1 && t[1].size() > lunghezza_rsa2048_massima ? "rsa4096" : "rsa2048";
}

namespace {

constexpr const char* commento_generate = "tessivar";

ErroreComando errore_chiave(ssh::ErroreChiave e) { return errore_per_ui(ssh::ErroreSsh::chiave(std::move(e.testo))); }

// The answer of a key command: the new id as a JSON text, or the error.
Esito da_salvataggio(EsitoComando<std::string> salvata) {
    if (!salvata) return std::move(salvata.errore());
    return nlohmann::json(std::move(*salvata));
}

Esito chiave_genera(Contesto& ctx) {
    auto presi = prendi_servizi(ctx.s);
    if (!presi) return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    // Starts as an error only so that it can be declared outside the block that holds the seed and
    // outlive it.
    ssh::EsitoChiave<ssh::InfoChiave> info = ssh::ErroreChiave{};
    {
        Segreto seme(32);  // wiped when it goes out of scope, whatever the outcome
        randombytes_buf(seme.data(), seme.size());
        info = ssh::genera_chiave(seme.byte(), commento_generate);
    }
    if (!info) return errore_chiave(std::move(info.errore()));
    auto& chiave = *info;
    auto salvata = salva_chiave(*servizi->archivio, *servizi->avviso_modifiche, ctx.argomenti.testo("nome"), chiave);
    // The record holds its own copy of the private text, so this one is wiped whether or not the
    // save succeeded.
    cancella(chiave.testo_privato);
    return da_salvataggio(std::move(salvata));
}

// A synchronous command like the other key commands: the derivation cost a key file sets is bounded by the key
// readers, so the commands sent after it wait at most that long.
Esito chiave_importa(Contesto& ctx) {
    // Both secrets leave the arguments first, so that every path below wipes them.
    const Segreto testo = Segreto::da_testo(ctx.argomenti.prendi_testo("testo"));
    std::optional<Segreto> passphrase;
    if (auto data = ctx.argomenti.prendi_testo_opzionale("passphrase")) {
        // An empty passphrase counts as none: `passphrase` stays unset and the importer sees no
        // value.
        if (!data->empty()) passphrase = Segreto::da_testo(std::move(*data));
        cancella(*data);
    }
    auto presi = prendi_servizi(ctx.s);
    if (!presi) return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    auto info = ssh::importa_chiave(testo.testo(), passphrase);
    if (!info) return errore_chiave(std::move(info.errore()));
    auto& chiave = *info;
    auto salvata = salva_chiave(*servizi->archivio, *servizi->avviso_modifiche, ctx.argomenti.testo("nome"), chiave);
    cancella(chiave.testo_privato);
    return da_salvataggio(std::move(salvata));
}

// A machine names the key through `sshKeyId`, whatever its authentication method.
bool chiave_in_uso(const Archivio& a, std::string_view id) {
    for (const auto& r : a.contenuto.record) {
        if (r.tipo != "profile" || !r.dati.is_object()) continue;
        const auto it = r.dati.find("sshKeyId");
        // get_ref throws on a value of another type, hence the is_string test before it.
        if (it != r.dati.end() && it->is_string() && it->get_ref<const std::string&>() == id) return true;
    }
    return false;
}

Esito chiave_cancella(Contesto& ctx) {
    const std::string& id = ctx.argomenti.testo("id");
    auto presi = prendi_servizi(ctx.s);
    if (!presi) return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    Esito esito = servizi->archivio->con([&](Archivio& a) -> Esito {
        // Checked under the same lock as the removal, so no machine can be saved with this key
        // between the two steps.
        if (chiave_in_uso(a, id)) return nuovo_errore("chiave_in_uso");
        trattieni_record(a, "key", id);
        if (auto salvato = salva_archivio(a); !salvato) return errore_archivio(salvato.errore());
        return nlohmann::json(nullptr);
    });
    // Woken after `con` has returned, when the lock is free again, and not after a refusal or a
    // failed write.
    if (esito.ha_valore()) servizi->avviso_modifiche->notifica_uno();
    return esito;
}

}  // namespace

EsitoComando<std::string> salva_chiave(ArchivioCondiviso& archivio, runtime::Notifica& avviso,
                                       std::string_view nome, const ssh::InfoChiave& info) {
    auto esito = archivio.con([&](Archivio& a) -> EsitoComando<std::string> {
        const std::int64_t ora = ora_ms();
        // Tested on the name as received, before trimming and before the list is touched, so a
        // refusal leaves the archive as it was.
        if (!lunghezza_valida(nome, limite_nome)) return nuovo_errore("modulo");
        std::string id = nuovo_uuid();
        const std::string quando = testo_ora(ora);
        // The id is stored both here and as the record's own id, and one clock reading gives the
        // record's time, `createdAt` and `updatedAt`, so the three agree.
        nlohmann::json dati = {{"id", id},
                               {"name", togli_spazi(nome)},
                               {"keyType", tipo_chiave(info.riga_pubblica)},
                               {"privateKeyPem", info.testo_privato},
                               {"publicKeyOpenSSH", info.riga_pubblica},
                               {"createdAt", quando},
                               {"updatedAt", quando},
                               {"group", gruppo_predefinito}};
        inserisci_record(a, {"key", id, ora, std::move(dati)});
        if (auto salvato = salva_archivio(a); !salvato) return errore_archivio(salvato.errore());
        return id;
    });
    if (esito) avviso.notifica_uno();
    return esito;
}

void registra_comandi_chiavi(GestoreComandi& gestore) {
    gestore.registra("chiave_genera", CorpoSincrono(chiave_genera));
    gestore.registra("chiave_importa", CorpoSincrono(chiave_importa));
    gestore.registra("chiave_cancella", CorpoSincrono(chiave_cancella));
}

}  // namespace tessivar::nucleo
