#include "motori/terminale/analizzatore.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessivar::terminale {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr char32_t sostituto = 0xFFFD;
constexpr std::string_view fine_aggiornamento = "\x1b[?2026l";

bool controllo_c0(std::uint8_t b) { return b < 0x20; }

// The end of the run of printable ASCII (0x20 to 0x7E) that starts at k. Eight bytes are checked at a time: a byte
// below 0x20 borrows into its top bit when 0x20 is taken away, one at 0x7F or above has or gains it when 1 is
// added. A borrow or carry that spills into the next byte comes only from a byte that is itself out of range.
std::size_t fine_ascii(const std::uint8_t* p, std::size_t k, std::size_t n) {
    constexpr std::uint64_t uni = 0x0101010101010101ull, alti = 0x8080808080808080ull;
    // Loaded little-endian, the lowest flagged byte is the first one out of range (a spill only climbs towards
    // later bytes), so its place comes from the mask at once: no byte loop of a length the branch predictor
    // cannot guess.
    while (k + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, p + k, 8);
        if (std::uint64_t fuori = ((x - 0x20 * uni) | (x + uni) | x) & alti) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<std::size_t>(std::countr_zero(fuori) >> 3);
            break;
        }
        k += 8;
    }
    while (k < n && p[k] >= 0x20 && p[k] < 0x7F) ++k;
    return k;
}

}  // namespace

void Parametri::cifra(std::uint8_t c) {
    if (!aperto_) {
        if (n_ >= massimo) return;
        valori_[n_] = 0;
        sotto_[n_] = prossimo_sotto_;
        ++n_;
        aperto_ = true;
        prossimo_sotto_ = false;
    }
    auto& v = valori_[n_ - 1];
    std::uint32_t nuovo = v * 10u + (c - '0');
    v = static_cast<std::uint16_t>(std::min<std::uint32_t>(nuovo, 0xFFFF));
}

void Parametri::separa(bool due_punti) {
    if (!aperto_ && n_ < massimo) {  // an empty parameter counts as 0
        valori_[n_] = 0;
        sotto_[n_] = prossimo_sotto_;
        ++n_;
    }
    aperto_ = false;
    prossimo_sotto_ = due_punti;
}

void Parametri::chiudi() {
    // A trailing separator leaves one more empty parameter ("1;" is two parameters), as xterm reads it.
    if (n_ > 0 && !aperto_) {
        if (n_ < massimo) {
            valori_[n_] = 0;
            sotto_[n_] = prossimo_sotto_;
            ++n_;
        }
    }
    aperto_ = false;
    prossimo_sotto_ = false;
}

Analizzatore::Analizzatore(Ricevitore& ricevitore) : ricevitore_(ricevitore) {
    trattenuti_.reserve(buffer_aggiornamento);
}

void Analizzatore::alimenta(std::span<const std::uint8_t> dati) {
    while (!dati.empty()) dati = trattenuto_ ? trattieni(dati) : analizza(dati);
}

// Parses until the input ends or a synchronized update begins; answers what is left for the hold buffer.
std::span<const std::uint8_t> Analizzatore::analizza(std::span<const std::uint8_t> dati) {
    const std::uint8_t* p = dati.data();
    std::size_t n = dati.size();
    std::size_t i = 0;
    while (i < n) {
        if (stato_ == Stato::ground && mancanti_ == 0) {
            std::size_t k = terra(p + i, n - i);
            i += k;
            if (i >= n) break;
        }
        std::size_t usati = p[i] == ESC && stato_ == Stato::ground && mancanti_ == 0 ? csi_intero(p + i, n - i) : 0;
        if (usati > 0)
            i += usati;
        else
            passo(p[i++]);
        if (entra_trattenuto_) {
            entra_trattenuto_ = false;
            trattenuto_ = true;
            return dati.subspan(i);
        }
    }
    return {};
}

// A whole CSI sequence without controls inside it, taken in one go from the ground state (the path that
// SGR-heavy output takes). Anything unusual answers 0 and is left to the state machine, byte by byte.
std::size_t Analizzatore::csi_intero(const std::uint8_t* p, std::size_t n) {
    if (n < 3 || p[1] != '[') return 0;
    if (std::size_t k = csi_semplice(p, n)) return k;
    parametri_.azzera();
    n_intermedi_ = 0;
    intermedi_troppi_ = false;
    std::size_t k = 2;
    if (p[k] >= 0x3C && p[k] <= 0x3F) intermedio(p[k++]);
    for (; k < n; ++k) {
        std::uint8_t b = p[k];
        if (b >= '0' && b <= '9')
            parametri_.cifra(b);
        else if (b == ';' || b == ':')
            parametri_.separa(b == ':');
        else
            break;
    }
    while (k < n && p[k] >= 0x20 && p[k] <= 0x2F) intermedio(p[k++]);
    if (k >= n || p[k] < 0x40 || p[k] > 0x7E) return 0;
    fine_csi(p[k]);
    return k + 1;
}

// The commonest shape of all, "ESC [ 1;34 m": digits and semicolons only, every parameter present, a final byte
// other than 'h' (which may start a synchronized update) right after. Answers 0 for anything else.
std::size_t Analizzatore::csi_semplice(const std::uint8_t* p, std::size_t n) {
    std::uint16_t valori[Parametri::massimo];
    // "ESC [ 0 m", the reset that closes every coloured word, spared the digit loop.
    if (p[2] == '0' && n > 3 && p[3] == 'm') {
        valori[0] = 0;
        ricevitore_.sgr(valori, 1);
        return 4;
    }
    std::size_t quanti = 0;
    std::size_t k = 2;
    while (k < n) {
        std::uint8_t b = p[k];
        if (b < '0' || b > '9') {
            if (b >= 0x40 && b <= 0x7E && b != 'h' && (quanti > 0 || k == 2)) {
                if (k > 2 && p[k - 1] == ';') return 0;
                if (b == 'm') {
                    ricevitore_.sgr(valori, quanti);
                    return k + 1;
                }
                parametri_.imposta(valori, quanti);
                n_intermedi_ = 0;
                intermedi_troppi_ = false;
                ricevitore_.csi(parametri_, std::string_view(), b);
                return k + 1;
            }
            return 0;
        }
        if (quanti == Parametri::massimo) return 0;
        std::uint32_t v = 0;
        while (k < n && p[k] >= '0' && p[k] <= '9') v = std::min<std::uint32_t>(v * 10u + (p[k++] - '0'), 0xFFFF);
        valori[quanti++] = static_cast<std::uint16_t>(v);
        if (k < n && p[k] == ';') {
            ++k;
            if (k < n && (p[k] < '0' || p[k] > '9')) return 0;  // an empty parameter: the general path
        }
    }
    return 0;
}

// Queues held bytes; ends the hold at the end-of-update sequence or when the buffer is full.
std::span<const std::uint8_t> Analizzatore::trattieni(std::span<const std::uint8_t> dati) {
    std::size_t vecchio = trattenuti_.size();
    std::size_t prendi = std::min(dati.size(), buffer_aggiornamento - vecchio);
    std::size_t da = vecchio >= fine_aggiornamento.size() - 1 ? vecchio - (fine_aggiornamento.size() - 1) : 0;
    trattenuti_.insert(trattenuti_.end(), dati.begin(), dati.begin() + static_cast<std::ptrdiff_t>(prendi));
    auto inizio = trattenuti_.begin() + static_cast<std::ptrdiff_t>(da);
    auto it = std::search(inizio, trattenuti_.end(), fine_aggiornamento.begin(), fine_aggiornamento.end());
    if (it != trattenuti_.end()) {
        std::size_t fine = static_cast<std::size_t>(it - trattenuti_.begin()) + fine_aggiornamento.size();
        std::size_t in_piu = trattenuti_.size() - fine;
        trattenuti_.resize(fine);
        svuota_trattenuto();
        return dati.subspan(prendi - in_piu);
    }
    if (trattenuti_.size() >= buffer_aggiornamento) svuota_trattenuto();
    return dati.subspan(prendi);
}

// Parses the held output. A new update that begins inside it is not held again: the output is shown at once.
void Analizzatore::svuota_trattenuto() {
    trattenuto_ = false;
    soppressione_ = true;
    analizza(std::span<const std::uint8_t>(trattenuti_.data(), trattenuti_.size()));
    soppressione_ = false;
    trattenuti_.clear();
}

// The ground state's fast path: a run of printable ASCII goes to the receiver in one call, complete, well-formed
// multi-byte characters are decoded here, and so are C0 controls and plain CSI sequences; anything else takes the
// state machine.
std::size_t Analizzatore::terra(const std::uint8_t* p, std::size_t n) {
    std::size_t k = 0;
    char32_t caratteri[256];
    std::size_t decodificati = 0;
    auto consegna = [&] {
        if (decodificati > 0) ricevitore_.stampa_caratteri(caratteri, decodificati);
        decodificati = 0;
    };
    while (k < n) {
        std::size_t inizio = k;
        if (p[k] >= 0x20 && p[k] < 0x7F) k = fine_ascii(p, k + 1, n);
        if (k > inizio) {
            consegna();
            ricevitore_.stampa_ascii(p + inizio, k - inizio);
        }
        if (k >= n) break;
        std::uint8_t b = p[k];
        // Line ends and the plain CSI sequences between coloured words stay in this loop; nothing they do can
        // leave the ground state.
        if (b < 0x20) {
            consegna();
            if (b != ESC) {
                ricevitore_.esegui(b);
                ++k;
                continue;
            }
            std::size_t usati = n - k >= 3 && p[k + 1] == '[' ? csi_semplice(p + k, n - k) : 0;
            if (usati == 0) break;
            k += usati;
            continue;
        }
        if (b < 0xC2 || b > 0xF4) break;
        // Three-byte characters whose lead byte puts no extra bound on the next (CJK, most symbols).
        if (b >= 0xE1 && b <= 0xEF && b != 0xED && k + 3 <= n && (p[k + 1] & 0xC0) == 0x80 &&
            (p[k + 2] & 0xC0) == 0x80) {
            caratteri[decodificati++] = char32_t(b & 0x0F) << 12 | char32_t(p[k + 1] & 0x3F) << 6 | (p[k + 2] & 0x3F);
            if (decodificati == std::size(caratteri)) consegna();
            k += 3;
            continue;
        }
        std::size_t lunghezza = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (k + lunghezza > n) break;
        std::uint8_t minimo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        std::uint8_t massimo = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        if (p[k + 1] < minimo || p[k + 1] > massimo) break;
        char32_t c = b & (lunghezza == 2 ? 0x1F : lunghezza == 3 ? 0x0F : 0x07);
        bool valido = true;
        for (std::size_t j = 1; j < lunghezza; ++j) {
            if (j > 1 && (p[k + j] < 0x80 || p[k + j] > 0xBF)) valido = false;
            c = (c << 6) | (p[k + j] & 0x3F);
        }
        if (!valido) break;
        caratteri[decodificati++] = c;
        if (decodificati == std::size(caratteri)) consegna();
        k += lunghezza;
    }
    consegna();
    return k;
}

void Analizzatore::byte_utf8(std::uint8_t b) {
    if (mancanti_ > 0) {
        if (b < minimo_ || b > massimo_) {
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
            passo(b);  // the byte that broke the sequence starts afresh
            return;
        }
        codice_ = (codice_ << 6) | (b & 0x3F);
        minimo_ = 0x80;
        massimo_ = 0xBF;
        if (--mancanti_ == 0) ricevitore_.stampa(codice_);
        return;
    }
    minimo_ = 0x80;
    massimo_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        codice_ = b & 0x1F;
        mancanti_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        codice_ = b & 0x0F;
        mancanti_ = 2;
        if (b == 0xE0) minimo_ = 0xA0;
        if (b == 0xED) massimo_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        codice_ = b & 0x07;
        mancanti_ = 3;
        if (b == 0xF0) minimo_ = 0x90;
        if (b == 0xF4) massimo_ = 0x8F;
    } else {
        ricevitore_.stampa(sostituto);
    }
}

void Analizzatore::entra(Stato s) {
    stato_ = s;
    switch (s) {
    case Stato::escape:
    case Stato::csi_entry:
    case Stato::dcs_entry:
        parametri_.azzera();
        n_intermedi_ = 0;
        intermedi_troppi_ = false;
        break;
    case Stato::osc_string:
        osc_.clear();
        osc_troppo_ = false;
        break;
    default:
        break;
    }
}

void Analizzatore::intermedio(std::uint8_t b) {
    if (n_intermedi_ < intermedi_.size())
        intermedi_[n_intermedi_++] = static_cast<char>(b);
    else
        intermedi_troppi_ = true;
}

void Analizzatore::passo(std::uint8_t b) {
    // "Anywhere" transitions of the diagram.
    if (b == CAN || b == SUB) {
        if (mancanti_ > 0) {
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
        }
        ricevitore_.esegui(b);
        entra(Stato::ground);
        return;
    }
    if (b == ESC) {
        if (mancanti_ > 0) {
            mancanti_ = 0;
            ricevitore_.stampa(sostituto);
        }
        if (stato_ == Stato::osc_string) fine_osc(false);
        entra(Stato::escape);
        return;
    }
    switch (stato_) {
    case Stato::ground:
        if (mancanti_ > 0 || b >= 0x80)
            byte_utf8(b);
        else if (controllo_c0(b))
            ricevitore_.esegui(b);
        else if (b < 0x7F)
            ricevitore_.stampa_ascii(&b, 1);
        break;
    case Stato::escape:
    case Stato::escape_intermediate:
        passo_escape(b);
        break;
    case Stato::csi_entry:
    case Stato::csi_param:
    case Stato::csi_intermediate:
    case Stato::csi_ignore:
        passo_csi(b);
        break;
    case Stato::dcs_entry:
    case Stato::dcs_param:
    case Stato::dcs_intermediate:
    case Stato::dcs_passthrough:
    case Stato::dcs_ignore:
        passo_dcs(b);
        break;
    case Stato::osc_string:
    case Stato::sos_pm_apc_string:
        passo_stringa(b);
        break;
    }
}

void Analizzatore::passo_escape(std::uint8_t b) {
    if (controllo_c0(b)) {
        ricevitore_.esegui(b);
        return;
    }
    if (b >= 0x7F) return;
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::escape_intermediate;
        return;
    }
    if (stato_ == Stato::escape) {
        switch (b) {
        case '[': entra(Stato::csi_entry); return;
        case ']': entra(Stato::osc_string); return;
        case 'P': entra(Stato::dcs_entry); return;
        case 'X':
        case '^':
        case '_': entra(Stato::sos_pm_apc_string); return;
        default: break;
        }
    }
    if (!intermedi_troppi_) ricevitore_.esc(std::string_view(intermedi_.data(), n_intermedi_), b);
    entra(Stato::ground);
}

void Analizzatore::passo_csi(std::uint8_t b) {
    if (controllo_c0(b)) {
        ricevitore_.esegui(b);
        return;
    }
    if (b >= 0x7F) return;
    if (b >= 0x40) {
        if (stato_ != Stato::csi_ignore) fine_csi(b);
        entra(Stato::ground);
        return;
    }
    if (stato_ == Stato::csi_ignore) return;
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::csi_intermediate;
        return;
    }
    if (stato_ == Stato::csi_intermediate) {
        stato_ = Stato::csi_ignore;
        return;
    }
    if (b <= '9') {
        parametri_.cifra(b);
    } else if (b == ';' || b == ':') {
        parametri_.separa(b == ':');
    } else if (stato_ == Stato::csi_entry) {
        intermedio(b);  // private marker: '<', '=', '>', '?'
    } else {
        stato_ = Stato::csi_ignore;
        return;
    }
    stato_ = Stato::csi_param;
}

void Analizzatore::fine_csi(std::uint8_t finale) {
    if (intermedi_troppi_) return;
    parametri_.chiudi();
    std::string_view intermedi(intermedi_.data(), n_intermedi_);
    ricevitore_.csi(parametri_, intermedi, finale);
    if (finale == 'h' && intermedi == "?" && !soppressione_) {
        for (std::size_t i = 0; i < parametri_.size(); ++i)
            if (parametri_[i] == 2026) entra_trattenuto_ = true;
    }
}

void Analizzatore::passo_dcs(std::uint8_t b) {
    if (stato_ == Stato::dcs_passthrough || stato_ == Stato::dcs_ignore) return;  // consumed until ST
    if (controllo_c0(b) || b >= 0x7F) return;
    if (b >= 0x40) {
        stato_ = Stato::dcs_passthrough;
        return;
    }
    if (b < 0x30) {
        intermedio(b);
        stato_ = Stato::dcs_intermediate;
    } else if (stato_ == Stato::dcs_intermediate || b == ':' || (b >= 0x3C && stato_ == Stato::dcs_param)) {
        stato_ = Stato::dcs_ignore;
    } else {
        stato_ = Stato::dcs_param;
    }
}

void Analizzatore::passo_stringa(std::uint8_t b) {
    if (stato_ == Stato::sos_pm_apc_string) return;
    if (b == BEL) {
        fine_osc(true);
        entra(Stato::ground);
        return;
    }
    if (controllo_c0(b)) return;
    if (osc_.size() >= massimo_osc) {
        osc_troppo_ = true;
        return;
    }
    osc_.push_back(static_cast<char>(b));
}

void Analizzatore::fine_osc(bool bel) {
    if (!osc_troppo_) ricevitore_.osc(std::string_view(osc_.data(), osc_.size()), bel);
    osc_.clear();
    if (osc_.capacity() > 4096) osc_.shrink_to_fit();  // a clipboard store does not keep its megabyte around
}

}  // namespace tessivar::terminale
