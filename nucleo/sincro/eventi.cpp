/*
 * Keeps an event stream open to the sync server and turns its announcements into wake-ups of the
 * synchronisation loop. ascolta_eventi waits for a signed-in user with a stored key, registers the
 * device and hands over to ciclo_connessioni, which repeats tentativo_eventi with a growing pause.
 * Each transfer runs on its own thread, where the callbacks feed LettoreEventi and check the
 * session. The user id and generation taken at the start accompany the connection, tying it to one
 * session. How an attempt ended decides whether to stop, retry or forget the device.
 */
#include "nucleo/sincro/eventi.hpp"

#include "nucleo/sincro/sincro.hpp"

#include "motori/rete/http.hpp"
#include "motori/rete/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <optional>
#include <stop_token>

namespace tessivar::nucleo {

namespace asio = boost::asio;
using Orologio = std::chrono::steady_clock;

namespace {

constexpr std::size_t massimo_righe = 65'536;
constexpr std::size_t massimo_corpo_errore = 65'536;
constexpr auto attesa_corpo_errore = std::chrono::seconds(10);
constexpr auto pausa_minima = std::chrono::seconds(1);
constexpr auto pausa_massima = std::chrono::seconds(60);
constexpr auto tentativo_lungo = std::chrono::seconds(30);    // a connection that lasted this long resets the pause
constexpr auto passo_pausa = std::chrono::milliseconds(250);
constexpr auto attesa_chiave = std::chrono::seconds(5);
constexpr auto dopo_registrazione_fallita = std::chrono::seconds(30);

// Trims whole code points from both ends, so a space of several bytes such as U+3000 goes entirely
// and no character is cut in half. The second scan stops at the new start, so a text of nothing
// but spaces gives an empty string.
std::string senza_spazi_unicode(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t inizio = 0, fine = n;
    while (inizio < fine) {
        std::int32_t i = inizio;
        UChar32 c;
        U8_NEXT(p, i, fine, c);
        // A negative c marks malformed UTF-8: trimming ends there and the bytes stay.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        inizio = i;
    }
    while (fine > inizio) {
        std::int32_t i = fine;
        UChar32 c;
        U8_PREV(p, inizio, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        fine = i;
    }
    return s.substr(static_cast<std::size_t>(inizio), static_cast<std::size_t>(fine - inizio));
}

}  // namespace

// Pieces may be cut anywhere, so bytes after the last line feed wait in buffer_ for the next call.
// If one piece ends in "event: no" and the next begins with "vita" and a line feed, riga gets the
// single line "event: novita".
bool LettoreEventi::aggiungi(std::string_view byte) {
    buffer_.append(byte);
    // Tested before the lines are cut out, so the limit covers the waiting rest and the new piece
    // together: 60,000 bytes waiting and 6,000 arriving make 66,000, over 65,536, even if the
    // piece completes a line.
    if (buffer_.size() > massimo_righe) return false;
    for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        // Decoding waits for the complete line, so a character split between two pieces is whole
        // again by then.
        std::string testo = testo_utf8(std::string_view(buffer_).substr(0, lf + 1));
        buffer_.erase(0, lf + 1);
        while (!testo.empty() && (testo.back() == '\n' || testo.back() == '\r')) testo.pop_back();
        riga(std::move(testo));
    }
    return true;
}

// Gathers the fields of an event and acts on them when an empty line closes it. Other lines, such
// as comments that start with a colon, have no effect.
void LettoreEventi::riga(std::string testo) {
    if (testo.starts_with("event:")) {
        evento_ = senza_spazi_unicode(testo.substr(6));
    } else if (testo.starts_with("data:")) {
        dati_ = senza_spazi_unicode(testo.substr(5));
    } else if (testo.empty()) {
        if (evento_ == "novita") {
            const auto dati = rete::leggi_json_limitato(dati_);
            // An event whose counter is absent, negative or fractional is dropped, and the stream
            // goes on.
            if (dati.is_object() && dati.contains("contatore") && dati["contatore"].is_number_unsigned())
                novita_(dati["contatore"].get<std::uint64_t>());
        }
        // Without this an event that gives no name of its own would inherit "novita" from the one
        // before.
        evento_.clear();
        dati_.clear();
    }
}

// The kind of end of one connection.
struct Sincro::EsitoConnessione {
    // Stop and Rifiutato end the listening period, the second with the loss of the device; the
    // others lead to a new attempt after a pause. SenzaToken also covers a client that has no
    // device id.
    enum class Fine : std::uint8_t { Stop, Rifiutato, Finito, SenzaToken, NonInviato, Errore };
    Fine fine = Fine::NonInviato;
    long stato = 0;
};

// One connection's state, shared with its transfer thread.
struct Sincro::ConnessioneEventi {
    using Fine = EsitoConnessione::Fine;

    // A plain pointer: ascolta_eventi holds the engine in its coroutine frame while it awaits the
    // connection.
    Sincro* s = nullptr;
    std::string uid;
    std::uint64_t generazione = 0;
    std::unique_ptr<LettoreEventi> lettore;
    // Shared because the engine, through segui_eventi, and the callback that forwards the
    // program's stop hold it too.
    std::shared_ptr<std::stop_source> fermo = std::make_shared<std::stop_source>();
    std::string corpo_errore;
    std::optional<Orologio::time_point> inizio_errore;
    // Set by continua when a slow error body ends the transfer, so that giudica does not take this
    // for a stop that was asked for.
    bool errore_scaduto = false;

    // The answer's body: the stream's lines when the status is 200, otherwise an error body kept up to its limit.
    bool ricevi(long stato, std::string_view pezzo) {
        if (stato != 200) {
            if (!inizio_errore) inizio_errore = Orologio::now();
            // Takes only what still fits: with 65,000 bytes kept, a piece of 1,000 adds 536. The
            // limit is then reached, and the false returned below ends the transfer.
            corpo_errore.append(pezzo.substr(0, massimo_corpo_errore - std::min(massimo_corpo_errore, corpo_errore.size())));
            return corpo_errore.size() < massimo_corpo_errore;
        }
        return lettore->aggiungi(pezzo);
    }

    // Asked at every wake of the transfer: the session is still this one, and an error body is not taking too long.
    bool continua() {
        if (!s->sessione_valida(uid, generazione)) return false;
        errore_scaduto = inizio_errore && Orologio::now() - *inizio_errore > attesa_corpo_errore;
        return !errore_scaduto;
    }

    EsitoConnessione giudica(const rete::Risposta& r) const {
        // The order matters. A stopped transfer is recognised first, unless the deadline of the
        // error body caused it; only then does the status count. A stream with status 200 is
        // Finito also when the reader gave it up over its line limit.
        if (r.esito == rete::Esito::Fermato && !errore_scaduto) return {Fine::Stop, r.stato};
        if (r.stato == 0) return {Fine::NonInviato, 0};
        if (r.stato == 200) return {Fine::Finito, 200};
        // An error body cut at its limit or deadline counts with what arrived.
        const auto errore = errore_dal_server({static_cast<std::uint16_t>(r.stato), testo_utf8(corpo_errore), std::nullopt});
        if (errore.stato == 403 && errore.codice == "dispositivo") return {Fine::Rifiutato, r.stato};
        return {Fine::Errore, r.stato};
    }

    static std::shared_ptr<rete::Richiesta> richiesta(std::shared_ptr<ConnessioneEventi> c, Segreto token,
                                                      std::string dispositivo) {
        auto r = std::make_shared<rete::Richiesta>();
        const auto& limiti = c->s->limiti_eventi_;
        r->url = c->s->cliente_->base() + "/v1/eventi";
        r->bearer = std::make_shared<const Segreto>(std::move(token));
        r->intestazioni = {"X-Dispositivo: " + dispositivo, "Accept: text/event-stream"};
        r->limiti = {0, std::chrono::seconds(attesa_connessione_sync_s), {}, limiti.testa, limiti.silenzio};
        r->su_corpo = [c](long stato, std::string_view pezzo) { return c->ricevi(stato, pezzo); };
        r->continua = [c] { return c->continua(); };
        return r;
    }
};

// One connection on a thread of its own until the stream ends; the program's stop, a sign-out or the engine's stop
// (Sincro::interrompi_eventi) end it at once.
asio::awaitable<Sincro::EsitoConnessione> Sincro::tentativo_eventi(const std::string& uid, std::uint64_t generazione,
                                                                   bool rinnova) {
    using Fine = EsitoConnessione::Fine;
    // Token and device id are obtained before the thread starts. Lacking either, no connection is
    // made, and the loop tries again after its pause.
    auto token = co_await account_->token_valido(rinnova);
    if (!token) co_return EsitoConnessione{Fine::SenzaToken, 0};
    auto id = cliente_->intestazione_dispositivo();
    if (!id) co_return EsitoConnessione{Fine::SenzaToken, 0};
    auto c = std::make_shared<ConnessioneEventi>();
    c->s = this;
    c->uid = uid;
    c->generazione = generazione;
    c->lettore = std::make_unique<LettoreEventi>([this, uid](std::uint64_t contatore) { su_novita(uid, contatore); });
    auto r = ConnessioneEventi::richiesta(c, std::move(*token), std::move(*id));
    // Handed to the engine before the transfer begins. A stop requested in between is not lost,
    // because the stop source keeps it.
    segui_eventi(c->fermo);
    auto lavoro = [c, r](std::stop_token fermo_programma) {
        // The transfer watches a single token, so the program's stop is passed on to the
        // connection's own source. If that stop had already been requested, std::stop_callback
        // runs the callback on construction.
        std::stop_callback inoltra(fermo_programma, [fermo = c->fermo] { fermo->request_stop(); });
        const auto risposta = rete::esegui(*r, c->fermo->get_token());
        return c->giudica(risposta);
    };
    auto esito = co_await runtime::in_filo_proprio(cliente_->fili(), std::move(lavoro));
    // The callbacks hold the connection: break the cycle.
    r->su_corpo = nullptr;
    r->continua = nullptr;
    co_return esito;
}

namespace {

asio::awaitable<void> dormi(Orologio::duration durata) {
    asio::steady_timer t(co_await asio::this_coro::executor, durata);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// The connection loop of one listening period; true when the server refused this device.
asio::awaitable<bool> Sincro::ciclo_connessioni(const std::string& uid, std::uint64_t generazione) {
    using Fine = EsitoConnessione::Fine;
    auto pausa = Orologio::duration(pausa_minima);
    bool rinnova = false;
    for (;;) {
        const auto inizio = Orologio::now();
        const auto esito = co_await tentativo_eventi(uid, generazione, rinnova);
        if (esito.fine == Fine::Stop) co_return false;
        if (esito.fine == Fine::Rifiutato) co_return true;
        // After a stream that had been open, or after a 401, the next attempt asks token_valido
        // for a renewal; after other ends it does not.
        rinnova = esito.fine == Fine::Finito || (esito.fine == Fine::Errore && esito.stato == 401);
        if (Orologio::now() - inizio > tentativo_lungo) pausa = pausa_minima;
        const auto scadenza = Orologio::now() + pausa;
        // Sleeps in quarter-second steps so that the end of the session is noticed soon, even in a
        // pause of a full minute.
        while (Orologio::now() < scadenza) {
            if (!sessione_valida(uid, generazione)) co_return false;
            co_await dormi(passo_pausa);
        }
        // A row of short attempts waits 1, 2, 4, 8, 16 and 32 seconds, then 60, since 64 would
        // pass the maximum.
        pausa = std::min<Orologio::duration>(pausa * 2, pausa_massima);
    }
}

// Each turn looks up the user and the key afresh, so one task serves whoever is signed in over the
// engine's life. It holds the engine through s and ends when fermato() is seen true between steps.
asio::awaitable<void> Sincro::ascolta_eventi(std::shared_ptr<Sincro> s) {
    while (!s->fermato()) {
        const auto utente = s->account_->uid_corrente();
        bool con_chiave = false;
        if (utente) {
            auto letta = co_await s->chiave_dal_portachiavi(*utente);
            con_chiave = letta && letta->has_value();
        }
        // With no user, no key or an unreadable store there is nothing to listen for. The wait
        // ends when conserva_chiave signals a new key, or after five seconds, which also brings
        // the loop back to its stop check.
        if (!con_chiave) {
            (void)co_await runtime::con_scadenza(s->avviso_chiave_.attendi(), attesa_chiave);
            continue;
        }
        if (s->fermato()) break;
        auto registrato = co_await s->registra_dispositivo(*utente, false);
        if (!registrato) {
            co_await dormi(dopo_registrazione_fallita);
            continue;
        }
        // Read only after the registration, so the connection starts under the number in force at
        // that moment.
        const auto generazione = s->generazione_sync_.load();
        const bool rifiutato = co_await s->ciclo_connessioni(*utente, generazione);
        // A refusal counts only for the session that received it; a user who has signed in since
        // then keeps key and device.
        if (rifiutato && s->sessione_valida(*utente, generazione)) co_await s->dimentica_dispositivo(*utente);
    }
}

}  // namespace tessivar::nucleo
