#include "servizio/connessioni.hpp"

#include "servizio/sorveglianza.hpp"

namespace tessivar::servizio {
namespace {

// A connection that began waiting this recently (its client's head may be on its way, a moment behind its connect)
// closes for a newcomer at the cap only when no snapshot answer can close instead.
constexpr std::chrono::seconds grazia_attesa{1};

// The first connection that may close for a newcomer, out of the list; with `anche_recente`, also one that began
// waiting less than `grazia_attesa` ago.
std::shared_ptr<Voce> prima_sfrattabile(Contesto& ctx, bool anche_recente) {
    std::lock_guard blocco(ctx.guardia);
    if (ctx.sfrattabili.empty()) return nullptr;
    auto voce = ctx.sfrattabili.front();
    if (!anche_recente && std::chrono::steady_clock::now() - voce->in_attesa_da < grazia_attesa) return nullptr;
    ctx.sfrattabili.pop_front();
    voce->in_lista_sfrattabili = false;
    return voce;
}

// On the connection's strand: closes it for a newcomer, unless it has gone on meanwhile (a head, a place) or its
// client's bytes wait in its socket already, for the read that is about to take them. Such a connection goes to the
// back of the list, and the accept loop chooses again.
void sfratta(Contesto& ctx, const std::shared_ptr<Voce>& voce) {
    if (voce->stream && voce->sfrattabile && !byte_in_attesa(voce->stream->socket())) {
        voce->sfrattata = true;
        voce->stream->cancel();
        return;
    }
    if (voce->stream && voce->sfrattabile) {
        std::lock_guard blocco(ctx.guardia);
        if (!voce->in_lista_sfrattabili && !ctx.fermo) {
            voce->posto_sfrattabili = ctx.sfrattabili.insert(ctx.sfrattabili.end(), voce);
            voce->in_lista_sfrattabili = true;
            voce->in_attesa_da = std::chrono::steady_clock::now();
        }
    }
    risveglia_accettazione(ctx);
}

}  // namespace

void risveglia_accettazione(Contesto& ctx) {
    if (!ctx.in_pausa.exchange(false)) return;
    asio::post(ctx.filo_accettazione, [&ctx] {
        if (ctx.pausa) ctx.pausa->cancel();
    });
}

bool diventa_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce, bool congedo) {
    std::lock_guard blocco(ctx.guardia);
    if (ctx.fermo) return false;
    voce->sfrattabile = true;
    voce->posto_sfrattabili = ctx.sfrattabili.insert(congedo ? ctx.sfrattabili.begin() : ctx.sfrattabili.end(), voce);
    // A refused body's answer is out: it has nothing to wait for.
    voce->in_attesa_da = congedo ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
    voce->in_lista_sfrattabili = true;
    return true;
}

void non_piu_sfrattabile(Contesto& ctx, const std::shared_ptr<Voce>& voce) {
    std::lock_guard blocco(ctx.guardia);
    voce->sfrattabile = false;
    if (voce->in_lista_sfrattabili) ctx.sfrattabili.erase(voce->posto_sfrattabili);
    voce->in_lista_sfrattabili = false;
}

bool sfratta_la_piu_vecchia(Contesto& ctx) {
    auto voce = prima_sfrattabile(ctx, false);
    if (!voce && ctx.lettori.chiudi_uno(2)) return true;
    if (!voce) voce = prima_sfrattabile(ctx, true);
    if (!voce) return false;
    asio::post(voce->filo, [&ctx, voce] { sfratta(ctx, voce); });
    return true;
}

}  // namespace tessivar::servizio
