/*
 * Holds the command table and carries each call from its name to its body. Registration checks
 * every body against the table and fills voci_ and lettori_. For a call, gestisci finds the entry,
 * leggi turns the JSON into Argomenti or an error text, the body runs, and its result goes back
 * through Risposta. The two maps are read without a lock, also from coroutines on the runtime, so
 * registration must be over before the first call arrives.
 */
#include "nucleo/lib/comandi.hpp"

#include "nucleo/account/comandi_account.hpp"
#include "nucleo/sincro/comandi_sincro.hpp"
#include "nucleo/server/server.hpp"
#include "nucleo/lib/avvio.hpp"
#include "nucleo/modello/chiavi.hpp"
#include "nucleo/modello/dati.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/connessioni/seriale.hpp"
#include "nucleo/sessioni/sessioni.hpp"
#include "nucleo/connessioni/term_apri_locale.hpp"
#include "nucleo/connessioni/term_apri_ssh.hpp"
#include "nucleo/sftp/comandi_sftp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <malloc.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace tessivar::nucleo {

namespace {

using T = TipoArgomento;
constexpr Modo S = Modo::Sincrono;
constexpr Modo A = Modo::Asincrono;

// Built once, on first use, and never changed afterwards, so pointers to its rows stay valid for
// the entries of voci_. The order of a row's arguments decides which error the page sees:
// host_dimentica called with no arguments reports host as missing and never gets to porta. A
// form's name must match the one its reader is registered under.
const std::vector<DefinizioneComando>& definizioni() {
    static const std::vector<DefinizioneComando> tabella = {
        {"avvio", A, {}},
        {"elenco", S, {}},
        {"preferenza", S, {{"chiave", T::Testo}, {"valore", T::Testo}}},
        {"macchina_salva", S, {{"m", T::Modulo, "ModuloMacchina"}}},
        {"macchina_cancella", S, {{"id", T::Testo}}},
        {"snippet_salva", S, {{"m", T::Modulo, "ModuloSnippet"}}},
        {"snippet_cancella", S, {{"id", T::Testo}}},
        {"locale_salva", S, {{"m", T::Json}}},
        {"locale_cancella", S, {{"id", T::Testo}}},
        {"chiave_genera", S, {{"nome", T::Testo}}},
        {"chiave_importa", S, {{"nome", T::Testo}, {"testo", T::Testo}, {"passphrase", T::TestoOpzionale}}},
        {"chiave_cancella", S, {{"id", T::Testo}}},
        {"host_dimentica", S, {{"host", T::Testo}, {"porta", T::U16}}},
        {"benvenuto_visto", S, {}},
        {"archivio_azzera", S, {}},
        {"dati_altro_account_cancella", S, {{"forza", T::Booleano}}},
        {"appunti_scrivi", S, {{"testo", T::Testo}}},
        {"appunti_leggi", S, {}},
        {"term_scrivi", S, {{"id", T::U32}, {"testo", T::Testo}}},
        {"term_scorri", S, {{"id", T::U32}, {"righe", T::I32}}},
        {"term_ridimensiona", A,
         {{"id", T::U32}, {"colonne", T::U16}, {"righe", T::U16}, {"larghezza", T::U16}, {"altezza", T::U16}}},
        {"term_chiudi", A, {{"id", T::U32}}},
        {"term_apri_ssh", A, {{"richiesta", T::Modulo, "Richiesta"}, {"canale", T::Canale}}},
        {"term_apri_locale", A, {{"richiesta", T::Modulo, "ApriLocale"}, {"canale", T::Canale}}},
        {"seriale_segnale", A, {{"id", T::U32}, {"tipo", T::Testo}, {"attivo", T::Booleano}}},
        {"porte_seriali", S, {}},
        {"sftp_apri", A, {{"richiesta", T::Modulo, "Richiesta"}}},
        {"sftp_elenca", A, {{"id", T::U32}, {"cartella", T::Testo}}},
        {"sftp_crea_cartella", A, {{"id", T::U32}, {"percorso", T::Testo}}},
        {"sftp_elimina", A, {{"id", T::U32}, {"percorso", T::Testo}, {"cartella", T::Booleano}}},
        {"sftp_rinomina", A, {{"id", T::U32}, {"da", T::Testo}, {"a", T::Testo}}},
        {"sftp_chiudi", A, {{"id", T::U32}}},
        {"sftp_scarica", A,
         {{"id", T::U32}, {"trasferimento", T::U32}, {"remoto", T::Testo}, {"nome", T::Testo}, {"canale", T::Canale}}},
        {"sftp_carica", A,
         {{"id", T::U32}, {"trasferimento", T::U32}, {"cartella", T::Testo}, {"segui", T::Booleano},
          {"canale", T::Canale}}},
        {"sftp_annulla", S, {{"trasferimento", T::U32}}},
        {"account_stato", A, {}},
        {"account_accedi", A, {}},
        {"account_esci", A, {}},
        {"cassaforte_prepara", A, {{"password", T::Testo}}},
        {"cassaforte_conferma", A, {}},
        {"cassaforte_rinuncia", S, {}},
        {"cassaforte_sblocca", A, {{"password", T::Testo}}},
        {"cassaforte_recupera", A, {{"codice", T::Testo}}},
        {"cassaforte_sincronizza", A, {}},
        {"dispositivi", A, {}},
        {"dispositivo_collega", A, {}},
        {"dispositivo_revoca", A, {{"id", T::Testo}}},
    };
    return tabella;
}

}  // namespace

std::span<const DefinizioneComando> tabella_comandi() { return definizioni(); }

// Null means the name is not in the table. Otherwise the pointer leads into the static table and
// may be kept.
const DefinizioneComando* cerca_comando(std::string_view nome) {
    for (const auto& d : definizioni())
        if (d.nome == nome) return &d;
    return nullptr;
}

// The asynchronous slot stays empty, and gestisci tells the two modes apart by whether the
// synchronous slot is filled. The body given here must therefore not be an empty function.
void GestoreComandi::registra(std::string_view nome, CorpoSincrono corpo) {
    const auto* def = cerca_comando(nome);
    if (!def || def->modo != Modo::Sincrono || voci_.contains(nome))
        throw std::logic_error("synchronous body for " + std::string(nome));
    voci_.emplace(std::string(nome), Voce{def, std::move(corpo), {}});
}

// Mirror of the synchronous overload: leaving the synchronous slot empty is what sends gestisci
// down the coroutine path.
void GestoreComandi::registra(std::string_view nome, CorpoAsincrono corpo) {
    const auto* def = cerca_comando(nome);
    if (!def || def->modo != Modo::Asincrono || voci_.contains(nome))
        throw std::logic_error("asynchronous body for " + std::string(nome));
    voci_.emplace(std::string(nome), Voce{def, {}, std::move(corpo)});
}

void GestoreComandi::registra_risposte_grandi(std::string_view nome, CorpoAsincrono corpo) {
    registra(nome, std::move(corpo));
    // registra has either inserted the name or thrown, so find() cannot come back empty. The flag
    // only changes which strand gestisci asks the runtime for.
    voci_.find(nome)->second.risposte_grandi = true;
}

// Unlike registra, a second reader under the same name silently replaces the first, and the name
// is not compared with the table.
void GestoreComandi::registra_lettore(std::string_view modulo, LettoreModulo lettore) {
    lettori_[std::string(modulo)] = std::move(lettore);
}

// Stops at the first argument that cannot be read. The payload is looked at only inside the loop,
// so a command without arguments accepts whatever was sent, raw bytes included.
std::variant<Argomenti, std::string> GestoreComandi::leggi(const DefinizioneComando& def,
                                                           const Invocazione& inv) const {
    Argomenti argomenti;
    for (const auto& a : def.argomenti) {
        const std::string chiave(a.chiave);
        // Comes before any look at inv.argomenti, so a bytes payload is reported as such and not
        // as a missing key.
        if (inv.byte_grezzi) return errore_byte_grezzi(def.nome, a.chiave);
        if (auto motivo = motivo_argomenti_rifiutati(inv.argomenti)) return errore_argomento(def.nome, a.chiave, *motivo);
        if (a.tipo == TipoArgomento::Modulo || a.tipo == TipoArgomento::Canale) {
            // On null or an array find() returns end(), so sftp_apri called with null answers
            // "command sftp_apri missing required key richiesta".
            const auto it = inv.argomenti.find(chiave);
            if (it == inv.argomenti.end()) return errore_chiave_mancante(def.nome, a.chiave);
            if (a.tipo == TipoArgomento::Canale) {
                // An invocation with no channel maker and a value the maker refuses with null end
                // in the same error.
                auto canale = inv.canale ? inv.canale(*it) : nullptr;
                if (!canale) return errore_argomento(def.nome, a.chiave, "invalid channel");
                argomenti.metti(chiave, std::move(canale));
                continue;
            }
            const auto lettore = lettori_.find(a.modulo);
            // The table names a form nobody registered a reader for: a slip in the program, not in
            // the page's call, so it is not worded as an argument error.
            if (lettore == lettori_.end()) throw std::logic_error("no reader for " + std::string(a.modulo));
            auto letto = lettore->second(*it);
            if (letto.errore) return errore_argomento(def.nome, a.chiave, *letto.errore);
            // Stored as std::any, so the body must ask Argomenti::modulo for the very type the
            // reader put in; another type throws std::bad_any_cast.
            argomenti.metti(chiave, std::move(letto.valore));
            continue;
        }
        auto letto = leggi_argomento(inv.argomenti, def.nome, a.chiave, a.tipo);
        // A string on this outer level is always an error; a text that was read sits inside
        // ValoreArgomento, so the two cannot be confused.
        if (auto* errore = std::get_if<std::string>(&letto)) return std::move(*errore);
        argomenti.metti(chiave, std::move(std::get<ValoreArgomento>(letto)));
    }
    return argomenti;
}

namespace {

// A body that threw instead of answering: the page gets the error object of an unknown failure, never the
// exception's own text (an engine's words, perhaps a peer's bytes); the text goes to the log.
void rifiuta_guasto(Risposta& risposta, std::string_view comando, const char* testo) {
    // A string_view need not end in a zero byte, hence the explicit length, which printf wants as
    // an int.
    std::fprintf(stderr, "tessivar: command %.*s failed: %s\n", static_cast<int>(comando.size()), comando.data(), testo);
    // The page receives an object whose codice is "sync_ignoto", whichever command failed.
    risposta.rifiuta(to_json_valore(errore_da_sync(ErroreSync::ignoto)));
}

}  // namespace

// A body's own error rejects the call with a JSON object, whereas refused arguments reject it with
// a plain text.
void GestoreComandi::rispondi(Risposta& risposta, const Esito& esito) {
    if (esito.ha_valore())
        risposta.risolvi(esito.valore());
    else
        risposta.rifiuta(to_json_valore(esito.errore()));
}

// On false, inv is untouched and the caller can still answer it. On true, an asynchronous call has
// moved inv away, so the caller must not use it again.
bool GestoreComandi::gestisci(Invocazione& inv, StatoApp& s, Applicazione& app) {
    const auto voce = voci_.find(inv.nome);
    if (voce == voci_.end()) return false;
    const Voce& v = voce->second;
    if (v.sincrono) {
        auto letti = leggi(*v.definizione, inv);
        if (auto* errore = std::get_if<std::string>(&letti)) {
            inv.risposta->rifiuta(*errore);
            return true;
        }
        Contesto ctx{s, app, std::move(std::get<Argomenti>(letti))};
        try {
            rispondi(*inv.risposta, v.sincrono(ctx));
        } catch (const std::exception& e) {
            rifiuta_guasto(*inv.risposta, inv.nome, e.what());  // a body must never leave the page's call unanswered
        } catch (...) {
            rifiuta_guasto(*inv.risposta, inv.nome, "not a standard exception");
        }
        return true;
    }
    // Each asynchronous command runs on a strand of its own (its races and wake-ups stay on it).
    const auto filo = v.risposte_grandi ? s.runtime.nuovo_filo_sincro() : s.runtime.nuovo_filo();
    // co_spawn keeps the lambda, and with it the moved invocation, alive until the coroutine ends.
    // The manager, the state and the application are captured by address and must outlive every
    // running command; v stays valid because adding entries to a std::map does not move existing
    // ones.
    boost::asio::co_spawn(
        filo.executor(),
        [this, &v, inv = std::move(inv), &s, &app]() -> boost::asio::awaitable<void> {
            auto letti = leggi(*v.definizione, inv);
            if (auto* errore = std::get_if<std::string>(&letti)) {
                inv.risposta->rifiuta(*errore);
                co_return;
            }
            Contesto ctx{s, app, std::move(std::get<Argomenti>(letti))};
            std::optional<Esito> esito;
            // A copy, because the text behind e.what() may vanish with the exception when its
            // handler ends.
            std::string guasto;
            try {
                esito = co_await v.asincrono(ctx);
            } catch (const std::exception& e) {
                guasto = e.what();
            } catch (...) {
                guasto = "not a standard exception";
            }
            // esito is empty only if the body threw, and then guasto holds the reason.
            if (esito)
                rispondi(*inv.risposta, *esito);
            else
                rifiuta_guasto(*inv.risposta, inv.nome, guasto.c_str());
            // Released before the trim below, so that the memory held by the answer can be given
            // back too.
            esito.reset();
            // A large answer of the sync server was read in many small pieces: what its handling freed and the
            // heaps keep in their free lists goes back to the system.
            if (memoria_da_rendere()) malloc_trim(0);
        },
        boost::asio::detached);
    // Says that the call was taken on, not that it has finished: the answer comes from the
    // coroutine.
    return true;
}

// Form readers are looked up only when a call arrives, so their place in this order is not
// critical. A command name may be claimed by just one of these functions, and running the whole
// list twice on the same manager throws.
void registra_comandi(GestoreComandi& gestore) {
    registra_lettori_moduli(gestore);
    registra_comandi_avvio(gestore);
    registra_comandi_dati(gestore);
    registra_comandi_chiavi(gestore);
    registra_comandi_seriale(gestore);
    registra_comandi_sessioni(gestore);
    registra_comandi_ssh(gestore);
    registra_comandi_account(gestore);
    registra_comandi_locali(gestore);
    registra_comandi_sftp(gestore);
    registra_comandi_sincro(gestore);
}

}  // namespace tessivar::nucleo
