#include "nucleo/sessioni/frame_schermo.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>

#include <bit>
#include <cstring>
#include <optional>

namespace tessivar::nucleo {

namespace {

namespace asio = boost::asio;
using terminale::Terminale;

void metti16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void metti32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint8_t byte_cursore(const terminale::Emulatore& e, bool visibile_in_vista) {
    if (!e.cursore_visibile()) return 0;
    return static_cast<std::uint8_t>(static_cast<unsigned>(e.forma_cursore()) * 2 + (visibile_in_vista ? 1 : 0));
}

// Sends the event of one notice of the model.
void invia_notizia(Canale& canale, const terminale::EventoTerminale& e) {
    using E = terminale::EventoTerminale;
    if (auto* t = std::get_if<E::Titolo>(&e.valore)) {
        invia_evento(canale, {{"t", "titolo"}, {"testo", t->testo ? nlohmann::json(*t->testo) : nlohmann::json()}});
    } else if (auto* a = std::get_if<E::Appunti>(&e.valore)) {
        invia_evento(canale, {{"t", "appunti"}, {"testo", a->testo}});
    } else {
        invia_evento(canale, {{"t", "campanello"}});
    }
}

}  // namespace

void scrivi_riga(std::vector<std::uint8_t>& b, const terminale::RigaSchermo& r) {
    metti16(b, r.riga);
    metti16(b, static_cast<std::uint16_t>(r.extra.size()));
    // The cells are four 32-bit words each, as the model holds them: on a little-endian machine they go as one copy.
    const std::size_t inizio = b.size();
    b.resize(inizio + r.celle.size() * 16);
    if constexpr (std::endian::native == std::endian::little) {
        if (!r.celle.empty()) std::memcpy(b.data() + inizio, r.celle.data(), r.celle.size() * 16);
    } else {
        auto* p = b.data() + inizio;
        for (const auto& c : r.celle)
            for (auto w : c)
                for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(w >> (8 * i));
    }
    for (const auto& x : r.extra) {
        metti16(b, x.colonna);
        metti16(b, static_cast<std::uint16_t>(x.testo.size()));  // capped by the core far below 65,535
        b.insert(b.end(), x.testo.begin(), x.testo.end());
    }
}

std::vector<std::uint8_t> scrivi_frame(Terminale& t, bool completo) {
    // A change frame writes the changed lines from where the model keeps them; a full one reads every line afresh.
    const auto& cambiate = t.righe_cambiate_vista();
    std::vector<terminale::RigaSchermo> tutte;
    std::vector<const terminale::RigaSchermo*> di_tutte;
    if (completo) {
        tutte = t.tutte_le_righe();
        for (const auto& r : tutte) di_tutte.push_back(&r);
    }
    const auto& righe = completo ? di_tutte : cambiate;
    const auto& e = t.emulatore();
    const std::uint32_t spostamento = e.spostamento();
    const std::int64_t riga_vista = std::int64_t(e.cursore_riga()) + spostamento;
    const bool visibile = riga_vista >= 0 && riga_vista < t.righe();

    std::vector<std::uint8_t> b;
    std::size_t misura = 20;
    for (const auto* r : righe) misura += 4 + 16 * r->celle.size();
    b.reserve(misura);
    b.push_back(1);
    b.push_back(byte_cursore(e, visibile));
    b.push_back(e.bit_modi());
    b.push_back(0);
    metti16(b, t.colonne());
    metti16(b, t.righe());
    metti16(b, e.cursore_colonna());
    metti16(b, static_cast<std::uint16_t>(riga_vista < 0 ? 0 : riga_vista));
    metti16(b, static_cast<std::uint16_t>(righe.size()));
    metti16(b, 0);
    metti32(b, spostamento);
    for (const auto* r : righe) scrivi_riga(b, *r);
    return b;
}

void invia_evento(Canale& canale, const nlohmann::json& evento) {
    auto testo = evento.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<std::uint8_t> b;
    b.reserve(testo.size() + 1);
    b.push_back(2);
    b.insert(b.end(), testo.begin(), testo.end());
    (void)canale.invia_binario(std::move(b));
}

nlohmann::json evento_fine_codice(std::optional<std::uint32_t> codice) {
    return {{"codice", codice ? nlohmann::json(*codice) : nlohmann::json()}, {"t", "fine"}};
}

nlohmann::json evento_fine_motivo(std::optional<std::string> motivo) {
    return {{"motivo", motivo ? nlohmann::json(*motivo) : nlohmann::json()}, {"t", "fine"}};
}

namespace {

// How often a screen task asks again whether a page that is behind has taken its last frame, when its channel
// cannot say so itself.
constexpr std::chrono::milliseconds attesa_pagina{4};
// Messages taken in one go before the screen task looks at its frame again.
constexpr std::size_t lotto_messaggi = 64;
// Output fed past which the session, once quiet for `quiete_raffica`, gives the heaps' free room back to the system:
// a burst leaves its transient buffers' room free in the heaps of the threads that carried it, and the glibc allocator
// keeps that room. Once per burst, never per chunk: the walk goes over every heap of the process.
constexpr std::size_t raffica_grande = 1 << 20;
constexpr std::chrono::milliseconds quiete_raffica{200};

struct StatoSchermo {
    std::chrono::steady_clock::time_point scadenza = std::chrono::steady_clock::now();
    bool completo = true;
    bool armato = true;
    // Behind: a frame is due, the page has not taken the last one, and the channel was asked to say when it has
    // (`avvisata`: it will).
    bool dietro = false;
    bool avvisata = false;
    std::size_t byte_raffica = 0;  // output fed since the heaps were last given back
    std::chrono::steady_clock::time_point ultimo_dato;  // when the last chunk of output was fed
    // When the quiet's timer rings, while it is set: once per quiet window, so that output arriving meanwhile never
    // moves it (moving a pending timer wakes a worker for the cancelled wait).
    std::optional<std::chrono::steady_clock::time_point> quiete_per;
};

std::vector<std::uint8_t> frame_bloccato(TerminaleCondiviso& t, StatoSchermo& s) {
    std::lock_guard lock(t.mutex);
    return scrivi_frame(t.terminale, s.completo);
}

// Feeds one chunk; the replies go to the write queue without waiting (dropped when it is full or closed), the
// notices to the page.
void ricevi_dati(TerminaleCondiviso& t, const MittenteScrittura& scrittura, Canale& canale,
                 std::vector<std::uint8_t>& dati) {
    std::string risposte;
    std::vector<terminale::EventoTerminale> eventi;
    {
        std::lock_guard lock(t.mutex);
        t.terminale.alimenta(dati);
        risposte = t.terminale.prendi_risposte();
        eventi = t.terminale.prendi_eventi();
    }
    if (!risposte.empty()) (void)scrittura.prova_invia(std::vector<std::uint8_t>(risposte.begin(), risposte.end()));
    for (const auto& e : eventi) invia_notizia(canale, e);
}

}  // namespace

asio::awaitable<void> compito_schermo(MittenteScrittura scrittura, std::shared_ptr<TerminaleCondiviso> terminale,
                                      RicevitoreMessaggi messaggi, std::shared_ptr<Canale> canale) {
    // The task has one wait, the message queue's: the frame's deadline and the page's notice that it took the last
    // frame ring the queue's bell rather than racing it, so a chunk of output wakes the task once and the timer is
    // set again only when the deadline moves.
    const auto campanello = messaggi.campanello();
    const auto suona = [campanello](const boost::system::error_code& ec) {
        if (!ec) campanello.suona();
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::chrono::steady_clock::time_point> timer_per;  // the deadline the timer rings at, when set
    asio::steady_timer timer_quiete(co_await asio::this_coro::executor);
    StatoSchermo s;
    for (;;) {
        // What is queued goes in first, each chunk's replies and notices leaving as it is fed (a bounded batch, so
        // that a flood still lets frames out); the frame that follows carries all of it.
        bool presi = false;
        for (std::size_t n = 0; n < lotto_messaggi; ++n) {
            auto m = messaggi.prova_ricevi();
            if (!m) break;
            presi = true;
            if (auto* d = std::get_if<MessaggioSessione::Dati>(&m->valore)) {
                s.byte_raffica += d->byte.size();
                s.ultimo_dato = std::chrono::steady_clock::now();
                ricevi_dati(*terminale, scrittura, *canale, d->byte);
                s.armato = true;
            } else if (std::holds_alternative<MessaggioSessione::Ridisegna>(m->valore)) {
                s.completo = true;
                s.armato = true;
            } else {
                (void)canale->invia_binario(frame_bloccato(*terminale, s));
                invia_evento(*canale, std::get<MessaggioSessione::Evento>(m->valore).valore);
                co_return;
            }
        }
        // Every sender gone and nothing left: the task ends, sending nothing more, not even a frame that is due.
        if (messaggi.finita()) co_return;
        const auto adesso = std::chrono::steady_clock::now();
        const bool dovuto = s.armato && adesso >= s.scadenza;
        if (dovuto && !canale->pronto()) {
            // The page has not taken what was sent yet: the frame waits, and what changes meanwhile joins it.
            if (!s.dietro) {
                s.dietro = true;
                s.avvisata = canale->quando_pronto([campanello] { campanello.suona(); });
            }
            if (!s.avvisata) s.scadenza = adesso + attesa_pagina;
        } else if (dovuto) {
            auto frame = frame_bloccato(*terminale, s);
            if (!canale->invia_binario(std::move(frame))) co_return;
            s.completo = false;
            s.scadenza = std::chrono::steady_clock::now() + intervallo_frame;
            s.armato = false;
            s.dietro = false;
            continue;
        }
        if (presi) continue;
        // Whichever comes first wakes the task: a message (its replies leave at once), the frame's deadline, the
        // page's notice, or the quiet's timer after a burst. A ring left by an earlier deadline or notice only makes
        // one more turn of the loop.
        if (s.armato && !(s.dietro && s.avvisata) && timer_per != s.scadenza) {
            timer.expires_at(s.scadenza);
            timer.async_wait(suona);
            timer_per = s.scadenza;
        }
        if (s.byte_raffica >= raffica_grande && !s.armato && !s.quiete_per) {
            s.quiete_per = s.ultimo_dato + quiete_raffica;
            timer_quiete.expires_at(*s.quiete_per);
            timer_quiete.async_wait(suona);
        }
        try {
            co_await messaggi.attendi();
        } catch (const boost::system::system_error&) {
        }
        const auto svegliato = std::chrono::steady_clock::now();
        if (timer_per && svegliato >= *timer_per) timer_per.reset();
        if (s.quiete_per && svegliato >= *s.quiete_per) {
            s.quiete_per.reset();  // set again from the last output, unless the burst is over
            if (!s.armato && svegliato >= s.ultimo_dato + quiete_raffica) {
                // Quiet since the burst, no frame due: what it left free in the heaps goes back. (It answers whether
                // anything went back, which changes nothing here.)
                s.byte_raffica = 0;
                (void)malloc_trim(0);
            }
        }
    }
}

}  // namespace tessivar::nucleo
