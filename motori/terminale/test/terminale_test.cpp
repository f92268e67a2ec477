// The terminal model around the core: sizes, history, notices, replies, view offset and damage.
#include "motori/terminale/test/aiuto.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace tessivar::terminale {
namespace {

using prova::crea;
using prova::scrivi;
using prova::testo_riga;

std::vector<std::uint16_t> numeri(const std::vector<RigaSchermo>& righe) {
    std::vector<std::uint16_t> v;
    for (const auto& r : righe) v.push_back(r.riga);
    return v;
}

void righe_numerate(Terminale& t, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(i) + "\r\n";
    scrivi(t, s);
}

TEST(Terminale, MisureMinime) {
    const std::array<std::array<std::uint16_t, 4>, 3> casi{{{0, 0, 2, 1}, {1, 5, 2, 5}, {80, 24, 80, 24}}};
    for (auto [c, r, attese_c, attese_r] : casi) {
        auto t = crea(c, r);
        EXPECT_EQ(t.colonne(), attese_c);
        EXPECT_EQ(t.righe(), attese_r);
        EXPECT_EQ(t.emulatore().colonne(), attese_c);
        EXPECT_EQ(t.emulatore().righe(), attese_r);
        EXPECT_EQ(t.riga_schermo(0).celle.size(), attese_c);
        EXPECT_EQ(t.cella(), 0u);
    }
}

TEST(Terminale, StoriaLimitata) {
    const std::array<std::pair<std::size_t, std::size_t>, 2> casi{{{10'000, 10'000}, {1'000'000, 100'000}}};
    for (auto [chiesta, attesa] : casi) {
        auto t = crea(10, 2, chiesta);
        righe_numerate(t, static_cast<int>(attesa) + 50);
        t.scorri_vista(INT_MAX / 2);
        EXPECT_EQ(t.emulatore().spostamento(), attesa);
        // The oldest line kept is the one `attesa` lines above the screen.
        EXPECT_EQ(testo_riga(t, 0), std::to_string(attesa + 50 + 1 - 2 - attesa));
    }
}

// Long lines fill several of the history's blocks, the ring wraps, and lines taken back by a taller screen leave
// room that later lines reuse: every line must still read back in order.
TEST(Terminale, StoriaLungaInOrdine) {
    auto riga = [](int i) { return std::to_string(i) + std::string(static_cast<std::size_t>(i % 190), 'x'); };
    auto controlla = [&](Terminale& t, int ultima) {
        std::size_t n = t.emulatore().righe_storia();
        ASSERT_EQ(n, 500u);
        for (std::size_t k = 0; k < n; k += 7) {
            t.scorri_in_fondo();
            t.scorri_vista(static_cast<std::int32_t>(n - k));
            ASSERT_EQ(testo_riga(t, 0), riga(ultima - static_cast<int>(n - 1 - k))) << k;
        }
        t.scorri_in_fondo();
    };
    auto t = crea(200, 3, 500);
    std::string s;
    for (int i = 0; i < 2000; ++i) s += riga(i) + "\r\n";
    scrivi(t, s);
    controlla(t, 1997);
    prova::ridimensiona(t, 200, 10);
    EXPECT_EQ(t.emulatore().righe_storia(), 493u);
    EXPECT_EQ(testo_riga(t, 0), riga(1991)) << "lines come back from the newest end of a wrapped ring";
    s.clear();
    for (int i = 2000; i < 2020; ++i) s += riga(i) + "\r\n";
    scrivi(t, s);
    controlla(t, 2010);
    EXPECT_EQ(testo_riga(t, 8), riga(2019));
}

TEST(Terminale, ScorrimentoDellaVista) {
    auto t = crea(10, 3, 1000);
    righe_numerate(t, 202);  // 200 lines go into the history
    EXPECT_EQ(t.emulatore().righe_storia(), 200u);
    t.scorri_vista(1000);
    EXPECT_EQ(t.emulatore().spostamento(), 200u);
    EXPECT_EQ(testo_riga(t, 0), "0");
    t.scorri_in_fondo();
    t.scorri_vista(2);
    EXPECT_EQ(t.emulatore().spostamento(), 2u);
    EXPECT_EQ(testo_riga(t, 0), "198");
    t.righe_cambiate();
    t.scorri_vista(-5);
    EXPECT_EQ(t.emulatore().spostamento(), 0u);
    EXPECT_EQ(t.righe_cambiate().size(), 3u) << "a view that moved is damaged whole";
    EXPECT_EQ(t.righe_cambiate().size(), 1u);
    t.scorri_vista(-1);
    EXPECT_EQ(t.righe_cambiate().size(), 1u) << "an offset that did not change damages nothing";
}

TEST(Terminale, DanniDelleRighe) {
    auto t = crea(10, 5);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3, 4})) << "all at first";
    EXPECT_EQ(numeri(t.righe_cambiate()), std::vector<std::uint16_t>{0}) << "the cursor's line only";
    scrivi(t, "\x1b[3;1Hx");
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 2})) << "the line left and the line written";
    scrivi(t, "\x1b[5;1Hy\x1b[2;1H");
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{1, 2, 4}));
    scrivi(t, "\x1b[4h");
    EXPECT_TRUE(t.emulatore().danni().tutto) << "insert mode damages everything";
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3, 4})) << "and every line is sent";
    scrivi(t, "\x1b[4l");
    t.righe_cambiate();
    t.scorri_vista(0);
    scrivi(t, "\r\n\r\n\r\n\r\n");  // scrolls: the whole screen moves
    EXPECT_TRUE(t.emulatore().danni().tutto);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3, 4})) << "line 0 too, blank before";
}

// Whenever the core answers that everything is damaged, every line of the view is reported, also those that read
// exactly as they were last reported (here every line reads "ab" before and after each step); the next report is
// back to the damaged lines that read otherwise, so an equal rewrite sends the cursor's line alone.
TEST(Terminale, TuttoDanneggiatoRiportaOgniRiga) {
    struct Caso {
        const char* nome;
        std::function<void(Terminale&)> passo;
    };
    const Caso casi[] = {
        {"insert mode", [](Terminale& t) { scrivi(t, "\x1b[4h"); }},
        {"the view one line back", [](Terminale& t) { t.scorri_vista(1); }},
        {"the view back and at the bottom again", [](Terminale& t) { t.scorri_vista(2); t.scorri_in_fondo(); }},
        {"a whole-screen scroll", [](Terminale& t) { scrivi(t, "\r\nab"); }},
        {"the alternate screen and back", [](Terminale& t) { scrivi(t, "\x1b[?1049h\x1b[?1049l"); }},
    };
    const std::vector<std::uint16_t> tutte{0, 1, 2, 3, 4};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto t = crea(10, 5, 100);
        scrivi(t, "ab\r\nab\r\nab\r\nab\r\nab\r\nab\r\nab");  // two lines of "ab" in the history too
        t.righe_cambiate();
        c.passo(t);
        EXPECT_TRUE(t.emulatore().danni().tutto);
        EXPECT_EQ(numeri(t.righe_cambiate()), tutte);
        for (std::uint16_t y = 0; y < 5; ++y) EXPECT_EQ(testo_riga(t, y), "ab") << y;
        t.scorri_in_fondo();
        t.righe_cambiate();
        scrivi(t, "\x1b[4l\x1b[Hab\x1b[2;1Hab\x1b[5;3H");
        EXPECT_FALSE(t.emulatore().danni().tutto);
        EXPECT_EQ(numeri(t.righe_cambiate()), std::vector<std::uint16_t>{4}) << "an equal rewrite";
    }
}

// A damaged line is reported when it reads otherwise than it was last reported: any cell's character, colour word
// or attribute bit, its zero-width characters, its soft wrap. A change of screen damages everything, and then every
// line is reported. One screen goes through the steps in order; after each step the cursor is back on line 4, which
// is reported every time.
TEST(Terminale, RiportateSoloLeRigheCheSiLeggonoDiverse) {
    struct Passo {
        const char* nome;
        std::string ingresso;
        std::vector<std::uint16_t> attese;
    };
    const Passo passi[] = {
        {"the same cells written again", "\x1b[Ha0\r\na1\r\na2\r\na3", {4}},
        {"erased and written again", "\x1b[2;1H\x1b[2Ka1\x1b[3;1H\x1b[Ka2", {4}},
        {"a character", "\x1b[Hb0", {0, 4}},
        {"bold only", "\x1b[2;1H\x1b[1ma1\x1b[m", {1, 4}},
        {"a foreground colour only", "\x1b[3;1H\x1b[31ma2\x1b[m", {2, 4}},
        {"a background colour only", "\x1b[4;1H\x1b[48;5;17ma3\x1b[m", {3, 4}},
        {"inverse only, on a blank cell", "\x1b[1;9H\x1b[7m \x1b[m", {0, 4}},
        {"a palette colour turned direct", "\x1b[4;1H\x1b[48;2;0;0;95ma3\x1b[m", {3, 4}},
        {"a combining mark only", "\x1b[2;2H\xcc\x81", {1, 4}},
        {"a soft wrap only", "\x1b[3;1H\x1b[31ma2\x1b[m        \x1b[48;2;0;0;95ma3\x1b[m", {2, 4}},
        {"changed and changed back before the report", "\x1b[Hzz\x1b[Hb0", {4}},
        {"an erase of a line already blank", "\x1b[5;1H\x1b[2K\x1b[4;5H\x1b[K", {4}},
        {"a scroll region moved up a line", "\x1b[1;3r\x1b[3;1H\n\x1b[r", {0, 1, 2, 4}},
        {"the alternate screen and back within one report: everything damaged", "\x1b[?1049h\x1b[2Jx\x1b[?1049l",
         {0, 1, 2, 3, 4}},
        {"the alternate screen: every line, the one blank on both too", "\x1b[?1049h", {0, 1, 2, 3, 4}},
        {"the primary screen again", "\x1b[?1049l", {0, 1, 2, 3, 4}},
        {"an erase of the line blank on both", "\x1b[3;1H\x1b[2K", {4}},
    };
    auto t = crea(10, 5);
    scrivi(t, "a0\r\na1\r\na2\r\na3\x1b[5;1H");
    t.righe_cambiate();
    for (const auto& p : passi) {
        scrivi(t, p.ingresso + "\x1b[5;1H");
        EXPECT_EQ(numeri(t.righe_cambiate()), p.attese) << p.nome;
    }
}

// What a view moved into the history, a size change and a reset report, when the lines may read as before.
TEST(Terminale, RiportateDopoVistaDimensioniEAzzeramento) {
    auto t = crea(10, 3, 100);
    righe_numerate(t, 10);  // "8", "9" and the cursor's blank line
    t.righe_cambiate();
    t.scorri_vista(1);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2})) << "each line of the view moved";
    t.scorri_in_fondo();
    t.scorri_vista(1);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2})) << "back and forth: every line";
    t.scorri_in_fondo();
    t.righe_cambiate();
    prova::ridimensiona(t, 10, 4);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3})) << "a new size sends every line";
    prova::ridimensiona(t, 12, 4);
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3})) << "also when only wider";
    scrivi(t, "\x1b" "c");
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3})) << "a reset clears every line";
    scrivi(t, "\x1b" "c");
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{0, 1, 2, 3})) << "a second one too";
}

TEST(Terminale, DanniConVistaSpostata) {
    auto t = crea(10, 3, 100);
    righe_numerate(t, 10);
    t.scorri_vista(1);
    t.righe_cambiate();
    scrivi(t, "\x1b[1;1Hz");  // core line 0 is view line 1; core line 2 is pushed below the view
    EXPECT_EQ(numeri(t.righe_cambiate()), (std::vector<std::uint16_t>{1}));
}

TEST(Terminale, TitoliFiltrati) {
    EXPECT_EQ(pulisci_titolo("a\x07" "b"), "ab");
    EXPECT_EQ(pulisci_titolo(std::string(300, 'x')), std::string(256, 'x'));
    EXPECT_EQ(pulisci_titolo("\x01\x1f\x7f\xc2\x80\xc2\x9f"), "");
    EXPECT_EQ(pulisci_titolo(std::string(300, 'x') + "\x01"), std::string(256, 'x'));
    std::string cinesi;
    for (int i = 0; i < 300; ++i) cinesi += "中";
    std::string attesi;
    for (int i = 0; i < 256; ++i) attesi += "中";
    EXPECT_EQ(pulisci_titolo(cinesi), attesi) << "characters, not bytes";
}

TEST(Terminale, AvvisiPerLInterfaccia) {
    using E = EventoTerminale;
    const std::pair<std::string, std::vector<E>> casi[] = {
        {"\x1b]2;ciao\x07", {E{E::Titolo{"ciao"}}}},
        {"\x1b]0;a\xc2\x85" "b\x1b\\", {E{E::Titolo{"ab"}}}},
        {"\x1b]2;\x01\x02\x07", {E{E::Titolo{""}}}},
        {"\x1b]2;x\x07\x1b" "c", {E{E::Titolo{"x"}}, E{E::Titolo{std::nullopt}}}},
        {"\x1b[22t\x1b]2;nuovo\x07\x1b[23t", {E{E::Titolo{"nuovo"}}, E{E::Titolo{std::nullopt}}}},
        {"\x07", {E{E::Campanello{}}}},
        {"\x1b]52;c;aGVsbG8=\x07", {E{E::Appunti{"hello"}}}},
        {"\x1b]52;c;aGVsbG8\x07", {E{E::Appunti{"hello"}}}},
        {"\x1b]52;c;?\x07", {}},
        {"\x1b]1;icona\x07", {}},
    };
    for (const auto& [ingresso, attesi] : casi) {
        auto t = crea(10, 2);
        scrivi(t, ingresso);
        EXPECT_EQ(t.prendi_eventi(), attesi) << ingresso.substr(1);
        EXPECT_TRUE(t.prendi_eventi().empty());
    }
}

std::string base64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        r += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        r += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        r += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return r;
}

TEST(Terminale, AppuntiFinoAUnMegabyte) {
    for (std::size_t n : {std::size_t(1) << 20, (std::size_t(1) << 20) + 1}) {
        auto t = crea(10, 2);
        scrivi(t, "\x1b]52;c;" + base64(std::string(n, 'q')) + "\x07");
        auto eventi = t.prendi_eventi();
        if (n <= Ascoltatore::massimo_appunti) {
            ASSERT_EQ(eventi.size(), 1u);
            EXPECT_EQ(std::get<EventoTerminale::Appunti>(eventi[0].valore).testo.size(), n);
        } else {
            EXPECT_TRUE(eventi.empty());
        }
    }
}

TEST(Terminale, RispostaDimensioniInPixel) {
    auto t = crea(120, 40);
    scrivi(t, "\x1b[14t");
    EXPECT_EQ(t.prendi_risposte(), "\x1b[4;0;0t");
    t.ridimensiona(t.colonne(), t.righe(), 9 + 18 * 65536);
    scrivi(t, "\x1b[14t");
    EXPECT_EQ(t.prendi_risposte(), "\x1b[4;720;1080t");
    t.ridimensiona(t.colonne(), t.righe(), 1000 + 1000 * 65536);  // 40,000 x 120,000: each product wraps at 16 bits
    scrivi(t, "\x1b[14t");
    EXPECT_EQ(t.prendi_risposte(), "\x1b[4;" + std::to_string(40000) + ";" + std::to_string(120000 % 65536) + "t");
}

TEST(Terminale, RigaConCombinanteELargo) {
    auto t = crea(6, 1);
    scrivi(t, "e\xcc\x81中");
    auto r = t.riga_schermo(0);
    ASSERT_EQ(r.extra.size(), 1u);
    EXPECT_EQ(r.extra[0], (ExtraRiga{"\xcc\x81", 0}));
    EXPECT_EQ(r.celle[0][0], U'e');
    EXPECT_EQ(r.celle[1][3], attributo::largo);
    EXPECT_EQ(r.celle[2][3], attributo::spaziatore);
}

TEST(Terminale, RidimensionaSenzaPerdereLeRighe) {
    auto t = crea(10, 4, 100);
    scrivi(t, "a\r\nb\r\nc\r\nd");
    prova::ridimensiona(t, 5, 2);
    EXPECT_EQ(prova::testo_schermo(t), "c|d|");
    EXPECT_EQ(t.emulatore().cursore_riga(), 1);
    prova::ridimensiona(t, 5, 4);
    EXPECT_EQ(prova::testo_schermo(t), "a|b|c|d|") << "lines come back from the history";
    EXPECT_EQ(t.emulatore().cursore_riga(), 3);
    scrivi(t, "\x1b[1;1H中中");
    prova::ridimensiona(t, 3, 4);
    EXPECT_EQ(testo_riga(t, 0), "中") << "a wide character cut in half goes";
}

// A line that scrolls off and comes back round as a new bottom line keeps nothing of what it held: text, colours
// of written cells, cells erased with a background colour.
TEST(Terminale, RigaRiusataPulita) {
    const std::array<std::string, 3> contenuti{"\x1b[31;44mrosso su blu\x1b[0m", "\x1b[42m\x1b[K\x1b[0m",
                                               "ab\x1b[43m\x1b[5X\x1b[0mcd"};
    for (const auto& c : contenuti) {
        auto t = crea(20, 3);
        scrivi(t, c + "\r\n\r\n\r\n\x1b[0m");
        for (std::uint16_t y = 0; y < 3; ++y)
            for (const auto& cella : t.riga_schermo(y).celle)
                EXPECT_EQ(cella, (std::array<std::uint32_t, 4>{' ', colore::testo, colore::sfondo, 0})) << c << " riga " << y;
        EXPECT_EQ(testo_riga(t, 0), "");
    }
}

// A line feed at the bottom brings in a line of blanks on the pen's background, whatever the line held before.
TEST(Terminale, RigaNuovaInFondoSulloSfondoDellaPenna) {
    auto t = crea(6, 2);
    scrivi(t, "abc\r\ndef\x1b[44m\r\n");
    EXPECT_EQ(testo_riga(t, 0), "def");
    for (const auto& cella : t.riga_schermo(1).celle)
        EXPECT_EQ(cella, (std::array<std::uint32_t, 4>{' ', colore::testo, 4, 0}));
    scrivi(t, "\x1b[0m\r\n");
    for (const auto& cella : t.riga_schermo(1).celle)
        EXPECT_EQ(cella, (std::array<std::uint32_t, 4>{' ', colore::testo, colore::sfondo, 0}));
}

TEST(Terminale, AggiornamentoSincronizzatoLimitato) {
    auto t = crea(10, 1);
    scrivi(t, "\x1b[?2026h");
    std::string blocco(Analizzatore::buffer_aggiornamento - 1, 'x');
    scrivi(t, blocco);
    EXPECT_TRUE(t.in_aggiornamento());
    EXPECT_EQ(testo_riga(t, 0), "");
    scrivi(t, "yz");  // the buffer is full: the core ends the update and shows what it held
    EXPECT_FALSE(t.in_aggiornamento());
    EXPECT_EQ(testo_riga(t, 0), "xyz");
}

}  // namespace
}  // namespace tessivar::terminale
