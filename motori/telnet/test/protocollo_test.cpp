// The Telnet engine against byte vectors: every received case is fed whole, split at every byte and one byte at a
// time, and must give the same terminal bytes and replies each way.
#include "motori/telnet/protocollo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::telnet {
namespace {

using B = std::vector<std::uint8_t>;

// Joins byte vectors in the order given, so an expected reply can be built from command bytes and
// named parts.
B unisci(std::initializer_list<B> parti) {
    B r;
    for (const auto& p : parti) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// IAC SB 24 0, then 14 elements of tipo_terminale, then IAC SE. The 14 is fixed here, so a
// constant of another length needs this line changed too. This vector and naws_80x24 must stay
// defined above casi, which copies them while the globals are initialized in order of definition.
const B ttype_is = unisci({{255, 250, 24, 0}, B(tipo_terminale, tipo_terminale + 14), {255, 240}});
// Width then height, each as two bytes with the high one first: 80 is 0 80 and 24 is 0 24.
const B naws_80x24 = {255, 250, 31, 0, 80, 0, 24, 255, 240};

// dati and repliche are what ricevuti alone must produce; preparato throws away whatever prima
// causes.
struct Caso {
    const char* nome;
    bool apertura;   // negoziazione_iniziale first
    B prima;         // received before, its output and replies not checked
    B ricevuti;
    B dati;
    B repliche;
};

// After the opening, the options it asks for are already Chiesta, so a server that agrees gets no
// WILL or DO back; from a fresh state the same bytes are answered. That is why 255 251 3 inside
// the abandoned subnegotiation leaves no reply: it is read as a WILL 3 agreeing to the DO 3 of the
// opening.
const std::vector<Caso> casi = {
    {"plain text", true, {}, {'a', 'b', 'c'}, {'a', 'b', 'c'}, {}},
    {"IAC IAC is one 255", true, {}, {'x', 255, 255, 'y'}, {'x', 255, 'y'}, {}},
    {"NOP GA AYT dropped", true, {}, {255, 241, 'a', 255, 249, 255, 246, 'b'}, {'a', 'b'}, {}},
    {"other commands and low bytes after IAC dropped", true, {}, {255, 242, 255, 0, 255, 65, 'z'}, {'z'}, {}},
    {"CR NUL gives CR", true, {}, {'a', 13, 0, 'b'}, {'a', 13, 'b'}, {}},
    {"CR LF gives CR LF", true, {}, {13, 10}, {13, 10}, {}},
    {"NUL not after CR passes", true, {}, {0, 'a', 0}, {0, 'a', 0}, {}},
    {"CR CR NUL", true, {}, {13, 13, 0, 'q'}, {13, 13, 'q'}, {}},
    {"CR then IAC command", true, {}, {13, 255, 241, 0}, {13, 0}, {}},
    {"server BINARY keeps CR NUL", true, {255, 251, 0}, {13, 0, 13, 10}, {13, 0, 13, 10}, {}},
    {"DO NAWS after opening gives one report, no WILL", true, {}, {255, 253, 31}, {}, naws_80x24},
    {"DO 5 refused", true, {}, {255, 253, 5}, {}, {255, 252, 5}},
    {"WILL 24 refused", true, {}, {255, 251, 24}, {}, {255, 254, 24}},
    {"WONT ECHO after DO ECHO: silent", true, {}, {255, 252, 1}, {}, {}},
    {"WILL ECHO after WONT ECHO asks again", true, {255, 252, 1}, {255, 251, 1}, {}, {255, 253, 1}},
    {"WILL ECHO while asked: silent", true, {}, {255, 251, 1, 255, 251, 1}, {}, {}},
    {"DONT BINARY while on, twice", true, {255, 253, 0}, {255, 254, 0, 255, 254, 0}, {}, {255, 252, 0}},
    {"WONT BINARY while on", true, {255, 251, 0}, {255, 252, 0}, {}, {255, 254, 0}},
    {"DO TTYPE without opening", false, {}, {255, 253, 24}, {}, {255, 251, 24}},
    {"DO NAWS without opening: WILL then report", false, {}, {255, 253, 31}, {}, unisci({{255, 251, 31}, naws_80x24})},
    {"WILL SGA without opening", false, {}, {255, 251, 3}, {}, {255, 253, 3}},
    {"DONT while off: nothing", false, {}, {255, 254, 7, 255, 252, 7}, {}, {}},
    {"TTYPE SEND while on", true, {255, 253, 24}, {255, 250, 24, 1, 255, 240}, {}, ttype_is},
    {"TTYPE SEND before DO TTYPE", true, {}, {255, 250, 24, 1, 255, 240}, {}, {}},
    {"TTYPE with an extra byte", true, {255, 253, 24}, {255, 250, 24, 1, 0, 255, 240}, {}, {}},
    {"data after IAC SE", true, {}, {255, 250, 99, 1, 2, 255, 240, 'o', 'k'}, {'o', 'k'}, {}},
    {"IAC WILL inside a subnegotiation abandons it", true, {},
     {255, 250, 24, 1, 255, 251, 3, 'a'}, {'a'}, {}},
    {"IAC other inside subnegotiation abandons it", true, {255, 253, 24},
     {255, 250, 24, 1, 255, 241, 255, 240, 'b'}, {'b'}, {}},
    {"IAC SB inside starts again", true, {255, 253, 24}, {255, 250, 7, 255, 250, 24, 1, 255, 240}, {}, ttype_is},
    {"IAC IAC inside subnegotiation", true, {255, 253, 24}, {255, 250, 24, 255, 255, 255, 240}, {}, {}},
    {"replies in reading order", false, {},
     {255, 253, 5, 'x', 255, 251, 1, 255, 253, 0}, {'x'}, {255, 252, 5, 255, 253, 1, 255, 251, 0}},
};

// Feeds ricevuti in pieces cut at the positions in tagli and joins the output; replies pile up in
// one vector across the calls. The cuts must ascend and stay within the input, since t - da is
// unsigned. Three bytes with cuts 1 and 2 give three one-byte pieces.
B alimenta(StatoTelnet& s, const B& ricevuti, B& repliche, const std::vector<std::size_t>& tagli) {
    B dati;
    std::size_t da = 0;
    for (std::size_t t : tagli) {
        auto d = elabora_telnet(s, std::span(ricevuti).subspan(da, t - da), repliche);
        dati.insert(dati.end(), d.begin(), d.end());
        da = t;
    }
    // The piece after the last cut, which is the whole input when tagli is empty.
    auto d = elabora_telnet(s, std::span(ricevuti).subspan(da), repliche);
    dati.insert(dati.end(), d.begin(), d.end());
    return dati;
}

// Builds the state a case starts from.
StatoTelnet preparato(const Caso& c) {
    StatoTelnet s(80, 24);
    if (c.apertura) {
        // The call also marks the requested options as Chiesta, which the cases rely on. It
        // returns seven requests of three bytes. An ASSERT would not compile here, because the
        // function returns a value.
        EXPECT_EQ(negoziazione_iniziale(s).size(), 21u);
    }
    B scarto;
    elabora_telnet(s, c.prima, scarto);
    return s;
}

// Each way of cutting gets its own state, so options switched on by one run cannot silence replies
// in the next.
void verifica(const Caso& c, const std::vector<std::size_t>& tagli, const std::string& come) {
    auto s = preparato(c);
    B repliche;
    EXPECT_EQ(alimenta(s, c.ricevuti, repliche, tagli), c.dati) << c.nome << " " << come;
    EXPECT_EQ(repliche, c.repliche) << c.nome << " " << come;
}

TEST(ElaboraTelnet, CasiInteriSpezzatiEByteAByte) {
    for (const auto& c : casi) {
        verifica(c, {}, "whole");
        // Cuts at 0 and at the end are left out, as they would only add an empty piece. A
        // three-byte input is run whole, cut at 1, cut at 2, and cut at both.
        for (std::size_t k = 1; k < c.ricevuti.size(); ++k) verifica(c, {k}, "split at " + std::to_string(k));
        std::vector<std::size_t> ognuno;
        for (std::size_t k = 1; k < c.ricevuti.size(); ++k) ognuno.push_back(k);
        verifica(c, ognuno, "byte by byte");
    }
}

TEST(ElaboraTelnet, AperturaESuoiSegni) {
    StatoTelnet s(80, 24);
    // WILL for 0, 3, 24 and 31, then DO for 0, 1 and 3.
    EXPECT_EQ(negoziazione_iniziale(s), (B{255, 251, 0, 255, 251, 3, 255, 251, 24, 255, 251, 31, 255, 253, 0, 255,
                                           253, 1, 255, 253, 3}));
    // Going through all 256 codes also proves that the options not asked for stay Spenta.
    for (int x = 0; x < 256; ++x) {
        const bool locale = x == 0 || x == 3 || x == 24 || x == 31;
        const bool remota = x == 0 || x == 1 || x == 3;
        EXPECT_EQ(s.opzioni_locali[x], locale ? StatoOpzione::Chiesta : StatoOpzione::Spenta) << x;
        EXPECT_EQ(s.opzioni_remote[x], remota ? StatoOpzione::Chiesta : StatoOpzione::Spenta) << x;
    }
}

// Every option code, from a fresh state, for each verb: the reply and the state it leaves.
TEST(ElaboraTelnet, RegoleDiNegoziazionePerOgniCodice) {
    for (int x = 0; x < 256; ++x) {
        // Braced initialization of a byte vector rejects a narrowing int variable, hence the typed
        // copy.
        const auto o = std::uint8_t(x);
        const bool remota = x == 0 || x == 1 || x == 3;
        const bool locale = x == 0 || x == 3 || x == 24 || x == 31;
        // sul_server picks the table to look at: WILL and WONT speak of the server's side
        // (opzioni_remote), DO and DONT of ours (opzioni_locali).
        struct Verbo {
            std::uint8_t verbo;
            B attesa;
            bool attiva;
            bool sul_server;
        };
        // Reply to DO: WILL for a supported option, WONT for the others. For 31 the size report
        // follows at once, so 255 251 31 comes before the NAWS bytes.
        B will_attesa = locale ? B{255, 251, o} : B{255, 252, o};
        if (x == 31) will_attesa.insert(will_attesa.end(), naws_80x24.begin(), naws_80x24.end());
        const Verbo verbi[] = {
            {251, remota ? B{255, 253, o} : B{255, 254, o}, remota, true},
            {252, {}, false, true},
            {253, will_attesa, locale, false},
            {254, {}, false, false},
        };
        for (const auto& v : verbi) {
            // No opening is sent, so every option starts as Spenta and accepting one needs an
            // explicit reply.
            StatoTelnet s(80, 24);
            B repliche;
            EXPECT_TRUE(elabora_telnet(s, B{255, v.verbo, o}, repliche).empty());
            EXPECT_EQ(repliche, v.attesa) << x << " verb " << int(v.verbo);
            const auto stato = v.sul_server ? s.opzioni_remote[x] : s.opzioni_locali[x];
            EXPECT_EQ(stato, v.attiva ? StatoOpzione::Attiva : StatoOpzione::Spenta) << x;
            // The opposite verb then turns it off with one reply, and a repeat says nothing.
            repliche.clear();
            // For the rows that already send WONT or DONT this is the same verb again, and nothing
            // is expected.
            const std::uint8_t contrario = v.sul_server ? 252 : 254;
            elabora_telnet(s, B{255, contrario, o, 255, contrario, o}, repliche);
            // WONT is acknowledged with DONT and DONT with WONT. For option 1 after WILL, two WONT
            // in a row give a single 255 254 1.
            const B spegni = v.attiva ? B{255, std::uint8_t(v.sul_server ? 254 : 252), o} : B{};
            EXPECT_EQ(repliche, spegni) << x << " off after verb " << int(v.verbo);
        }
    }
}

TEST(ElaboraTelnet, SottonegoziazioneTagliataA512) {
    StatoTelnet s(80, 24);
    B ricevuti = {255, 250};
    // The values stop at 199, so no byte of the payload can be taken for IAC.
    for (int i = 0; i < 600; ++i) ricevuti.push_back(std::uint8_t(i % 200));
    B repliche;
    EXPECT_TRUE(elabora_telnet(s, ricevuti, repliche).empty());
    // ASSERT stops the test here if the size is wrong, before element 511 is read; its value is
    // 511 % 200 = 111.
    ASSERT_EQ(s.sottonegoziazione.size(), 512u);
    EXPECT_EQ(s.sottonegoziazione[511], std::uint8_t(511 % 200));
    // The doubled IAC is one more payload byte, which no longer fits; IAC SE then closes the
    // subnegotiation and 'k' is ordinary data.
    elabora_telnet(s, B{255, 255, 255, 240, 'k'}, repliche);
    EXPECT_EQ(s.sottonegoziazione.size(), 512u);  // kept until the next IAC SB
    EXPECT_EQ(s.fase, FaseTelnet::Normale);
}

TEST(ElaboraTelnet, EmptyChunkChangesNothing) {
    StatoTelnet s(80, 24);
    B repliche;
    elabora_telnet(s, B{13}, repliche);
    // A CR still waiting for its next byte must survive an empty read.
    EXPECT_TRUE(elabora_telnet(s, B{}, repliche).empty());
    EXPECT_EQ(s.fase, FaseTelnet::DopoCr);
    EXPECT_TRUE(repliche.empty());
}

TEST(InviaNaws, DoubledIacAndOnlyWhenOn) {
    struct Caso {
        std::uint16_t colonne, righe;
        B attesa;
    };
    // The payload doubles each 255: a width of 255 is 0 255 255, and 65535 by 65535 turns four
    // bytes into eight. 256 is sent as 1 0.
    const Caso casi[] = {
        {255, 24, {255, 250, 31, 0, 255, 255, 0, 24, 255, 240}},
        {80, 24, naws_80x24},
        {65535, 65535, {255, 250, 31, 255, 255, 255, 255, 255, 255, 255, 255, 255, 240}},
        {1, 256, {255, 250, 31, 0, 1, 1, 0, 255, 240}},
    };
    for (const auto& c : casi) {
        StatoTelnet s(c.colonne, c.righe);
        B repliche;
        invia_naws(s, repliche);
        EXPECT_TRUE(repliche.empty());
        // The state is set by hand, so the report is tested without any negotiation.
        s.opzioni_locali[opzione::NAWS] = StatoOpzione::Attiva;
        invia_naws(s, repliche);
        EXPECT_EQ(repliche, c.attesa) << c.colonne << "x" << c.righe;
    }
}

// A CR that ends a chunk goes out as CR NUL at once, since the next byte is not known yet. An LF
// opening the next non-empty chunk is then swallowed, and just that one: 13, 10, 10 in three
// chunks gives 13 0, nothing, 10.
TEST(CodificaUscita, Tabella) {
    struct Caso {
        const char* nome;
        std::vector<B> pezzi;
        bool binario;
        // One expected output for each entry of pezzi, matched by index.
        std::vector<B> attesi;
    };
    const Caso casi[] = {
        {"CR then LF across two chunks", {{'a', 13}, {10, 'b'}}, false, {{'a', 13, 0}, {'b'}}},
        {"CR LF in one chunk", {{13, 10}}, false, {{13, 10}}},
        {"lone CR", {{'x', 13, 'y'}}, false, {{'x', 13, 0, 'y'}}},
        {"lone LF unchanged", {{10}}, false, {{10}}},
        {"IAC doubled", {{255}}, false, {{255, 255}}},
        {"binary: CR alone, IAC doubled", {{13, 255, 13}, {10}}, true, {{13, 255, 255, 13}, {10}}},
        {"chunk that is only the LF", {{13}, {10}, {10}}, false, {{13, 0}, {}, {10}}},
        {"empty chunk keeps the pending CR", {{13}, {}, {10, 'z'}}, false, {{13, 0}, {}, {'z'}}},
        {"pending CR cleared by other byte", {{13}, {'q', 10}}, false, {{13, 0}, {'q', 10}}},
    };
    for (const auto& c : casi) {
        // Carries the pending CR from chunk to chunk, so it is reset per case and not per chunk.
        bool cr = false;
        for (std::size_t i = 0; i < c.pezzi.size(); ++i)
            EXPECT_EQ(codifica_uscita(c.pezzi[i], cr, c.binario), c.attesi[i]) << c.nome << " chunk " << i;
    }
}

}  // namespace
}  // namespace tessivar::telnet
