#include "servizio/bilanci.hpp"

#include <algorithm>
#include <tuple>

namespace tessivar::servizio {

// The tally keeps an account only while it holds some: an entry left at zero would be erased by another holder's
// release, and the release of its own holder would then find none.

void Bilanci::Esiti::esegui() {
    for (auto& attesa : sveglie) attesa->sveglia();
    for (auto& chiudi : chiusure) chiudi();
}

std::size_t Bilanci::tenuti(const std::string& conto, unsigned r) const {
    auto i = per_conto_.find(conto);
    return i == per_conto_.end() ? 0 : i->second[r];
}

// The budget divided by the accounts sharing it: those holding some, those waiting for some, and `conto`.
std::size_t Bilanci::quota_equa(unsigned r, const std::string& conto) const {
    const auto& attese = code_[r].per_conto;
    std::size_t conti = tenuti(conto, r) > 0 || attese.contains(conto) ? 0 : 1;
    for (const auto& [chi, byte] : per_conto_) conti += byte[r] > 0 ? 1 : 0;
    for (const auto& [chi, _] : attese) conti += tenuti(chi, r) > 0 ? 0 : 1;
    return totale_[r] / conti;
}

bool Bilanci::entra(unsigned r, const std::string& conto, std::size_t byte) const {
    return usati_[r] + byte <= totale_[r] && tenuti(conto, r) + byte <= totale_[r] / 2;
}

bool Bilanci::entro_quota(unsigned r, const std::string& conto, std::size_t byte) const {
    return tenuti(conto, r) + byte <= quota_equa(r, conto);
}

Permesso Bilanci::concedi(unsigned r, const std::shared_ptr<Lavoro>& lavoro, std::size_t byte) {
    // Nothing to hold: a place that touches no tally.
    if (byte == 0) return Permesso(static_cast<void*>(this), [](void*) {});
    usati_[r] += byte;
    per_conto_[lavoro->conto][r] += byte;
    lavoro->tenuti[r] += byte;
    return Permesso(static_cast<void*>(this), [this, r, lavoro, byte](void*) { rilascia(r, lavoro, byte); });
}

void Bilanci::rilascia(unsigned r, const std::shared_ptr<Lavoro>& lavoro, std::size_t byte) {
    Esiti esiti;
    {
        std::lock_guard blocco(mutex_);
        usati_[r] -= byte;
        auto i = per_conto_.find(lavoro->conto);
        i->second[r] -= byte;
        if (i->second[0] == 0 && i->second[1] == 0) per_conto_.erase(i);
        lavoro->tenuti[r] -= byte;
        if (in_revoca_[r] == lavoro && lavoro->tenuti[r] == 0) in_revoca_[r].reset();
        servi(r, esiti);
        cedi(r, esiti);
    }
    esiti.esegui();
}

// The waiting, one account's first request at a time: those within their account's fair share first, then those of
// the accounts holding least (memory and disk together), in the accounts' turn where they hold alike. The first that
// does not fit keeps what is free for itself, so that small requests of accounts holding more cannot pass it for
// ever; those past their share never hold up one within it.
void Bilanci::servi(unsigned r, Esiti& esiti) {
    auto& coda = code_[r];
    struct Candidato {
        bool fuori_quota;
        std::size_t tenuti;
        std::size_t turno;
        std::list<std::string>::iterator conto;
    };
    std::vector<Candidato> ordine;
    for (bool dato = true; dato && !coda.turni.empty();) {
        dato = false;
        ordine.clear();
        std::size_t turno = 0;
        for (auto i = coda.turni.begin(); i != coda.turni.end(); ++i) {
            const auto& prima = coda.per_conto.at(*i).front();
            ordine.push_back({!entro_quota(r, *i, prima.byte), tenuti(*i, 0) + tenuti(*i, 1), turno++, i});
        }
        std::sort(ordine.begin(), ordine.end(), [](const Candidato& a, const Candidato& b) {
            return std::tie(a.fuori_quota, a.tenuti, a.turno) < std::tie(b.fuori_quota, b.tenuti, b.turno);
        });
        auto& scelto = ordine.front();
        auto& attese = coda.per_conto.at(*scelto.conto);
        auto& prima = attese.front();
        if (!entra(r, *scelto.conto, prima.byte)) return;
        prima.attesa->concesso = concedi(r, prima.lavoro, prima.byte);
        prima.attesa->finita = true;
        esiti.sveglie.push_back(std::move(prima.attesa));
        attese.pop_front();
        dato = true;
        auto conto = std::move(*scelto.conto);
        coda.turni.erase(scelto.conto);
        if (attese.empty()) coda.per_conto.erase(conto);
        else coda.turni.push_back(std::move(conto));  // behind the accounts whose turn has not come
    }
}

// The account holding the most (memory and disk together) among those past their share of `r` gives way while a
// request of an account holding less waits: its piece of work holding the most of `r` ends. One at a time.
void Bilanci::cedi(unsigned r, Esiti& esiti) {
    if (in_revoca_[r]) return;
    auto& coda = code_[r];
    if (coda.turni.empty()) return;
    auto tutto = [this](const std::string& conto) { return tenuti(conto, 0) + tenuti(conto, 1); };
    const std::list<std::shared_ptr<Lavoro>>* piu = nullptr;
    const std::string* piu_conto = nullptr;
    std::size_t piu_tenuti = 0;
    for (const auto& [conto, lavori] : revocabili_) {
        if (tenuti(conto, r) <= quota_equa(r, conto) || tutto(conto) <= piu_tenuti) continue;
        if (std::any_of(lavori.begin(), lavori.end(), [r](const auto& l) { return l->tenuti[r] > 0; })) {
            piu = &lavori;
            piu_conto = &conto;
            piu_tenuti = tutto(conto);
        }
    }
    if (!piu) return;
    bool serve = std::any_of(coda.turni.begin(), coda.turni.end(), [&](const std::string& conto) {
        return conto != *piu_conto && tutto(conto) < piu_tenuti;
    });
    if (!serve) return;
    auto scelto = std::max_element(piu->begin(), piu->end(),
                                   [r](const auto& a, const auto& b) { return a->tenuti[r] < b->tenuti[r]; });
    in_revoca_[r] = *scelto;
    revoca(*in_revoca_[r], esiti);
}

void Bilanci::revoca(Lavoro& lavoro, Esiti& esiti) {
    lavoro.revocato = true;
    auto& lavori = revocabili_[lavoro.conto];
    lavori.erase(lavoro.posto);
    if (lavori.empty()) revocabili_.erase(lavoro.conto);
    lavoro.in_elenco = false;
    // Whatever it waits for is refused at once: it gives its room back now, not at its deadline.
    for (unsigned r = 0; r < 2; ++r) {
        auto c = code_[r].per_conto.find(lavoro.conto);
        if (c == code_[r].per_conto.end()) continue;
        std::erase_if(c->second, [&](InCoda& voce) {
            if (voce.lavoro.get() != &lavoro) return false;
            voce.attesa->finita = true;
            esiti.sveglie.push_back(voce.attesa);
            return true;
        });
        if (c->second.empty()) {
            code_[r].per_conto.erase(c);
            code_[r].turni.remove(lavoro.conto);
        }
    }
    esiti.chiusure.push_back(lavoro.chiudi);
}

void Bilanci::togli(unsigned r, const std::string& conto, const std::shared_ptr<Attesa>& attesa) {
    auto& coda = code_[r];
    auto c = coda.per_conto.find(conto);
    if (c == coda.per_conto.end()) return;
    std::erase_if(c->second, [&](const InCoda& voce) { return voce.attesa == attesa; });
    if (c->second.empty()) {
        coda.per_conto.erase(c);
        coda.turni.remove(conto);
    }
}

Impegno::Impegno(Bilanci& bilanci, std::string conto, std::function<void()> chiudi)
    : bilanci_(bilanci), lavoro_(std::make_shared<Bilanci::Lavoro>()) {
    lavoro_->conto = std::move(conto);
    if (!chiudi) return;
    lavoro_->chiudi = std::move(chiudi);
    std::lock_guard blocco(bilanci_.mutex_);
    auto& lavori = bilanci_.revocabili_[lavoro_->conto];
    lavoro_->posto = lavori.insert(lavori.end(), lavoro_);
    lavoro_->in_elenco = true;
}

Impegno::~Impegno() {
    Bilanci::Esiti esiti;
    {
        std::lock_guard blocco(bilanci_.mutex_);
        if (lavoro_->in_elenco) {
            auto& lavori = bilanci_.revocabili_[lavoro_->conto];
            lavori.erase(lavoro_->posto);
            if (lavori.empty()) bilanci_.revocabili_.erase(lavoro_->conto);
            lavoro_->in_elenco = false;
        }
        for (unsigned r = 0; r < 2; ++r) {
            if (bilanci_.in_revoca_[r] != lavoro_) continue;
            // Ended and gone: what it still holds is held by permits outliving it, which give it back as they go.
            if (lavoro_->tenuti[r] == 0) bilanci_.in_revoca_[r].reset();
            bilanci_.servi(r, esiti);
            bilanci_.cedi(r, esiti);
        }
    }
    esiti.esegui();
}

Permesso Impegno::prendi(Risorsa risorsa, std::size_t byte) {
    auto r = Bilanci::indice(risorsa);
    std::lock_guard blocco(bilanci_.mutex_);
    byte = bilanci_.misura(byte, r);
    if (byte == 0) return bilanci_.concedi(r, lavoro_, 0);
    // While some wait, room goes in turn (see accoda).
    if (lavoro_->revocato || !bilanci_.code_[r].turni.empty() || !bilanci_.entra(r, lavoro_->conto, byte)) return nullptr;
    return bilanci_.concedi(r, lavoro_, byte);
}

std::shared_ptr<Attesa> Impegno::accoda(Risorsa risorsa, std::size_t byte, std::function<void()> sveglia) {
    auto r = Bilanci::indice(risorsa);
    auto attesa = std::make_shared<Attesa>(std::move(sveglia));
    Bilanci::Esiti esiti;
    {
        std::lock_guard blocco(bilanci_.mutex_);
        byte = bilanci_.misura(byte, r);
        auto& coda = bilanci_.code_[r];
        const auto& conto = lavoro_->conto;
        if (lavoro_->revocato) {
            attesa->finita = true;
            return attesa;
        }
        if (byte == 0 || (coda.turni.empty() && bilanci_.entra(r, conto, byte))) {
            attesa->concesso = bilanci_.concedi(r, lavoro_, byte);
            attesa->finita = true;
            return attesa;
        }
        auto& attese = coda.per_conto[conto];
        if (attese.empty()) coda.turni.push_back(conto);
        attese.push_back({attesa, lavoro_, byte});
        // Its turn may be now, or it may make an account give way.
        bilanci_.servi(r, esiti);
        bilanci_.cedi(r, esiti);
    }
    esiti.esegui();
    return attesa;
}

Permesso Impegno::lascia(Risorsa risorsa, const std::shared_ptr<Attesa>& attesa) {
    auto r = Bilanci::indice(risorsa);
    Bilanci::Esiti esiti;
    {
        std::lock_guard blocco(bilanci_.mutex_);
        if (attesa->finita) return std::move(attesa->concesso);
        attesa->finita = true;
        bilanci_.togli(r, lavoro_->conto, attesa);
        // It may have kept free room for itself.
        bilanci_.servi(r, esiti);
    }
    esiti.esegui();
    return nullptr;
}

bool Impegno::fisso() {
    std::lock_guard blocco(bilanci_.mutex_);
    if (!lavoro_->in_elenco) return !lavoro_->revocato;
    auto& lavori = bilanci_.revocabili_[lavoro_->conto];
    lavori.erase(lavoro_->posto);
    if (lavori.empty()) bilanci_.revocabili_.erase(lavoro_->conto);
    lavoro_->in_elenco = false;
    return true;
}

bool Impegno::revocato() const { return lavoro_->revocato; }

}  // namespace tessivar::servizio
