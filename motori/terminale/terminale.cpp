#include "motori/terminale/terminale.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tessivar::terminale {

namespace {

constexpr std::size_t massimo_titolo = 256;  // characters

template <class... F>
struct Visitatore : F... {
    using F::operator()...;
};
template <class... F>
Visitatore(F...) -> Visitatore<F...>;

void aggiungi_utf8(std::string& s, char32_t c) {
    utf8proc_uint8_t b[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), b);
    if (n <= 0) n = utf8proc_encode_char(0xFFFD, b);
    s.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
}

bool uguali(const RigaSchermo& a, const RigaSchermo& b) {
    return a.celle.size() == b.celle.size() &&
           std::memcmp(a.celle.data(), b.celle.data(), a.celle.size() * sizeof(a.celle[0])) == 0 && a.extra == b.extra;
}

}  // namespace

void Ascoltatore::ricevi_evento(Notizia n) {
    std::lock_guard lock(mutex_);
    std::visit(Visitatore{
                   [&](notizia::Titolo& t) {
                       if (t.testo)
                           eventi_ui_.push_back({EventoTerminale::Titolo{pulisci_titolo(*t.testo)}});
                       else
                           eventi_ui_.push_back({EventoTerminale::Titolo{std::nullopt}});
                   },
                   [&](notizia::Appunti& a) {
                       if (a.testo.size() <= massimo_appunti)
                           eventi_ui_.push_back({EventoTerminale::Appunti{std::move(a.testo)}});
                   },
                   [&](notizia::Campanello&) { eventi_ui_.push_back({EventoTerminale::Campanello{}}); },
                   [&](notizia::Scrivi& s) { risposte_.push_back({RispostaTerminale::Testo{std::move(s.testo)}}); },
                   [&](notizia::ChiediColore& c) {
                       risposte_.emplace_back().valore.emplace<RispostaTerminale::Colore>(
                           RispostaTerminale::Colore{c.indice, std::move(c.formato)});
                   },
                   [&](notizia::ChiediDimensioni& d) {
                       risposte_.emplace_back().valore.emplace<RispostaTerminale::Dimensioni>(
                           RispostaTerminale::Dimensioni{std::move(d.formato)});
                   },
               },
               n);
}

std::vector<RispostaTerminale> Ascoltatore::prendi_risposte() {
    std::lock_guard lock(mutex_);
    return std::exchange(risposte_, {});
}

std::vector<EventoTerminale> Ascoltatore::prendi_eventi() {
    std::lock_guard lock(mutex_);
    return std::exchange(eventi_ui_, {});
}

Terminale::Terminale(std::uint16_t c, std::uint16_t r, std::size_t storia, Rgb testo, Rgb sfondo)
    : ascoltatore_(std::make_shared<Ascoltatore>()),
      colonne_(std::max<std::uint16_t>(c, 2)),
      righe_(std::max<std::uint16_t>(r, 1)),
      colore_testo_(testo),
      colore_sfondo_(sfondo) {
    emulatore_ = std::make_unique<Emulatore>(colonne_, righe_, std::min(storia, massima_storia), *ascoltatore_);
    analizzatore_ = std::make_unique<Analizzatore>(*emulatore_);
}

Terminale nuovo_terminale(std::uint16_t colonne, std::uint16_t righe, std::size_t storia, Rgb testo, Rgb sfondo) {
    return Terminale(colonne, righe, storia, testo, sfondo);
}

bool Terminale::ridimensiona(std::uint16_t colonne, std::uint16_t righe, std::uint32_t cella) {
    colonne = std::max<std::uint16_t>(colonne, 2);
    righe = std::max<std::uint16_t>(righe, 1);
    cella_ = cella;
    if (colonne == colonne_ && righe == righe_) return true;
    // The emulator changes its screens in place: the memory the new screens take is asked for first, so that a
    // shortage leaves the model as it was.
    try {
        std::vector<Cella> prova;
        prova.reserve(2 * std::size_t(colonne) * righe);
    } catch (const std::bad_alloc&) {
        return false;
    }
    emulatore_->ridimensiona(colonne, righe);
    colonne_ = colonne;
    righe_ = righe;
    // After a size change every line is sent again, as it reads then.
    inviate_.clear();
    return true;
}

void Terminale::alimenta(std::span<const std::uint8_t> dati) {
    if (!dati.empty()) analizzatore_->alimenta(dati);
    for (auto& r : ascoltatore_->prendi_risposte()) {
        std::visit(Visitatore{
                       [&](RispostaTerminale::Testo& t) { risposte_ += t.testo; },
                       [&](RispostaTerminale::Colore& c) {
                           auto impostato = emulatore_->colore_tavolozza(c.indice);
                           Rgb colore = impostato ? *impostato : c.indice == 257 ? colore_sfondo_ : colore_testo_;
                           risposte_ += c.formato(colore);
                       },
                       [&](RispostaTerminale::Dimensioni& d) {
                           risposte_ += d.formato(DimensioniTesto{righe_, colonne_,
                                                                 static_cast<std::uint16_t>(cella_ & 0xFFFF),
                                                                 static_cast<std::uint16_t>(cella_ >> 16)});
                       },
                   },
                   r.valore);
    }
}

RigaSchermo Terminale::riga_schermo(std::uint16_t riga) const {
    RigaSchermo s;
    riempi_riga(riga, s);
    return s;
}

void Terminale::riempi_riga(std::uint16_t riga, RigaSchermo& s) const {
    s.riga = riga;
    s.extra.clear();
    // A line taken again keeps its storage: only its size is set, and every cell is written below.
    s.celle.resize(colonne_);
    RigaLetta appoggio;
    const VistaRiga r = emulatore_->riga_vista(riga, appoggio);
    const std::size_t n = std::min<std::size_t>(r.celle.size(), colonne_);
    // The wide and spacer marks sit 20 bits above the attribute bits they become.
    static_assert(Cella::largo >> 20 == attributo::largo && Cella::spaziatore >> 20 == attributo::spaziatore);
    // Neighbouring cells mostly share a style: it is looked up again only when it changes, into the two halves of
    // an output cell that only the character and the wide marks then complete (two 64-bit stores a cell, where four
    // words packed one by one take twice the instructions).
    static_assert(std::endian::native == std::endian::little && sizeof(s.celle[0]) == 16);
    const auto meta_stile = [this](std::uint32_t id) {
        const Stile& st = emulatore_->stile(id);
        return std::pair{std::uint64_t(st.testo) << 32, st.sfondo | (std::uint64_t(st.attributi) << 32)};
    };
    std::uint32_t id = 0;
    auto [testo, sfondo] = meta_stile(0);
    auto* uscita = reinterpret_cast<unsigned char*>(s.celle.data());
    for (std::size_t c = 0; c < n; ++c, uscita += 16) {
        const Cella cella = r.celle[c];
        if (cella.stile != id) {
            id = cella.stile;
            std::tie(testo, sfondo) = meta_stile(id);
        }
        const std::uint64_t segni = std::uint64_t((cella.c >> 20) & (attributo::largo | attributo::spaziatore)) << 32;
        const std::uint64_t meta[2] = {(cella.c & Cella::carattere) | testo, sfondo | segni};
        std::memcpy(uscita, meta, sizeof meta);
    }
    // The cells past the line's end (a line of the history narrower than the screen) are default blanks.
    std::fill(s.celle.begin() + static_cast<std::ptrdiff_t>(n), s.celle.end(),
              std::array<std::uint32_t, 4>{' ', colore::testo, colore::sfondo, 0});
    if (r.a_capo) s.celle[colonne_ - 1][3] |= attributo::a_capo;
    if (r.extra) {
        for (const auto& e : *r.extra)
            if (e.colonna < colonne_) s.extra.push_back(ExtraRiga{testo_extra(e.testo), e.colonna});
    }
}

std::vector<RigaSchermo> Terminale::tutte_le_righe() const {
    std::vector<RigaSchermo> v;
    v.reserve(righe_);
    for (std::uint16_t y = 0; y < righe_; ++y) v.push_back(riga_schermo(y));
    return v;
}

std::vector<RigaSchermo> Terminale::righe_cambiate() {
    std::vector<RigaSchermo> v;
    for (const RigaSchermo* r : righe_cambiate_vista()) v.push_back(*r);
    return v;
}

const std::vector<const RigaSchermo*>& Terminale::righe_cambiate_vista() {
    const Danni d = emulatore_->danni();
    const std::uint32_t spostamento = emulatore_->spostamento();
    std::vector<std::uint16_t> linee;
    if (d.tutto) {
        linee.resize(righe_);
        for (std::uint16_t y = 0; y < righe_; ++y) linee[y] = y;
    } else {
        for (auto y : d.righe)
            if (y + spostamento < righe_) linee.push_back(static_cast<std::uint16_t>(y + spostamento));
    }
    emulatore_->azzera_danni();
    std::sort(linee.begin(), linee.end());
    linee.erase(std::unique(linee.begin(), linee.end()), linee.end());
    // When the core says everything is damaged, every line is reported. Otherwise a damaged line that reads as it
    // was last sent (written over with the cells it held, or moved back where it was) has not changed, and stays
    // out; the cursor's lines are reported however they read. A line reported is read into the spare line, which
    // then trades places with the copy last sent, so that the copy stays current: nothing is copied.
    const std::uint64_t lasciata = d.cursore[0] + std::uint64_t(spostamento);
    const std::uint64_t attuale = d.cursore[1] + std::uint64_t(spostamento);
    inviate_.resize(righe_);
    cambiate_.clear();
    for (auto y : linee) {
        riempi_riga(y, riserva_);
        RigaSchermo& inviata = inviate_[y];
        if (d.tutto || !uguali(riserva_, inviata))
            std::swap(riserva_, inviata);
        else if (y != lasciata && y != attuale)
            continue;
        cambiate_.push_back(&inviata);
    }
    return cambiate_;
}

std::string pulisci_titolo(std::string_view testo) {
    std::string s;
    std::size_t caratteri = 0;
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(testo.data());
    utf8proc_ssize_t resto = static_cast<utf8proc_ssize_t>(testo.size());
    while (resto > 0 && caratteri < massimo_titolo) {
        utf8proc_int32_t c = 0;
        auto n = utf8proc_iterate(p, resto, &c);
        if (n <= 0) {  // an invalid byte stands for one replacement character
            n = 1;
            c = 0xFFFD;
        }
        p += n;
        resto -= n;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        aggiungi_utf8(s, static_cast<char32_t>(c));
        ++caratteri;
    }
    return s;
}

std::string testo_extra(std::u32string_view caratteri) {
    std::string s;
    s.reserve(caratteri.size() * 3);
    for (char32_t c : caratteri) aggiungi_utf8(s, c);
    return s;
}

}  // namespace tessivar::terminale
