/*
 * Turns received bytes into terminal data and protocol replies with a state machine fed one byte
 * at a time, and encodes typed bytes for the wire. What must outlive a chunk sits in the caller's
 * StatoTelnet: phase, pending verb, subnegotiation body and a state for each option on each side.
 * Received data goes to the returned vector, while answers are appended to `repliche` for the
 * caller to send. The opening, when used, has to be built before the server's answers are parsed,
 * since the options it marks as asked decide which answers stay silent. The encoder keeps no state
 * here beyond the caller's CR flag.
 */
#include "motori/telnet/protocollo.hpp"

#include <cstring>

namespace tessivar::telnet {

namespace {

using namespace byte;

void rispondi(std::vector<std::uint8_t>& repliche, std::uint8_t verbo, std::uint8_t x) {
    repliche.insert(repliche.end(), {IAC, verbo, x});
}

// The two lists differ: ECHO is accepted only from the server and TTYPE and NAWS only on our side,
// so a server's DO ECHO gets WONT.
bool accettata_remota(std::uint8_t x) { return x == opzione::BINARY || x == opzione::ECHO || x == opzione::SGA; }
bool accettata_locale(std::uint8_t x) {
    return x == opzione::BINARY || x == opzione::SGA || x == opzione::TTYPE || x == opzione::NAWS;
}

// WILL and WONT: the server's side of option x.
void negozia_remota(StatoTelnet& s, bool attiva, std::uint8_t x, std::vector<std::uint8_t>& repliche) {
    // The tables have 256 entries, so an option byte needs no range check.
    auto& o = s.opzioni_remote[x];
    if (attiva) {
        // Our DO already went out, so this WILL is its confirmation. Replying again could make the
        // two ends acknowledge each other without end; a repeated WILL on an active option is
        // ignored for the same reason.
        if (o == StatoOpzione::Chiesta) {
            o = StatoOpzione::Attiva;
        } else if (o == StatoOpzione::Spenta) {
            if (accettata_remota(x)) {
                o = StatoOpzione::Attiva;
                rispondi(repliche, DO, x);
            } else {
                // The state stays Spenta, so a repeated WILL for a refused option is refused
                // again.
                rispondi(repliche, DONT, x);
            }
        }
        return;
    }
    // Only an active option is acknowledged when it goes off. A WONT that refuses our pending DO,
    // or concerns an option already off, changes nothing the server must hear about.
    if (o == StatoOpzione::Attiva) rispondi(repliche, DONT, x);
    o = StatoOpzione::Spenta;
}

// DO and DONT: our side of option x.
void negozia_locale(StatoTelnet& s, bool attiva, std::uint8_t x, std::vector<std::uint8_t>& repliche) {
    auto& o = s.opzioni_locali[x];
    if (attiva) {
        if (o == StatoOpzione::Chiesta) {
            o = StatoOpzione::Attiva;
            // The state must already be Attiva here, because invia_naws sends nothing otherwise.
            // In the branch below the WILL also goes out before the report.
            if (x == opzione::NAWS) invia_naws(s, repliche);
        } else if (o == StatoOpzione::Spenta) {
            if (accettata_locale(x)) {
                o = StatoOpzione::Attiva;
                rispondi(repliche, WILL, x);
                if (x == opzione::NAWS) invia_naws(s, repliche);
            } else {
                rispondi(repliche, WONT, x);
            }
        }
        return;
    }
    if (o == StatoOpzione::Attiva) rispondi(repliche, WONT, x);
    o = StatoOpzione::Spenta;
}

void negozia(StatoTelnet& s, std::uint8_t x, std::vector<std::uint8_t>& repliche) {
    switch (s.verbo) {
    case WILL: negozia_remota(s, true, x, repliche); break;
    case WONT: negozia_remota(s, false, x, repliche); break;
    case DO: negozia_locale(s, true, x, repliche); break;
    // `verbo` is stored only after a check for 251..254, so what is left here is DONT.
    default: negozia_locale(s, false, x, repliche); break;
    }
}

void aggiungi_sotto(StatoTelnet& s, std::uint8_t b) {
    // Bytes past the limit are dropped while parsing goes on, so the closing IAC SE is still
    // found.
    if (s.sottonegoziazione.size() < limite_sottonegoziazione) s.sottonegoziazione.push_back(b);
}

void fine_sottonegoziazione(const StatoTelnet& s, std::vector<std::uint8_t>& repliche) {
    const auto& corpo = s.sottonegoziazione;
    // Exactly the two bytes 24, 1 ask for the terminal type. The answer is 20 bytes: 4 of header
    // with a 0 marking the value, the 14 characters of the name without their terminator, and IAC
    // SE.
    const bool send = corpo.size() == 2 && corpo[0] == opzione::TTYPE && corpo[1] == 1;
    if (!send || s.opzioni_locali[opzione::TTYPE] != StatoOpzione::Attiva) return;
    repliche.insert(repliche.end(), {IAC, SB, opzione::TTYPE, 0});
    repliche.insert(repliche.end(), tipo_terminale, tipo_terminale + std::strlen(tipo_terminale));
    repliche.insert(repliche.end(), {IAC, SE});
}

// A CR in plain data: with the server's BINARY on it is plain data, else a NUL or LF may follow.
FaseTelnet dopo_cr(const StatoTelnet& s) {
    return s.opzioni_remote[opzione::BINARY] == StatoOpzione::Attiva ? FaseTelnet::Normale : FaseTelnet::DopoCr;
}

FaseTelnet passo_dopo_iac(StatoTelnet& s, std::uint8_t b, std::vector<std::uint8_t>& uscita) {
    // WILL, WONT, DO and DONT are the contiguous values 251..254; SB (250) and IAC (255) fall just
    // outside and are handled below.
    if (b >= WILL && b <= DONT) {
        s.verbo = b;
        return FaseTelnet::Opzione;
    }
    if (b == SB) {
        // The previous body is left in place when it ends, so it must be emptied before a new one
        // begins.
        s.sottonegoziazione.clear();
        return FaseTelnet::Sotto;
    }
    // A doubled IAC stands for one data byte 255.
    if (b == IAC) uscita.push_back(IAC);
    return FaseTelnet::Normale;  // other commands carry no meaning here
}

FaseTelnet passo_sotto_iac(StatoTelnet& s, std::uint8_t b, std::vector<std::uint8_t>& repliche) {
    if (b == SE) {
        fine_sottonegoziazione(s, repliche);
        return FaseTelnet::Normale;
    }
    if (b == IAC) {
        aggiungi_sotto(s, IAC);
        return FaseTelnet::Sotto;
    }
    // Neither an end nor an escaped 255: the body is abandoned unanswered and the byte is taken as
    // the command after an IAC, so an unterminated subnegotiation cannot swallow a following
    // negotiation.
    s.sottonegoziazione.clear();
    if (b >= WILL && b <= DONT) {
        s.verbo = b;
        return FaseTelnet::Opzione;
    }
    return b == SB ? FaseTelnet::Sotto : FaseTelnet::Normale;
}

}  // namespace

std::vector<std::uint8_t> negoziazione_iniziale(StatoTelnet& stato) {
    using namespace opzione;
    // These two lists must match the bytes returned below: an option sent but not marked would
    // have the server's acceptance treated as a new request and answered a second time.
    for (auto x : {BINARY, SGA, TTYPE, NAWS}) stato.opzioni_locali[x] = StatoOpzione::Chiesta;
    for (auto x : {BINARY, ECHO, SGA}) stato.opzioni_remote[x] = StatoOpzione::Chiesta;
    return {IAC, WILL, BINARY, IAC, WILL, SGA, IAC, WILL, TTYPE, IAC, WILL, NAWS,
            IAC, DO,   BINARY, IAC, DO,   ECHO, IAC, DO,   SGA};
}

std::vector<std::uint8_t> elabora_telnet(StatoTelnet& s, std::span<const std::uint8_t> blocco,
                                         std::vector<std::uint8_t>& repliche) {
    std::vector<std::uint8_t> uscita;
    // No input byte yields more than one output byte, so this one reservation is enough.
    uscita.reserve(blocco.size());
    const std::uint8_t* p = blocco.data();
    const std::uint8_t* const fine = p + blocco.size();
    while (p != fine) {
        if (s.fase == FaseTelnet::Normale) {
            // Plain data up to the next IAC or CR in one copy.
            const std::uint8_t* q = p;
            while (q != fine && *q != IAC && *q != CR) ++q;
            uscita.insert(uscita.end(), p, q);
            p = q;
            if (p == fine) break;
        }
        // Coming from the Normale phase, this byte can only be an IAC or a CR.
        const std::uint8_t b = *p++;
        switch (s.fase) {
        case FaseTelnet::Normale:
        case FaseTelnet::DopoCr:
            // The CR was delivered when it arrived, perhaps in an earlier chunk, so only its
            // padding NUL is dropped. An LF takes the last branch and is kept: 13 0 gives 13,
            // while 13 10 gives 13 10.
            if (s.fase == FaseTelnet::DopoCr && b == NUL) {
                s.fase = FaseTelnet::Normale;
            } else if (b == IAC) {
                s.fase = FaseTelnet::DopoIac;
            } else if (b == CR) {
                uscita.push_back(CR);
                s.fase = dopo_cr(s);
            } else {
                uscita.push_back(b);
                s.fase = FaseTelnet::Normale;
            }
            break;
        // This step gets `uscita`, not `repliche`, because an escaped 255 is terminal data.
        case FaseTelnet::DopoIac: s.fase = passo_dopo_iac(s, b, uscita); break;
        case FaseTelnet::Opzione:
            negozia(s, b, repliche);
            s.fase = FaseTelnet::Normale;
            break;
        case FaseTelnet::Sotto:
            if (b == IAC)
                s.fase = FaseTelnet::SottoIac;
            else
                aggiungi_sotto(s, b);
            break;
        case FaseTelnet::SottoIac: s.fase = passo_sotto_iac(s, b, repliche); break;
        }
    }
    return uscita;
}

void invia_naws(const StatoTelnet& stato, std::vector<std::uint8_t>& repliche) {
    if (stato.opzioni_locali[opzione::NAWS] != StatoOpzione::Attiva) return;
    repliche.insert(repliche.end(), {IAC, SB, opzione::NAWS});
    const std::uint16_t valori[] = {stato.naws_colonne, stato.naws_righe};
    for (auto v : valori) {
        // High byte first, with any 255 doubled so it isn't read as a command: 300 columns give 1,
        // 44, and 255 columns give 0, 255, 255.
        for (std::uint8_t b : {std::uint8_t(v >> 8), std::uint8_t(v & 0xFF)}) {
            repliche.push_back(b);
            if (b == IAC) repliche.push_back(IAC);
        }
    }
    repliche.insert(repliche.end(), {IAC, SE});
}

std::vector<std::uint8_t> codifica_uscita(std::span<const std::uint8_t> blocco, bool& cr_in_sospeso, bool binario) {
    std::vector<std::uint8_t> uscita;
    const std::size_t n = blocco.size();
    // An empty chunk leaves before the flag is touched, so a pending CR still applies to the next
    // real chunk.
    if (n == 0) return uscita;
    uscita.reserve(n + n / 8 + 2);
    std::size_t i = 0;
    // For "a CR" then "LF b", the first chunk gave a, 13, 0; skipping this LF leaves just b, so
    // the line end isn't sent twice.
    if (!binario && cr_in_sospeso && blocco[0] == LF) i = 1;
    cr_in_sospeso = false;
    for (; i < n; ++i) {
        const std::uint8_t b = blocco[i];
        if (b == IAC) {
            uscita.insert(uscita.end(), {IAC, IAC});
        } else if (b == CR && !binario) {
            if (i + 1 == n) {
                uscita.insert(uscita.end(), {CR, NUL});
                cr_in_sospeso = true;
            } else if (blocco[i + 1] == LF) {
                // Only the CR is written; the LF follows as an ordinary byte on the next pass, and
                // the pair leaves unchanged.
                uscita.push_back(CR);
            } else {
                uscita.insert(uscita.end(), {CR, NUL});
            }
        } else {
            uscita.push_back(b);
        }
    }
    return uscita;
}

}  // namespace tessivar::telnet
