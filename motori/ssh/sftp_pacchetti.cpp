/*
 * Turns the server's byte stream into typed replies and builds the bytes of requests. Incoming
 * pieces are buffered and cut into whole packets by LettorePacchetti, then leggi_versione or
 * leggi_risposta decodes each body with a Lettore, a cursor that moves forward only. A body that
 * cannot be decoded gives an empty optional and leaves the stream usable, while a bad packet
 * length stops the stream reader for good. In the other direction, Costruttore appends fields in
 * call order and fills in the packet length last.
 */
#include "motori/ssh/sftp_pacchetti.hpp"

#include <cstring>

namespace tessivar::ssh::sftp {

std::optional<std::uint8_t> Lettore::u8() {
    if (resto() < 1) return std::nullopt;
    return *p_++;
}

// Big-endian: 00 00 01 2C reads as 300. The bytes are widened before the shift because a byte of
// 0x80 or more, shifted by 24 as a signed int, would not fit. A failed read leaves the cursor
// where it was.
std::optional<std::uint32_t> Lettore::u32() {
    if (resto() < 4) return std::nullopt;
    const std::uint32_t v = std::uint32_t(p_[0]) << 24 | std::uint32_t(p_[1]) << 16 | std::uint32_t(p_[2]) << 8 | p_[3];
    p_ += 4;
    return v;
}

// High half first. If only the low half is missing, the cursor has already moved by 4, so a reader
// is given up after a failure rather than resumed.
std::optional<std::uint64_t> Lettore::u64() {
    const auto alto = u32();
    if (!alto) return std::nullopt;
    const auto basso = u32();
    if (!basso) return std::nullopt;
    return std::uint64_t(*alto) << 32 | *basso;
}

std::optional<std::vector<std::uint8_t>> Lettore::byte() {
    const auto n = u32();
    if (!n || *n > resto()) return std::nullopt;
    std::vector<std::uint8_t> v(p_, p_ + *n);
    p_ += *n;
    return v;
}

// The bytes are taken as they are, with no check of their encoding, so binary handles and names
// containing zero bytes survive. The length is compared with what is left before any memory is
// taken for it.
std::optional<std::string> Lettore::stringa() {
    const auto n = u32();
    if (!n || *n > resto()) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(p_), *n);
    p_ += *n;
    return s;
}

std::vector<std::uint8_t> Lettore::tutto() {
    std::vector<std::uint8_t> v(p_, fine_);
    p_ = fine_;
    return v;
}

// The flag word says which fields follow, in this fixed order and without lengths of their own.
// Fields that nobody keeps, such as the owner ids, must still be read, or the later ones would be
// taken from the wrong place.
std::optional<Attributi> Lettore::attributi() {
    const auto flag = u32();
    if (!flag) return std::nullopt;
    Attributi a;
    if (*flag & attr_dimensione) {
        // The test is on the optional, not on the number, so a size of 0 counts as present.
        if (!(a.dimensione = u64())) return std::nullopt;
    }
    if (*flag & attr_uidgid) {
        if (!u32() || !u32()) return std::nullopt;
    }
    if (*flag & attr_permessi) {
        if (!(a.permessi = u32())) return std::nullopt;
    }
    if (*flag & attr_tempi) {
        // The access time comes first and is dropped; the modification time is the second value.
        if (!u32() || !(a.modificato = u32())) return std::nullopt;
    }
    if (*flag & attr_estese) {
        const auto n = u32();
        if (!n) return std::nullopt;
        for (std::uint32_t i = 0; i < *n; ++i)
            if (!stringa() || !stringa()) return std::nullopt;  // a count larger than the packet ends here
    }
    return a;
}

void LettorePacchetti::aggiungi(const std::uint8_t* dati, std::size_t n) {
    if (errore_) return;
    // The unread tail (at most one partial packet) moves to the front before more bytes come.
    if (inizio_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(inizio_));
        inizio_ = 0;
    }
    buffer_.insert(buffer_.end(), dati, dati + n);
}

std::optional<Pacchetto> LettorePacchetti::prossimo() {
    if (errore_ || buffer_.size() - inizio_ < 4) return std::nullopt;
    Lettore l(buffer_.data() + inizio_, 4);
    const std::uint32_t lunghezza = *l.u32();
    // The length is judged before the body is awaited, so an oversized one fails at once instead
    // of growing the buffer. Zero must be refused because the type byte is read from the body.
    if (lunghezza == 0 || lunghezza > massimo_) {
        errore_ = "Received message too long " + std::to_string(lunghezza);
        if (lunghezza == 0) errore_ = "Received empty message";
        return std::nullopt;
    }
    // Nothing has been consumed yet: the next call reads the same length again, with more bytes
    // behind it.
    if (buffer_.size() - inizio_ - 4 < lunghezza) return std::nullopt;
    const auto* p = buffer_.data() + inizio_ + 4;
    Pacchetto pacchetto{p[0], {}};
    if (!scorta_.empty()) {
        pacchetto.corpo = std::move(scorta_.back());
        scorta_.pop_back();
    }
    pacchetto.corpo.assign(p + 1, p + lunghezza);
    // For 00 00 00 05 65 00 00 00 07 the length is 5, the type 101, the body the last four bytes,
    // and the start moves by 9.
    inizio_ += 4 + lunghezza;
    return pacchetto;
}

void LettorePacchetti::ricicla(std::vector<std::uint8_t> buffer) {
    // Only what a reply of ours may need: a larger buffer (a reply that came before a smaller limit) goes.
    if (scorta_.size() >= buffer_di_scorta || buffer.capacity() > massimo_) return;
    scorta_.push_back(std::move(buffer));
}

namespace {

std::optional<Risposta> leggi_corpo(std::uint8_t tipo, Lettore& l) {
    switch (tipo) {
        case STATUS: {
            RispostaStato s;
            const auto codice = l.u32();
            if (!codice) return std::nullopt;
            s.codice = *codice;
            // Old servers stop after the code; the message and its language tag are read when present.
            if (l.resto() > 0) {
                auto messaggio = l.stringa();
                if (!messaggio) return std::nullopt;
                s.messaggio = std::move(*messaggio);
                if (l.resto() > 0 && !l.stringa()) return std::nullopt;
            }
            return s;
        }
        case HANDLE: {
            auto h = l.stringa();
            if (!h) return std::nullopt;
            return RispostaHandle{std::move(*h)};
        }
        // The smallest entry is two empty strings and a flag word, 4 bytes each, so 24 remaining
        // bytes allow at most 2 entries.
        case NAME: {
            const auto n = l.u32();
            if (!n) return std::nullopt;
            RispostaNome r;
            // Each entry takes at least 12 bytes: a count beyond the packet fails without a huge reservation.
            if (*n > l.resto() / 12) return std::nullopt;
            r.voci.reserve(*n);
            for (std::uint32_t i = 0; i < *n; ++i) {
                auto nome = l.stringa();
                // The second string is the server's display line for the entry. It is dropped, but
                // has to be read to reach the attributes.
                if (!nome || !l.stringa()) return std::nullopt;
                auto a = l.attributi();
                if (!a) return std::nullopt;
                r.voci.push_back({std::move(*nome), *a});
            }
            return r;
        }
        case ATTRS: {
            auto a = l.attributi();
            if (!a) return std::nullopt;
            return RispostaAttributi{*a};
        }
        // The layout depends on the request that was made, so the bytes go out raw; leggi_limiti
        // is one decoder for them.
        case EXTENDED_REPLY: {
            return RispostaEstesa{l.tutto()};
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::pair<std::uint32_t, Risposta>> leggi_risposta(Pacchetto p) {
    Lettore l(p.corpo.data(), p.corpo.size());
    const auto id = l.u32();
    if (!id) return std::nullopt;
    if (p.tipo == DATA) {
        // The data's length is checked as `Lettore::byte` checks it; the bytes then move to the buffer's start
        // instead of into a buffer of their own.
        const auto n = l.u32();
        if (!n || *n > l.resto()) return std::nullopt;
        // The first 8 bytes are the request id and the data length. Since `*n` was checked, the
        // resize can only shorten, so the buffer is not reallocated. The reader `l` points into
        // these bytes and must not be used after the erase.
        auto& dati = p.corpo;
        dati.erase(dati.begin(), dati.begin() + 8);
        dati.resize(*n);
        return std::pair{*id, Risposta(RispostaDati{std::move(dati)})};
    }
    auto r = leggi_corpo(p.tipo, l);
    if (!r) return std::nullopt;
    return std::pair{*id, std::move(*r)};
}

// A VERSION packet has no request id: its first number is the version itself, followed by name and
// value pairs up to the end. A name without a value refuses the whole packet.
std::optional<Versione> leggi_versione(const Pacchetto& p) {
    if (p.tipo != VERSION) return std::nullopt;
    Lettore l(p.corpo.data(), p.corpo.size());
    Versione v;
    const auto n = l.u32();
    if (!n) return std::nullopt;
    v.versione = *n;
    while (l.resto() > 0) {
        auto nome = l.stringa();
        if (!nome) return std::nullopt;
        auto valore = l.stringa();
        if (!valore) return std::nullopt;
        v.estensioni.emplace_back(std::move(*nome), std::move(*valore));
    }
    return v;
}

// Fewer than 32 bytes are refused; the values are passed on in the order sent, zeros included.
std::optional<std::vector<std::uint64_t>> leggi_limiti(const std::vector<std::uint8_t>& dati) {
    Lettore l(dati.data(), dati.size());
    std::vector<std::uint64_t> valori;
    for (int i = 0; i < 4; ++i) {
        const auto v = l.u64();
        if (!v) return std::nullopt;
        valori.push_back(*v);
    }
    return valori;
}

// The first 4 bytes are a gap for the length, which is known only when finisci runs.
Costruttore::Costruttore(std::uint8_t tipo, std::uint32_t id) {
    b_.resize(4);
    b_.push_back(tipo);
    u32(id);
}

Costruttore& Costruttore::u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
}

Costruttore& Costruttore::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

Costruttore& Costruttore::byte(const std::uint8_t* dati, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    b_.insert(b_.end(), dati, dati + n);
    return *this;
}

Costruttore& Costruttore::stringa(std::string_view s) {
    return byte(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Without permissions this is a flag word of 0 and nothing more, 4 bytes; with them it is 8.
Costruttore& Costruttore::attributi(std::optional<std::uint32_t> permessi) {
    if (!permessi) return u32(0);
    return u32(attr_permessi).u32(*permessi);
}

std::vector<std::uint8_t> Costruttore::finisci() && { return std::move(*this).finisci(0); }

std::vector<std::uint8_t> Costruttore::finisci(std::size_t seguono) && {
    // The length field does not count itself. A 29-byte head followed by 32768 bytes of data gets
    // 25 + 32768 = 32793.
    const auto n = static_cast<std::uint32_t>(b_.size() - 4 + seguono);
    for (int i = 0; i < 4; ++i) b_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return std::move(b_);
}

// Gives 00 00 00 05 01 00 00 00 03; the server's answer to it is read by leggi_versione.
std::vector<std::uint8_t> pacchetto_init() {
    // INIT carries the version where other requests carry their id.
    return Costruttore(INIT, 3).finisci();
}

}  // namespace tessivar::ssh::sftp
