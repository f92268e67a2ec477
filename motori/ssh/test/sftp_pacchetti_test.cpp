// The SFTP reply reader: packets split anywhere, every reply kind, and refusal of bodies that do not fit.
#include "motori/ssh/sftp_pacchetti.hpp"

#include <gtest/gtest.h>

namespace tessivar::ssh::sftp {
namespace {

// Builds one framed packet through the production `Costruttore`, so these tests need no
// hand-written length prefixes. `finisci` is called on an rvalue, hence the `std::move` of a
// builder that is not used again.
std::vector<std::uint8_t> pacchetto(std::uint8_t tipo, std::uint32_t id, const std::function<void(Costruttore&)>& f) {
    Costruttore c(tipo, id);
    f(c);
    return std::move(c).finisci();
}

// The two packets make one stream of 42 bytes (27 for STATUS, 15 for HANDLE), cut at each of its
// 43 positions, both ends included. Wherever the cut falls, inside a length prefix, a body or
// between the packets, both replies must come out once and in order.
TEST(SftpPacchetti, PacchettiSpezzatiInOgniPunto) {
    auto a = pacchetto(STATUS, 7, [](Costruttore& c) { c.u32(FX_EOF).stringa("fine").stringa("en"); });
    const auto b = pacchetto(HANDLE, 8, [](Costruttore& c) { c.stringa("h1"); });
    a.insert(a.end(), b.begin(), b.end());
    for (std::size_t taglio = 0; taglio <= a.size(); ++taglio) {
        LettorePacchetti l(1024);
        l.aggiungi(a.data(), taglio);
        // Draining before the second part is added makes the reader keep a half-received packet
        // across calls. At cut 30, for example, STATUS comes out here and the first 3 bytes of
        // HANDLE have to wait.
        std::vector<Pacchetto> letti;
        while (auto p = l.prossimo()) letti.push_back(*p);
        l.aggiungi(a.data() + taglio, a.size() - taglio);
        while (auto p = l.prossimo()) letti.push_back(*p);
        ASSERT_EQ(letti.size(), 2u) << taglio;
        auto r1 = leggi_risposta(letti[0]);
        ASSERT_TRUE(r1);
        EXPECT_EQ(r1->first, 7u);
        EXPECT_EQ(std::get<RispostaStato>(r1->second).messaggio, "fine");
        EXPECT_EQ(std::get<RispostaHandle>(leggi_risposta(letti[1])->second).handle, "h1");
    }
}

// DATA replies read into the buffers of earlier ones: each carries exactly its own bytes (none of a longer one
// before it, nothing of what follows its length).
TEST(SftpPacchetti, DatiInBufferRiciclati) {
    const std::vector<std::uint8_t> lunghi(1000, 7), corti = {1, 2, 3};
    std::vector<std::uint8_t> flusso;
    for (const auto* dati : {&lunghi, &corti, &lunghi, &corti}) {
        // The request id is set to the data's length, 1000 or 3, so each reply can later be
        // matched to its own payload.
        const auto b = pacchetto(DATA, static_cast<std::uint32_t>(dati->size()), [&](Costruttore& c) {
            c.byte(dati->data(), dati->size());
            if (dati->size() == 3) c.u32(0xDEADBEEF);  // beyond the data's length: ignored
        });
        flusso.insert(flusso.end(), b.begin(), b.end());
    }
    LettorePacchetti l(1 << 20);
    l.aggiungi(flusso.data(), flusso.size());
    // Even turns expect the 1000-byte data and odd turns the 3-byte one. The order matters: a
    // short reply that follows a long one shows whether a reused buffer is cut to 3 bytes.
    for (int i = 0; i < 4; ++i) {
        auto p = l.prossimo();
        ASSERT_TRUE(p) << i;
        auto r = leggi_risposta(std::move(*p));
        ASSERT_TRUE(r) << i;
        auto& dati = std::get<RispostaDati>(r->second).dati;
        EXPECT_EQ(dati, i % 2 ? corti : lunghi) << i;
        EXPECT_EQ(r->first, dati.size());
        l.ricicla(std::move(dati));
    }
    EXPECT_FALSE(l.prossimo());
}

TEST(SftpPacchetti, NomiEAttributi) {
    // The first entry carries each attribute group, in the order SFTP lays them out: size, uid and
    // gid, permissions, access and modification time, then one extended pair. The parser must step
    // over exactly the groups flagged, or the second entry would start at the wrong byte.
    const auto p = pacchetto(NAME, 3, [](Costruttore& c) {
        c.u32(2);
        c.stringa("a").stringa("lungo a").u32(attr_dimensione | attr_uidgid | attr_permessi | attr_tempi | attr_estese);
        c.u64(1ull << 40).u32(1).u32(2).u32(0100644).u32(10).u32(20).u32(1).stringa("k").stringa("v");
        c.stringa("b").stringa("").u32(0);
    });
    LettorePacchetti l(1 << 20);
    l.aggiungi(p.data(), p.size());
    const auto r = leggi_risposta(*l.prossimo());
    ASSERT_TRUE(r);
    const auto& voci = std::get<RispostaNome>(r->second).voci;
    ASSERT_EQ(voci.size(), 2u);
    // Of the two times only the second, 20, is kept; uid, gid, the access time and the extended
    // pair are read past.
    EXPECT_EQ(voci[0].attributi, (Attributi{1ull << 40, 0100644, 20}));
    EXPECT_EQ(voci[1].attributi, Attributi{});
}

TEST(SftpPacchetti, CorpiCheNonTornanoSonoRifiutati) {
    struct Caso {
        const char* nome;
        std::uint8_t tipo;
        std::function<void(Costruttore&)> corpo;
    };
    // The outer frame of each case is well formed, so `prossimo` must deliver it and the refusal
    // must come from `leggi_risposta`. The announced lengths and counts exceed what follows: a
    // handle of 10 bytes with 4 present, or a million names with none.
    const std::vector<Caso> casi = {
        {"handle troncato", HANDLE, [](Costruttore& c) { c.u32(10).u32(0); }},
        {"dati oltre il pacchetto", DATA, [](Costruttore& c) { c.u32(0xFFFFFFFF); }},
        {"nomi oltre il pacchetto", NAME, [](Costruttore& c) { c.u32(1000000); }},
        {"attributi senza dimensione", ATTRS, [](Costruttore& c) { c.u32(attr_dimensione).u32(1); }},
        {"estese senza coppie", ATTRS, [](Costruttore& c) { c.u32(attr_estese).u32(5).stringa("k"); }},
        {"stato senza codice", STATUS, [](Costruttore&) {}},
        {"tipo ignoto", 250, [](Costruttore& c) { c.u32(1); }},
    };
    for (const auto& caso : casi) {
        const auto b = pacchetto(caso.tipo, 1, caso.corpo);
        LettorePacchetti l(1 << 20);
        l.aggiungi(b.data(), b.size());
        const auto p = l.prossimo();
        ASSERT_TRUE(p) << caso.nome;
        EXPECT_FALSE(leggi_risposta(*p)) << caso.nome;
    }
}

TEST(SftpPacchetti, LunghezzeFuoriMisuraFermanoIlFlusso) {
    // The first length is 0, too short even for the type byte; the second is 0x00100001, or
    // 1048577, one more than the reader's maximum of 1 << 20. Both must set `errore`, which tells
    // a broken stream from one that merely needs more bytes.
    for (const std::vector<std::uint8_t>& b : {std::vector<std::uint8_t>{0, 0, 0, 0, 1}, {0, 0x10, 0, 1, 101}}) {
        LettorePacchetti l(1 << 20);
        l.aggiungi(b.data(), b.size());
        EXPECT_FALSE(l.prossimo());
        EXPECT_TRUE(l.errore());
    }
}

TEST(SftpPacchetti, VersioneConEstensioni) {
    // VERSION has no request id: its first number is the protocol version, so the builder's id
    // argument, 3, is what `versione` reads back.
    Costruttore c(VERSION, 3);
    c.stringa("posix-rename@openssh.com").stringa("1").stringa("limits@openssh.com").stringa("1");
    const auto b = std::move(c).finisci();
    LettorePacchetti l(1024);
    l.aggiungi(b.data(), b.size());
    const auto v = leggi_versione(*l.prossimo());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->versione, 3u);
    ASSERT_EQ(v->estensioni.size(), 2u);
    EXPECT_EQ(v->estensioni[1].first, "limits@openssh.com");
}

}  // namespace
}  // namespace tessivar::ssh::sftp

#include "motori/ssh/sftp_trasferimenti.hpp"

namespace tessivar::ssh {
namespace {

TEST(SftpBlocchi, DimensioniDaiLimiti) {
    using O = std::optional<std::uint64_t>;
    // Without a server limit the block is 32768, whatever the packet size. With one, it is the
    // smallest of that limit, 262144 and the packet size less 1024, and at least 1: a packet of
    // 34816 gives 33792, one of 1000 gives 1.
    const std::vector<std::tuple<O, O, std::uint64_t>> casi = {
        {{}, {}, 32768},          {{}, 16384, 32768},        {65536, {}, 65536},  {1048576, {}, 262144},
        {261120, 262144, 261120}, {1048576, 263168, 262144}, {65536, 34816, 33792}, {65536, 1000, 1},
    };
    for (const auto& [limite, pacchetto, atteso] : casi) EXPECT_EQ(dimensione_blocco(limite, pacchetto), atteso);
}

TEST(SftpBlocchi, NomiPropriEUnionePercorsi) {
    EXPECT_EQ(*percorso_parziale("/t/foto.jpg"), "/t/foto.jpg.tessivar-parte");
    EXPECT_EQ(unisci_percorso("/home/u", "a.txt"), "/home/u/a.txt");
    EXPECT_EQ(unisci_percorso("/home/u/", "a.txt"), "/home/u/a.txt");
    EXPECT_EQ(unisci_percorso("", "a.txt"), "/a.txt");
    // A path that ends in a slash names no file, so there is no partial name to derive from it.
    EXPECT_FALSE(percorso_parziale("/tmp/"));
}

}  // namespace
}  // namespace tessivar::ssh
