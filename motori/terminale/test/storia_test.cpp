// The history keeps lines packed and gives back the same cells: read for the view, taken back by a taller screen,
// after the ring has wrapped and blocks have been reused, and with the style ids rewritten by a compaction.
#include "motori/terminale/test/aiuto.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tessivar::terminale {
namespace {

struct Linea {
    std::vector<Cella> celle;
    std::vector<Extra> extra;
    bool a_capo = false;
};

constexpr std::uint32_t spaziatore = ' ' | Cella::spaziatore;

Cella largo(char32_t c, std::uint32_t stile) { return Cella{c | Cella::largo, stile}; }

// A line as the emulator leaves them: ASCII and other narrow characters, wide characters with their spacers,
// combining marks on some cells, a few styles in runs of any length, sometimes a soft wrap.
Linea casuale(std::mt19937& g, std::size_t colonne) {
    static const char32_t stretti[] = {U'a', U'Z', U'~', U'é', U'ß', U'Ж', U'─', U'€', U'Ω', U'ｱ'};
    static const char32_t larghi[] = {U'中', U'文', U'가', U'あ', 0x1F600, 0x20000};
    static const char32_t segni[] = {0x301, 0x308, 0x200D, 0xFE0F, 0x1F3FB};
    Linea l;
    l.a_capo = g() % 3 == 0;
    std::uint32_t stile = 0;
    const std::size_t n = g() % (colonne + 1);
    while (l.celle.size() < n) {
        if (g() % 5 == 0) stile = g() % 4 == 0 ? 0 : static_cast<std::uint32_t>(g() % 70'000);
        const unsigned tipo = g() % 10;
        if (tipo < 5) {
            l.celle.push_back(Cella{static_cast<std::uint32_t>(0x20 + g() % 0x5F), stile});
        } else if (tipo < 7) {
            const char32_t c = stretti[g() % std::size(stretti)];
            l.celle.push_back(Cella{c, stile});
        } else if (l.celle.size() + 1 < n) {
            l.celle.push_back(largo(larghi[g() % std::size(larghi)], stile));
            l.celle.push_back(Cella{spaziatore, stile});
        }
        if (!l.celle.empty() && g() % 8 == 0) {
            const auto colonna = static_cast<std::uint16_t>(l.celle.size() - 1 - ((l.celle.back().c & Cella::spaziatore) ? 1 : 0));
            if (l.extra.empty() || l.extra.back().colonna < colonna) {
                std::u32string t;
                for (unsigned k = 1 + g() % 3; k > 0; --k) t.push_back(segni[g() % std::size(segni)]);
                l.extra.push_back(Extra{colonna, t});
            }
        }
    }
    return l;
}

// Cells the text alone cannot say, as a resize or a cut may leave them, and values no character has.
std::vector<Linea> irregolari() {
    return {
        {{Cella{spaziatore, 3}, Cella{'a', 0}}, {}, false},                          // a lone spacer first
        {{Cella{'a', 0}, largo(U'中', 5)}, {}, true},                                   // a wide character at the end
        {{largo(U'中', 1), Cella{'b', 1}, Cella{spaziatore, 2}}, {}, false},           // parted from its spacer
        {{Cella{U'中', 0}, Cella{'x', 0}}, {}, false},                                  // wide, without the mark
        {{largo(U'a', 0), Cella{spaziatore, 0}}, {}, false},                           // narrow, with the mark
        {{Cella{0x10FFFF, 0}, Cella{0x1FFFFF, 7}, Cella{0xD800, 0}}, {}, false},        // past Unicode, a surrogate
        {{Cella{0xFFFFFFFF, 0xFFFFFFFF}, Cella{0x7FFFFFFF, 0}, Cella{U'中' | Cella::largo | Cella::spaziatore, 0}},
         {},
         false},
        {{Cella{0x301, 0}, Cella{0, 0}, Cella{0x7F, 0}}, {{0, U"\u0301"}, {2, U"\u0308\u0309"}}, false},  // zero width as cells
        {{largo(U'中', 0), Cella{spaziatore, 0}, Cella{'e', 0}}, {{1, U"\u0301"}, {2, U"\u0301"}}, true},  // mark on a spacer
        {{Cella{}, Cella{}, Cella{'a', 9}}, {{0, std::u32string(40, U'\u0301')}}, false},
        {{}, {}, true},
    };
}

void controlla(const Linea& attesa, const std::vector<Cella>& celle, const std::vector<Extra>& extra, bool a_capo,
               const std::string& dove) {
    ASSERT_EQ(celle.size(), attesa.celle.size()) << dove;
    for (std::size_t k = 0; k < celle.size(); ++k)
        ASSERT_EQ(celle[k], attesa.celle[k]) << dove << " cell " << k << ": " << std::hex << celle[k].c << " for "
                                             << attesa.celle[k].c;
    EXPECT_EQ(extra, attesa.extra) << dove;
    EXPECT_EQ(a_capo, attesa.a_capo) << dove;
}

void aggiungi(Storia& s, const Linea& l) {
    auto celle = l.celle;
    auto extra = l.extra.empty() ? nullptr : std::make_unique<std::vector<Extra>>(l.extra);
    s.aggiungi(celle, std::move(extra), l.a_capo);
    EXPECT_FALSE(extra);
    for (const auto& c : celle) ASSERT_EQ(c, Cella{}) << "the screen line is left blank";
}

TEST(Storia, LeRigheTornanoUguali) {
    std::mt19937 g(11);
    std::vector<Linea> righe = irregolari();
    for (int i = 0; i < 3000; ++i) righe.push_back(casuale(g, i % 3 ? 200 : 9));
    Storia s(righe.size());
    for (const auto& l : righe) aggiungi(s, l);
    ASSERT_EQ(s.size(), righe.size());
    RigaLetta letta;
    for (std::size_t i = 0; i < righe.size(); ++i) {
        s.leggi(i, letta);
        controlla(righe[i], letta.celle, letta.extra, letta.a_capo, "read " + std::to_string(i));
    }
    // Taken back newest first, as a taller screen takes them.
    for (std::size_t i = righe.size(); i-- > 0;) {
        std::vector<Cella> celle;
        std::unique_ptr<std::vector<Extra>> extra;
        bool a_capo = false;
        s.togli_ultima(celle, extra, a_capo);
        controlla(righe[i], celle, extra ? *extra : std::vector<Extra>{}, a_capo, "taken back " + std::to_string(i));
    }
    EXPECT_EQ(s.size(), 0u);
}

// A short ring over many long lines wraps and reuses its blocks; lines taken back leave room that later lines use.
TEST(Storia, AnelloEBlocchiRiusati) {
    std::mt19937 g(12);
    Storia s(300);
    std::vector<Linea> tenute;
    for (int giro = 0; giro < 6; ++giro) {
        for (int i = 0; i < 700; ++i) {
            tenute.push_back(casuale(g, 250));
            aggiungi(s, tenute.back());
        }
        for (int i = 0; i < 40; ++i) {
            std::vector<Cella> celle;
            std::unique_ptr<std::vector<Extra>> extra;
            bool a_capo = false;
            s.togli_ultima(celle, extra, a_capo);
            controlla(tenute.back(), celle, extra ? *extra : std::vector<Extra>{}, a_capo, "taken back");
            tenute.pop_back();
        }
    }
    ASSERT_EQ(s.size(), 260u);
    RigaLetta letta;
    for (std::size_t i = 0; i < s.size(); ++i) {
        s.leggi(i, letta);
        controlla(tenute[tenute.size() - s.size() + i], letta.celle, letta.extra, letta.a_capo, "after the rounds");
    }
    EXPECT_LT(s.memoria(), 300u * 250u * 3u) << "well under the 8 bytes a cell of unpacked lines";
}

TEST(Storia, StiliRimappati) {
    Storia s(10);
    const Linea l{{Cella{'a', 0}, Cella{'b', 4}, largo(U'中', 4), Cella{spaziatore, 9}, Cella{'c', 0}}, {}, false};
    aggiungi(s, l);
    // As the compaction does, the default style keeps its id.
    s.rimappa_stili([](std::uint32_t id) { return id == 0 ? 0 : id * 10 + 1; });
    RigaLetta letta;
    s.leggi(0, letta);
    Linea attesa = l;
    for (auto& c : attesa.celle)
        if (c.stile != 0) c.stile = c.stile * 10 + 1;
    controlla(attesa, letta.celle, letta.extra, letta.a_capo, "remapped");
}

// A program that cycles through direct colours fills the style table until it is compacted: the lines in the
// history keep their colours through the new ids.
TEST(Storia, ColoriDopoLaCompattazione) {
    auto t = prova::crea(20, 3, 200);
    auto colore = [](int i) { return std::to_string(i % 256) + ";" + std::to_string(i / 256 % 256) + ";7"; };
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\x1b[38;2;" + colore(i) + "mriga\x1b[0m " + std::to_string(i) + "\r\n";
    s += "\x1b[3;1H";
    for (int i = 0; i < 70'000; ++i) s += "\x1b[38;2;" + colore(1000 + i) + "mx\b";
    prova::scrivi(t, s);
    ASSERT_EQ(t.emulatore().righe_storia(), 98u);
    t.scorri_vista(98);
    for (int i = 0; i < 98; ++i) {
        if (i % 3 == 0 && i > 0) t.scorri_vista(-3);
        const auto r = t.riga_schermo(static_cast<std::uint16_t>(i % 3));
        ASSERT_EQ(prova::testo_riga(t, static_cast<std::uint16_t>(i % 3)), "riga " + std::to_string(i));
        EXPECT_EQ(r.celle[0][1], colore::diretto(static_cast<std::uint8_t>(i % 256), 0, 7)) << i;
        EXPECT_EQ(r.celle[5][1], colore::testo) << i;
    }
}

// Random screens of the emulator scrolled into the history: drawn from it, then pulled back by a taller screen,
// they show the cells they showed on the screen.
TEST(Storia, SchermiCasualiDalloSchermoEIndietro) {
    std::mt19937 g(13);
    const char* pezzi[] = {"\x1b[0m", "\x1b[1;31m", "\x1b[38;5;208;48;2;1;2;3m", "\x1b[4:3;7m", "中文", "가", "e\xcc\x81",
                           "a\xcc\x88\xcc\x81", "\xf0\x9f\x98\x80", "\xe2\x94\x80", "\x1b(0lqk\x1b(B", "\t", "\r\n", "  "};
    for (int giro = 0; giro < 20; ++giro) {
        auto t = prova::crea(static_cast<std::uint16_t>(20 + giro * 7), 8, 100);
        std::string s;
        for (int i = 0; i < 150; ++i) {
            s += pezzi[g() % std::size(pezzi)];
            s += std::string(g() % 12, static_cast<char>('a' + g() % 26));
        }
        prova::scrivi(t, s);
        const auto schermo = t.tutte_le_righe();
        const std::size_t prima = t.emulatore().righe_storia();
        prova::scrivi(t, "\x1b[0m\x1b[8S");  // the whole screen into the history
        ASSERT_EQ(t.emulatore().righe_storia(), prima + 8);
        t.scorri_vista(8);
        auto viste = t.tutte_le_righe();
        for (std::size_t y = 0; y < schermo.size(); ++y) {
            EXPECT_EQ(viste[y].celle, schermo[y].celle) << giro << " drawn, line " << y;
            EXPECT_EQ(viste[y].extra, schermo[y].extra) << giro << " drawn, line " << y;
        }
        t.scorri_in_fondo();
        prova::ridimensiona(t, t.colonne(), 16);
        for (std::uint16_t y = 0; y < 8; ++y) {
            const auto r = t.riga_schermo(y);
            EXPECT_EQ(r.celle, schermo[y].celle) << giro << " pulled back, line " << y;
            EXPECT_EQ(r.extra, schermo[y].extra) << giro << " pulled back, line " << y;
        }
    }
}

}  // namespace
}  // namespace tessivar::terminale
