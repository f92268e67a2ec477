#include "servizio/connessioni.hpp"

namespace tessivar::servizio {
namespace {

// A connection waiting for a head closes for a newcomer only after this: a client's head may be on its way a moment
// behind its connect, or behind the answer before it.
constexpr std::chrono::seconds grazia_testa{1};

std::list<std::shared_ptr<Voce>>& lista(Contesto& ctx, Fase fase) { return ctx.in_fase[static_cast<unsigned>(fase)]; }

// Under the context's lock: out of the list of what it waited for.
void togli(Contesto& ctx, Voce& voce) {
    if (voce.fase != Fase::altro) lista(ctx, voce.fase).erase(voce.posto_fase);
    voce.fase = Fase::altro;
}

// On the connection's strand: what was chosen for it, unless it went on meanwhile (a head came, a place was given,
// it ended); then the accept loop chooses again.
void sfratta(Contesto& ctx, const std::shared_ptr<Voce>& voce, Fase fase, std::uint64_t turno) {
    bool ancora;
    {
        std::lock_guard blocco(ctx.guardia);
        ancora = voce->turno == turno && voce->stream;
    }
    if (!ancora) {
        risveglia_accettazione(ctx);
        return;
    }
    switch (fase) {
    case Fase::testa:
        voce->sfrattata = true;  // a head that came just before this is still served (see servi_connessione)
        voce->stream->cancel();
        break;
    case Fase::posto:
        voce->cedi();
        break;
    case Fase::congedo:
        voce->stream->cancel();
        break;
    case Fase::altro:
        break;
    }
}

}  // namespace

void risveglia_accettazione(Contesto& ctx) {
    if (!ctx.in_pausa.exchange(false)) return;
    asio::post(ctx.filo_accettazione, [&ctx] {
        if (ctx.pausa) ctx.pausa->cancel();
    });
}

bool entra_in_fase(Contesto& ctx, const std::shared_ptr<Voce>& voce, Fase fase) {
    std::lock_guard blocco(ctx.guardia);
    togli(ctx, *voce);
    ++voce->turno;
    if (fase == Fase::altro || ctx.fermo) return fase == Fase::altro;
    auto& l = lista(ctx, fase);
    voce->posto_fase = l.insert(l.end(), voce);
    voce->fase = fase;
    voce->da = std::chrono::steady_clock::now();
    return true;
}

bool sfratta_la_piu_vecchia(Contesto& ctx) {
    std::shared_ptr<Voce> voce;
    Fase fase = Fase::altro;
    std::uint64_t turno = 0;
    {
        std::lock_guard blocco(ctx.guardia);
        auto scelta = [&](Fase f) {
            auto& l = lista(ctx, f);
            if (l.empty()) return false;
            if (f == Fase::testa && std::chrono::steady_clock::now() - l.front()->da < grazia_testa) return false;
            voce = l.front();
            fase = f;
            turno = voce->turno;
            togli(ctx, *voce);
            return true;
        };
        (void)(scelta(Fase::congedo) || scelta(Fase::testa) || scelta(Fase::posto));
    }
    if (!voce) return ctx.lettori.chiudi_uno(2);
    asio::post(voce->filo, [&ctx, voce, fase, turno] { sfratta(ctx, voce, fase, turno); });
    return true;
}

}  // namespace tessivar::servizio
