#pragma once
// The escape-sequence parser: a VT500-series state machine on the DEC state diagram (states named as there),
// with UTF-8 decoding in the ground state. It knows bytes and sequences only; what they mean is the business of
// the `Ricevitore` it drives. It also holds the synchronized-update buffer: while the remote side holds its output
// back (mode 2026) the bytes wait here, unparsed, until the update ends or the buffer would overflow.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessivar::terminale {

// The numeric parameters of one CSI or DCS sequence. Sub-parameters (colon-separated, as in "38:2::1:2:3") are
// kept in order with a mark saying that they continue the parameter before them.
class Parametri {
public:
    static constexpr std::size_t massimo = 32;  // more parameters than any sequence uses; the rest are dropped

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // The value at i, or `predefinito` when absent or 0 (the usual "0 means default" rule of the controls).
    std::uint16_t operator()(std::size_t i, std::uint16_t predefinito) const {
        return i < n_ && valori_[i] != 0 ? valori_[i] : predefinito;
    }
    std::uint16_t operator[](std::size_t i) const { return i < n_ ? valori_[i] : 0; }
    // True when parameter i was introduced by a colon (a sub-parameter of the one before).
    bool sotto(std::size_t i) const { return i < n_ && sotto_[i]; }

    void azzera() {
        n_ = 0;
        aperto_ = false;
    }
    void cifra(std::uint8_t c);
    void separa(bool due_punti);
    void chiudi();
    // Plain parameters parsed in one go (no sub-parameters, none empty): the common case of SGR and cursor
    // motion, without the byte-at-a-time bookkeeping.
    void imposta(const std::uint16_t* valori, std::size_t n) {
        n_ = n;
        for (std::size_t i = 0; i < n; ++i) {
            valori_[i] = valori[i];
            sotto_[i] = false;
        }
        aperto_ = false;
        prossimo_sotto_ = false;
    }

private:
    std::array<std::uint16_t, massimo> valori_{};
    std::array<bool, massimo> sotto_{};
    std::size_t n_ = 0;
    bool aperto_ = false;
    bool prossimo_sotto_ = false;
};

// Follows held bytes just far enough to find where a synchronized update ends: the private mode reset
// (CSI ? ... l) that has 2026 anywhere in its list, read as the parser reads it and however the bytes are split.
class FineAggiornamento {
public:
    // How many bytes of `p` up to and including the end of the update, or 0 when it does not end in them.
    std::size_t cerca(const std::uint8_t* p, std::size_t n);
    void azzera() { *this = FineAggiornamento(); }

private:
    enum class Fase : std::uint8_t { fuori, escape, csi_entry, csi_param, csi_intermediate, csi_ignore };
    bool byte(std::uint8_t b);  // true on the final byte that ends the update
    void chiudi_numero();
    Fase fase_ = Fase::fuori;
    bool privato_ = false;     // the list began with '?'
    bool con_2026_ = false;    // 2026 among its first parameters
    bool aperto_ = false;      // a parameter is being read
    std::uint32_t numero_ = 0;
    std::size_t parametri_ = 0;
};

class Analizzatore;

// What the parser reports. Intermediates and private markers ('?', '>', '=', '<') arrive as a short byte string.
class Ricevitore {
public:
    virtual ~Ricevitore() = default;
    // A run of printable ASCII (0x20 to 0x7E): the hot path of ordinary output.
    virtual void stampa_ascii(const std::uint8_t* testo, std::size_t n) = 0;
    // The commonest case of `stampa_ascii`, which a receiver of known type may take inline in the fast path (see
    // `terra`) by hiding this with a function of its own: false leaves the run to `stampa_ascii`.
    bool stampa_ascii_subito(const std::uint8_t*, std::size_t) { return false; }
    virtual void stampa(char32_t c) = 0;
    // Several decoded characters at once (a run of non-ASCII text).
    virtual void stampa_caratteri(const char32_t* c, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) stampa(c[i]);
    }
    virtual void esegui(std::uint8_t controllo) = 0;
    // The same for the line ends of ordinary output: false leaves the control to `esegui`.
    bool esegui_subito(std::uint8_t) { return false; }
    virtual void esc(std::string_view intermedi, std::uint8_t finale) = 0;
    virtual void csi(const Parametri& p, std::string_view intermedi, std::uint8_t finale) = 0;
    // SGR with plain parameters only ("ESC [ 1;34 m": no sub-parameters, none empty), the commonest sequence of
    // coloured output; the same as `csi` with final 'm' and no intermediates.
    // The same for the commonest SGR lists, given by their parameter bytes (`dettagli::testo_sgr`), which a
    // receiver of known type may apply inline by hiding this. False leaves the sequence to `sgr` or `csi`, one of
    // which the parser calls for it next.
    bool sgr_subito(std::uint64_t) { return false; }
    virtual void sgr(const std::uint16_t* valori, std::size_t n) {
        Parametri p;
        p.imposta(valori, n);
        csi(p, std::string_view(), 'm');
    }
    // The ground state's fast path over a chunk of input (`Analizzatore::terra`). A receiver of known type
    // overrides it with `return a.terra(*this, p, n);`, so that the calls made for ordinary output are bound to it.
    virtual std::size_t terra(Analizzatore& a, const std::uint8_t* p, std::size_t n);
    // The whole OSC string, without the introducer; `bel` tells which terminator closed it.
    virtual void osc(std::string_view testo, bool bel) = 0;
    // Device control strings are recognised and consumed; nothing the program needs travels in them.
};

class Analizzatore {
public:
    // Synchronized update: output held back until the update ends, then flushed.
    static constexpr std::size_t buffer_aggiornamento = 2 * 1024 * 1024;
    // An OSC longer than this (a clipboard store of 1 MiB in base64 fits) is dropped whole.
    static constexpr std::size_t massimo_osc = 2 * 1024 * 1024;

    enum class Stato : std::uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_entry,
        csi_param,
        csi_intermediate,
        csi_ignore,
        dcs_entry,
        dcs_param,
        dcs_intermediate,
        dcs_passthrough,
        dcs_ignore,
        osc_string,
        sos_pm_apc_string,
    };

    explicit Analizzatore(Ricevitore& ricevitore);

    void alimenta(std::span<const std::uint8_t> dati);
    // The ground state's fast path: from the start of `p`, in the ground state with no character half-read, takes
    // runs of printable ASCII, complete UTF-8 characters, C0 controls and plain CSI sequences, and answers how
    // many bytes it took; the rest is left to the state machine. Defined in terra.hpp.
    template <class R>
    std::size_t terra(R& ricevitore, const std::uint8_t* p, std::size_t n);
    bool in_aggiornamento() const { return trattenuto_; }
    Stato stato() const { return stato_; }

private:
    std::span<const std::uint8_t> analizza(std::span<const std::uint8_t> dati);
    std::span<const std::uint8_t> trattieni(std::span<const std::uint8_t> dati);
    void svuota_trattenuto();
    std::size_t csi_intero(const std::uint8_t* p, std::size_t n);
    template <class R>
    std::size_t csi_semplice(R& ricevitore, const std::uint8_t* p, std::size_t n);
    template <class R>
    std::size_t multibyte(R& ricevitore, const std::uint8_t* p, std::size_t k, std::size_t n);
    void byte_utf8(std::uint8_t b);
    void passo(std::uint8_t b);
    void passo_escape(std::uint8_t b);
    void passo_csi(std::uint8_t b);
    void passo_dcs(std::uint8_t b);
    void passo_stringa(std::uint8_t b);
    void entra(Stato s);
    void fine_csi(std::uint8_t finale);
    void fine_osc(bool bel);
    void intermedio(std::uint8_t b);

    Ricevitore& ricevitore_;
    Stato stato_ = Stato::ground;
    Parametri parametri_;
    std::array<char, 4> intermedi_{};
    std::size_t n_intermedi_ = 0;
    bool intermedi_troppi_ = false;
    std::vector<char> osc_;
    bool osc_troppo_ = false;
    // UTF-8 decoding in the ground state.
    char32_t codice_ = 0;
    std::uint8_t mancanti_ = 0;
    std::uint8_t minimo_ = 0x80;  // lower bound of the next continuation byte (rejects overlongs and surrogates)
    std::uint8_t massimo_ = 0xBF;
    // Synchronized update.
    bool trattenuto_ = false;
    bool entra_trattenuto_ = false;
    bool soppressione_ = false;  // while the held output is parsed
    std::vector<std::uint8_t> trattenuti_;
    FineAggiornamento fine_trattenuto_;
};

}  // namespace tessivar::terminale
