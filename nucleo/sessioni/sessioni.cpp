/*
 * Keeps the open sessions in a mutex-guarded map and carries page commands to the terminal model
 * and the remote side. Registering a session stores its handles and starts two tasks, one that
 * draws the model and one that writes to the transport. Each command copies the handles out by id,
 * works on the model under that terminal's own lock, and then queues a redraw or bytes, or calls
 * the transport. Neither lock is held across a wait. Closing starts by taking the entry out of the
 * map, so later commands with that id answer that the session is closed.
 */
#include "nucleo/sessioni/sessioni.hpp"

#include "nucleo/lib/comandi.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/sessioni/frame_schermo.hpp"

#include <algorithm>

namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {

constexpr std::size_t storia_sessione = 10'000;
constexpr terminale::Rgb testo_predefinito{0xE6, 0xE6, 0xE6};
constexpr terminale::Rgb sfondo_predefinito{0x10, 0x12, 0x16};

// Only output bytes count towards the queue's byte limit; an end event or a redraw weighs 0.
std::size_t peso(const MessaggioSessione& m) {
    auto* d = std::get_if<MessaggioSessione::Dati>(&m.valore);
    return d ? d->byte.size() : 0;
}

void invia_messaggio(const MittenteMessaggi& m, MessaggioSessione messaggio) {
    // Weighed in its own statement, because the order of argument evaluation is unspecified and
    // the move could empty the message first.
    auto p = peso(messaggio);
    (void)m.invia(std::move(messaggio), p);  // dropped when the screen task has stopped
}

}  // namespace

// Bounded by bytes, not by number of messages: many small chunks may queue, and the 4 MiB limit is
// what holds senders back.
std::pair<MittenteMessaggi, RicevitoreMessaggi> nuova_coda_messaggi() {
    return CodaMessaggi::crea(0, limite_byte_messaggi);
}

asio::awaitable<bool> invia_dati(const MittenteMessaggi& m, std::vector<std::uint8_t> byte) {
    // The size is read first, since the vector is empty once moved into the message.
    auto p = byte.size();
    // Built before the co_await: g++ 12 destroys braced temporaries inside a co_await expression twice.
    MessaggioSessione messaggio{MessaggioSessione::Dati{std::move(byte)}};
    const bool inviato = co_await m.invia_attendendo(std::move(messaggio), p);
    co_return inviato;
}

// Holds the calling thread rather than suspending a coroutine, so it must not run on a thread that
// the tasks need to make progress.
bool invia_dati_bloccante(const MittenteMessaggi& m, std::vector<std::uint8_t> byte) {
    auto p = byte.size();
    return m.invia_bloccante(MessaggioSessione{MessaggioSessione::Dati{std::move(byte)}}, p);
}

void RegistroSessioni::inserisci(std::uint32_t id, Sessione sessione) {
    Sessione vecchia;
    {
        std::lock_guard lock(mutex_);
        // For a new id this creates an empty entry, so what the exchange hands back is an empty
        // session.
        auto& posto = mappa_[id];
        vecchia = std::exchange(posto, std::move(sessione));
    }
    // `vecchia` (never present: the counter makes ids unique) is released here, outside the map's lock.
}

// Gives a copy: a caller's handles keep the transport and the model alive even if another thread
// removes the entry meanwhile.
std::optional<Sessione> RegistroSessioni::trova(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = mappa_.find(id);
    if (it == mappa_.end()) return std::nullopt;
    return it->second;
}

std::optional<Sessione> RegistroSessioni::togli(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = mappa_.find(id);
    if (it == mappa_.end()) return std::nullopt;
    // Moved out before the erase, so the handles are released by the caller, after the map's lock
    // is gone.
    Sessione s = std::move(it->second);
    mappa_.erase(it);
    return s;
}

// Leaves the id counter alone, so sessions opened afterwards still get new ids.
std::vector<Sessione> RegistroSessioni::svuota() {
    std::lock_guard lock(mutex_);
    std::vector<Sessione> tutte;
    tutte.reserve(mappa_.size());
    for (auto& [id, s] : mappa_) tutte.push_back(std::move(s));
    mappa_.clear();
    return tutte;
}

std::uint32_t registra_sessione(RegistroSessioni& registro, const runtime::Filo& filo,
                                std::shared_ptr<Trasporto> trasporto, std::uint16_t colonne, std::uint16_t righe,
                                MittenteMessaggi messaggi, RicevitoreMessaggi ricevitore,
                                std::shared_ptr<Canale> canale) {
    const std::uint32_t id = registro.prossimo_id();
    auto terminale = std::make_shared<TerminaleCondiviso>(
        terminale::nuovo_terminale(colonne, righe, storia_sessione, testo_predefinito, sfondo_predefinito));
    auto [scrittura, ricevitore_scrittura] = CodaScrittura::crea(capacita_scrittura, 0);
    // Inserted before the tasks start, and with copies of the handles that the next two lines move
    // away. The message sender is moved, not copied, and the screen task gets none: that task ends
    // once every sender is gone, which could not happen if it held one itself.
    registro.inserisci(id, Sessione{trasporto, terminale, std::move(messaggi), scrittura});
    filo.avvia(compito_scrittura(std::move(trasporto), std::move(ricevitore_scrittura)));
    filo.avvia(compito_schermo(std::move(scrittura), std::move(terminale), std::move(ricevitore), std::move(canale)));
    return id;
}

std::variant<Sessione, std::string> trova_sessione(RegistroSessioni& registro, std::uint32_t id) {
    if (auto s = registro.trova(id)) return std::move(*s);
    return sessione_chiusa;
}

// Builds what the screen should show for typed bytes. For example 97, 127, 13 gives 97, then 8 32
// 8, then 13 10. Control bytes with no case here are dropped, so a typed 13 10 still gives a
// single 13 10.
std::vector<std::uint8_t> eco_locale(const std::vector<std::uint8_t>& dati) {
    std::vector<std::uint8_t> eco;
    for (auto b : dati) {
        // Drops the whole echo, including what was gathered before the escape: 97, 27, 91, 65
        // gives nothing.
        if (b == 27) return {};
        if (b == 8 || b == 127) {
            // Steps back, overwrites the character with a space and steps back again, as a lone 8
            // only moves the cursor.
            eco.insert(eco.end(), {8, 32, 8});
        } else if (b == 13) {
            eco.insert(eco.end(), {13, 10});
        } else if (b == 9 || b >= 32) {
            // Bytes from 128 up pass too, so UTF-8 text is echoed whole.
            eco.push_back(b);
        }
    }
    return eco;
}

// Typing brings a view scrolled into the history back to the bottom, echoes locally where needed,
// then queues the bytes without waiting. Success means queued, not yet written to the remote side.
EsitoSessione scrivi_sessione(RegistroSessioni& registro, std::uint32_t id, std::vector<std::uint8_t> dati) {
    auto trovata = trova_sessione(registro, id);
    if (auto* errore = std::get_if<std::string>(&trovata)) return *errore;
    auto& s = std::get<Sessione>(trovata);
    bool era_indietro;
    {
        std::lock_guard lock(s.terminale->mutex);
        era_indietro = s.terminale->terminale.emulatore().spostamento() != 0;
        if (era_indietro) s.terminale->terminale.scorri_in_fondo();
    }
    if (era_indietro) invia_messaggio(s.messaggi, {MessaggioSessione::Ridisegna{}});
    // The echo goes through the message queue like remote output, so the screen task stays the
    // model's only feeder. It is built here because the bytes are moved away just below.
    if (s.trasporto->tipo() == Trasporto::Tipo::Telnet && !s.trasporto->eco_remota())
        invia_messaggio(s.messaggi, {MessaggioSessione::Dati{eco_locale(dati)}});
    switch (s.scrittura.prova_invia(std::move(dati))) {
    case runtime::EsitoInvio::Ok: return runtime::Vuoto{};
    case runtime::EsitoInvio::Piena: return server_non_legge;
    case runtime::EsitoInvio::Chiusa: break;
    }
    return sessione_chiusa;
}

EsitoSessione scorri_sessione(RegistroSessioni& registro, std::uint32_t id, std::int32_t righe) {
    auto trovata = trova_sessione(registro, id);
    if (auto* errore = std::get_if<std::string>(&trovata)) return *errore;
    auto& s = std::get<Sessione>(trovata);
    {
        std::lock_guard lock(s.terminale->mutex);
        s.terminale->terminale.scorri_vista(righe);
    }
    // The view's offset changes every visible line, so a full frame is asked for; it is queued
    // after the lock is released.
    invia_messaggio(s.messaggi, {MessaggioSessione::Ridisegna{}});
    return runtime::Vuoto{};
}

// Resizes the model first, then tells the remote side. If the model can't be resized the remote
// side hears nothing; if the remote side fails, its error is returned with the model already at
// the new size.
asio::awaitable<EsitoSessione> ridimensiona_sessione(RegistroSessioni& registro, std::uint32_t id,
                                                     std::uint16_t colonne, std::uint16_t righe,
                                                     std::uint16_t larghezza, std::uint16_t altezza) {
    auto trovata = trova_sessione(registro, id);
    if (auto* errore = std::get_if<std::string>(&trovata)) co_return *errore;
    auto& s = std::get<Sessione>(trovata);
    const auto [c, r] = limita_dimensioni(colonne, righe);
    {
        std::lock_guard lock(s.terminale->mutex);
        auto& t = s.terminale->terminale;
        // Compared after limiting, so a request that limits to the current size ends here, with no
        // redraw and no word to the remote side.
        if (c == t.colonne() && r == t.righe()) co_return runtime::Vuoto{};
        // Packs both values into 32 bits, width low and height high: 800 and 600 give 800 + 600 ×
        // 65536 = 39,322,400. The unsigned factor keeps heights from 32,768 up from overflowing a
        // signed int.
        if (!t.ridimensiona(c, r, larghezza + altezza * 65536u)) co_return memoria_esaurita;
    }
    invia_messaggio(s.messaggi, {MessaggioSessione::Ridisegna{}});
    // The remote side is told the size asked for, not the model's least of 2 × 1; only the model's greatest holds.
    const auto detto_c = static_cast<std::uint16_t>(std::min<std::uint32_t>(colonne, colonne_massime));
    const auto detto_r = static_cast<std::uint16_t>(std::min<std::uint32_t>(righe, righe_massime));
    // Named before returning: g++ 12 mishandles the temporaries of `co_return co_await`.
    auto esito = co_await s.trasporto->ridimensiona(detto_c, detto_r);
    co_return esito;
}

asio::awaitable<void> chiudi_sessione(Trasporto& trasporto) {
    try {
        co_await trasporto.chiudi();
    } catch (const std::exception&) {
        // closing never fails for its callers
    }
}

// Taking the entry out first means that of two closes for one id only one reaches the transport.
// The local copy keeps the transport alive during the wait, as `chiudi_sessione` takes only a
// reference.
asio::awaitable<void> chiudi_per_id(RegistroSessioni& registro, std::uint32_t id) {
    auto s = registro.togli(id);
    if (!s) co_return;
    co_await chiudi_sessione(*s->trasporto);
}

// Awaits each write before taking the next vector, which keeps typed input in order. It ends when
// the queue yields nothing more, the link reports that it has stopped, or a write throws.
asio::awaitable<void> compito_scrittura(std::shared_ptr<Trasporto> trasporto, RicevitoreScrittura ricevitore) {
    try {
        while (auto v = co_await ricevitore.ricevi()) {
            const bool scritto = co_await trasporto->scrivi(std::move(*v));
            if (!scritto) break;
        }
    } catch (const std::exception&) {
        // a failed write ends the task; its text is not kept
    }
}

void registra_comandi_sessioni(GestoreComandi& gestore) {
    // Turns a step's result into a command's answer, empty on success. The handlers capture it by
    // value because they run after this function has returned.
    auto errore = [](const EsitoSessione& e) {
        return e ? Esito() : Esito(errore_con_dettaglio("sessione", e.errore()));
    };
    gestore.registra("term_scrivi", CorpoSincrono([errore](Contesto& ctx) {
                         const auto& testo = ctx.argomenti.testo("testo");
                         return errore(scrivi_sessione(ctx.s.registro_sessioni, ctx.argomenti.u32("id"),
                                                       std::vector<std::uint8_t>(testo.begin(), testo.end())));
                     }));
    gestore.registra("term_scorri", CorpoSincrono([errore](Contesto& ctx) {
                         return errore(scorri_sessione(ctx.s.registro_sessioni, ctx.argomenti.u32("id"),
                                                       ctx.argomenti.i32("righe")));
                     }));
    // The coroutine reads `errore` from the closure and the arguments through `ctx` after its
    // wait, so both must outlive it.
    gestore.registra("term_ridimensiona",
                     CorpoAsincrono([errore](Contesto& ctx) -> asio::awaitable<Esito> {
                         const auto& a = ctx.argomenti;
                         co_return errore(co_await ridimensiona_sessione(ctx.s.registro_sessioni, a.u32("id"),
                                                                         a.u16("colonne"), a.u16("righe"),
                                                                         a.u16("larghezza"), a.u16("altezza")));
                     }));
    // Answers success for an unknown id as well, so closing twice is no error.
    gestore.registra("term_chiudi", CorpoAsincrono([](Contesto& ctx) -> asio::awaitable<Esito> {
                         co_await chiudi_per_id(ctx.s.registro_sessioni, ctx.argomenti.u32("id"));
                         co_return Esito();
                     }));
}

}  // namespace tessivar::nucleo
