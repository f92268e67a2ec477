// The emulator core fed with bytes: the screen text, cursor and cell attributes that result.
#include "motori/terminale/test/aiuto.hpp"

#include <gtest/gtest.h>

namespace tessivar::terminale {
namespace {

using prova::crea;
using prova::scrivi;
using prova::testo_schermo;

// One row of the table: the size of a new terminal, the bytes it is fed and what must be left.
// `schermo` is in the form of `testo_schermo`: each row's text without trailing blanks, closed by
// '|'. A blank row adds just the '|', so "ab|cd||" describes three rows.
struct Caso {
    const char* nome;
    std::uint16_t colonne, righe;
    std::string ingresso;
    std::string schermo;
    // Counted from zero, while the sequences count from one: "ESC [ 2;3 H" then X writes at row 1,
    // column 2 and leaves the cursor at 1, 3. After a character in the last column the cursor
    // stays on it until the next one wraps: "abcde" in five columns ends at 0, 4.
    std::uint16_t riga, colonna;  // cursor
};

TEST(Emulatore, SequenzeDanLoSchermoDiXterm) {
    // Some literals are split, as in "\x1b" "7", because a hex escape takes every hex digit that
    // follows: unsplit, the 7 would become part of the escape's value. Letters past F, as in
    // "\x1bM", need no split.
    const Caso casi[] = {
        {"testo e a capo", 10, 3, "ab\r\ncd", "ab|cd||", 1, 2},
        {"a capo automatico", 5, 3, "abcdefg", "abcde|fg||", 1, 2},
        {"ultima colonna in attesa", 5, 2, "abcde", "abcde||", 0, 4},
        {"scorrimento", 5, 3, "1\r\n2\r\n3\r\n4", "2|3|4|", 2, 1},
        {"posizione", 5, 3, "\x1b[2;3HX", "|  X||", 1, 3},
        {"posizione fuori schermo", 5, 3, "\x1b[99;99HX", "||    X|", 2, 4},
        {"cancella schermo", 5, 2, "abc\x1b[2J", "||", 0, 3},
        {"cancella fine schermo", 5, 2, "abc\r\nde\x1b[1;2H\x1b[J", "a||", 0, 1},
        {"cancella inizio schermo", 5, 2, "abc\r\nde\x1b[2;1H\x1b[1J", "| e|", 1, 0},
        {"cancella fine riga", 10, 1, "abcdef\x1b[1;3H\x1b[K", "ab|", 0, 2},
        {"cancella inizio riga", 10, 1, "abcdef\x1b[1;3H\x1b[1K", "   def|", 0, 2},
        {"cancella caratteri", 10, 1, "abcdef\x1b[1;2H\x1b[2X", "a  def|", 0, 1},
        {"inserisci caratteri", 10, 1, "abcdef\x1b[1;2H\x1b[2@", "a  bcdef|", 0, 1},
        {"inserisci oltre il bordo", 5, 1, "abcde\x1b[1;2H\x1b[2@", "a  bc|", 0, 1},
        {"elimina caratteri", 10, 1, "abcdef\x1b[1;2H\x1b[2P", "adef|", 0, 1},
        {"inserisci riga", 5, 3, "a\r\nb\r\nc\x1b[2H\x1b[L", "a||b|", 1, 0},
        {"elimina riga", 5, 3, "a\r\nb\r\nc\x1b[1H\x1b[M", "b|c||", 0, 0},
        {"regione di scorrimento", 5, 4, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3H\n", "1|3||4|", 2, 0},
        {"indice inverso in cima", 5, 2, "a\r\nb\x1b[H\x1bM", "|a|", 0, 0},
        {"scorri su e giu", 5, 3, "1\r\n2\r\n3\x1b[S", "2|3||", 2, 1},
        {"scorri giu", 5, 3, "1\r\n2\r\n3\x1b[2T", "||1|", 2, 1},
        {"tabulazione", 20, 1, "a\tb", "a       b|", 0, 9},
        {"tabulazione indietro", 20, 1, "abcdefghijk\x1b[Zx", "abcdefghxjk|", 0, 9},
        {"tabulazione azzerata", 20, 1, "\x1b[3g\tx", "                   x|", 0, 19},
        {"grafica DEC", 5, 1, "\x1b(0qxl\x1b(Bq", "─│┌q|", 0, 4},
        {"grafica DEC con SO", 5, 1, "\x1b)0\x0eq\x0fq", "─q|", 0, 2},
        {"grafica DEC ripristinata", 5, 1, "\x1b(0\x1b" "7\x1b(B\x1b" "8q", "─|", 0, 1},
        {"grafica DEC e riavvio", 5, 1, "\x1b(0\x1b" "cq", "q|", 0, 1},
        {"grafica DEC e riavvio morbido", 5, 1, "\x1b(0\x1b[!pq", "q|", 0, 1},
        {"carattere largo", 5, 1, "中x", "中x|", 0, 3},
        {"largo all'ultima colonna", 3, 2, "ab中", "ab|中|", 1, 2},
        {"segno combinante", 5, 1, "e\xcc\x81x", "e\xcc\x81x|", 0, 2},
        {"combinante dopo un largo", 5, 1, "中\xcc\x81", "中\xcc\x81|", 0, 2},
        {"UTF-8 non valido", 5, 1, "\xff" "a\xe4\xb8" "b", "\xef\xbf\xbd" "a\xef\xbf\xbd" "b|", 0, 4},
        {"surrogato rifiutato", 5, 1, "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|", 0, 3},
        {"schermo alternativo", 10, 2, "main\x1b[?1049halt", "    alt||", 0, 7},
        {"ritorno dal alternativo", 10, 2, "main\x1b[?1049halt\x1b[?1049l", "main||", 0, 4},
        {"ripeti", 10, 1, "a\x1b[3b", "aaaa|", 0, 4},
        {"inserimento", 10, 1, "abc\r\x1b[4hX", "Xabc|", 0, 1},
        {"inserimento concluso", 10, 1, "abc\r\x1b[4h\x1b[4lX", "Xbc|", 0, 1},
        {"inserimento e riavvio morbido", 10, 1, "abc\r\x1b[4h\x1b[!pX", "Xbc|", 0, 1},
        {"allineamento", 3, 2, "\x1b#8", "EEE|EEE|", 0, 0},
        {"metà di un largo sovrascritta", 5, 1, "中\x1b[1;2Hx", " x|", 0, 2},
        {"largo tagliato in coda da una parola", 5, 1, "a中\x1b[1;1Hxy", "xy|", 0, 2},
        {"largo inserito, metà sovrascritta", 5, 1, "\x1b[4h中\x1b[4l\x1b[1;2Hx", " x|", 0, 2},
        {"largo inserito, tagliato in coda", 5, 1, "\x1b[4h中\x1b[4l\x1b[1;1Hx", "x|", 0, 1},
        {"senza a capo automatico", 3, 2, "\x1b[?7labcdef", "abf||", 0, 2},
        {"CAN interrompe una sequenza", 5, 1, "\x1b[3\x18X", "X|", 0, 1},
        {"sequenza sconosciuta ignorata", 5, 1, "\x1b[?1;2zX\x1bP1$qm\x1b\\Y", "XY|", 0, 2},
        {"OSC non lascia tracce", 5, 1, "\x1b]2;titolo\x07X\x1b]0;t\x1b\\Y", "XY|", 0, 2},
        {"salva e ripristina cursore", 5, 2, "ab\x1b" "7\r\ncd\x1b" "8X", "abX|cd|", 0, 3},
        {"origine", 5, 4, "\x1b[2;3r\x1b[?6h\x1b[HX", "|X|||", 1, 1},
        {"a capo con riga nuova", 5, 2, "\x1b[20hab\ncd", "ab|cd|", 1, 2},
        {"backspace", 5, 1, "abc\b\bX", "aXc|", 0, 2},
        {"colonna e riga assolute", 5, 3, "\x1b[3GX\x1b[2dY", "  X|   Y||", 1, 4},
        {"movimenti relativi", 5, 3, "\x1b[2B\x1b[3CX\x1b[AY\x1b[5DZ", "|Z   Y|   X|", 1, 1},
        {"fermo al margine", 5, 4, "\x1b[2;3r\x1b[3H\x1b[9BX", "||X||", 2, 1},
        {"aggiornamento sincronizzato", 5, 1, "\x1b[?2026hAB", "|", 0, 0},
        {"aggiornamento concluso", 5, 1, "\x1b[?2026hAB\x1b[?2026lC", "ABC|", 0, 3},
    };
    for (const auto& c : casi) {
        // A new terminal for each row, since many inputs leave a mode, a scrolling region or a
        // character set behind that would change the next result.
        auto t = crea(c.colonne, c.righe);
        scrivi(t, c.ingresso);
        // The text leaves out the spacer of a wide character, so "中x" shows two characters while
        // the cursor stands at column 3; the cursor checks below catch an error in width that the
        // text hides.
        EXPECT_EQ(testo_schermo(t), c.schermo) << c.nome;
        EXPECT_EQ(t.emulatore().cursore_riga(), c.riga) << c.nome;
        EXPECT_EQ(t.emulatore().cursore_colonna(), c.colonna) << c.nome;
    }
}

// A sequence may be cut anywhere between two calls, so the parser has to keep its state from one
// to the next. The input has a colour, a three-byte character, an OSC string and a cursor move,
// and the result must equal that of the uncut input.
TEST(Emulatore, SequenzeSpezzateInPiuPezzi) {
    const std::string ingresso = "a\x1b[31mb\xe4\xb8\xad\x1b]2;x\x1b\\c\r\n\x1b[2;1Hd";
    auto intero = crea(10, 3);
    scrivi(intero, ingresso);
    // Both pieces are non-empty at each cut. A cut at 2 leaves a lone ESC at the end of the first
    // piece; one at 8 leaves only \xe4, which `multibyte` refuses because the character's three
    // bytes are not all there.
    for (std::size_t taglio = 1; taglio < ingresso.size(); ++taglio) {
        auto t = crea(10, 3);
        scrivi(t, ingresso.substr(0, taglio));
        scrivi(t, ingresso.substr(taglio));
        EXPECT_EQ(testo_schermo(t), testo_schermo(intero)) << taglio;
        // Cell 1 holds the red 'b': comparing the whole cell also shows a colour lost at the cut,
        // which the text cannot.
        EXPECT_EQ(t.riga_schermo(0).celle[1], intero.riga_schermo(0).celle[1]) << taglio;
    }
}

// Whole sequences take the parser's short cuts; byte by byte they take the state machine. Both must agree.
TEST(Emulatore, SequenzeInteroEAByte) {
    // This makes 41 parameters in 82 bytes, far beyond the 16 that `parametri_piani` looks at, so
    // the list falls to the byte loop of `csi_semplice`, which gives up once the count reaches
    // `Parametri::massimo`.
    std::string molti = "\x1b[";
    for (int i = 0; i < 40; ++i) molti += "1;";
    molti += "31mX";
    // Many of these are shapes `csi_semplice` must refuse before it calls the receiver: empty
    // parameters, colons, a '?' prefix, a control inside the sequence, a missing final byte. 99999
    // is accepted but held at 65535.
    const std::vector<std::string> casi = {
        "\x1b[1;31mX\x1b[mY",  "\x1b[1;mX",         "\x1b[;31mX",       "\x1b[2;5HX",  "\x1b[;5HX",
        "\x1b[99999;3HX",      "\x1b[4:3mX\x1b[0m", "\x1b[38:5:9mX",     "\x1b[?25lX",  "\x1b[2 qX",
        "\x1b[3;\r4HX",        "\x1b[1;31",         "\x1b[5C\x1b[1;2;3;4;7mX", molti,
        "ab\x1b[3Dc\x1b[0;1;33;44mZ\x1b[1@\x1b[KQ"};
    for (const auto& caso : casi) {
        auto intero = crea(10, 3);
        scrivi(intero, caso);
        auto t = crea(10, 3);
        // With one byte per call the fast path never has the three bytes it wants from an ESC on,
        // so each sequence goes through the state machine.
        for (char c : caso) scrivi(t, std::string(1, c));
        for (std::uint16_t y = 0; y < 3; ++y) {
            EXPECT_EQ(t.riga_schermo(y).celle, intero.riga_schermo(y).celle) << caso;
        }
        // Cursor position and visibility are compared apart, since "ESC [ ?25l" changes no cell.
        EXPECT_EQ(t.emulatore().cursore_colonna(), intero.emulatore().cursore_colonna()) << caso;
        EXPECT_EQ(t.emulatore().cursore_riga(), intero.emulatore().cursore_riga()) << caso;
        EXPECT_EQ(t.emulatore().cursore_visibile(), intero.emulatore().cursore_visibile()) << caso;
    }
}

// `sgr` is what stands between "ESC [" and 'm'; the other three are the expected words 1, 2 and 3
// of the cell, word 0 being the character.
struct CasoSgr {
    std::string sgr;
    std::uint32_t testo, sfondo, attributi;
};

TEST(Emulatore, AttributiEColori) {
    using namespace attributo;
    // 256 and 257 are the default text and background. 31 gives 1 and 91 gives 9, but 38;5;1 gives
    // 0x01000001, so the two ways of naming a colour stay distinct; a direct colour is 0x02
    // followed by its three bytes. In "58;2;9;9;9;3" the colour must consume its own parameters:
    // read singly, the 2 would dim and the 9s strike out.
    const CasoSgr casi[] = {
        {"", 256, 257, 0},
        {"31", 1, 257, 0},
        {"91;102", 9, 10, 0},
        {"38;5;100", 0x01000064, 257, 0},
        {"38;5;1", 0x01000001, 257, 0},
        {"38;2;1;2;3", 0x02010203, 257, 0},
        {"38:2::1:2:3", 0x02010203, 257, 0},
        {"38:2:1:2:3", 0x02010203, 257, 0},
        {"48:5:7", 256, 0x01000007, 0},
        {"1;2;3;4;7;8;9", 256, 257, grassetto | attenuato | corsivo | sottolineato | inverso | nascosto | barrato},
        {"4:3", 256, 257, sottolineato_ondulato},
        {"4:4", 256, 257, sottolineato_punti},
        {"4:5", 256, 257, sottolineato_tratti},
        {"21", 256, 257, sottolineato_doppio},
        {"4:2;24", 256, 257, 0},
        {"1;31;0", 256, 257, 0},
        {"1;2;22;39;49", 256, 257, 0},
        {"58;2;9;9;9;3", 256, 257, corsivo},
        {"38;5", 256, 257, 0},
    };
    for (const auto& c : casi) {
        auto t = crea(5, 1);
        // The X is needed because the pen is observed only through a cell written with it.
        scrivi(t, "\x1b[" + c.sgr + "mX");
        auto cella = t.riga_schermo(0).celle[0];
        EXPECT_EQ(cella[1], c.testo) << c.sgr;
        EXPECT_EQ(cella[2], c.sfondo) << c.sgr;
        EXPECT_EQ(cella[3], c.attributi) << c.sgr;
    }
}

TEST(Emulatore, LaCancellazionePrendeLoSfondoCorrente) {
    auto t = crea(4, 1);
    // Nothing is printed, so the cells' background can come only from the erase. The red is set
    // after it and must not reach cells already cleared.
    scrivi(t, "\x1b[44m\x1b[2J\x1b[31m");
    auto cella = t.riga_schermo(0).celle[3];
    EXPECT_EQ(cella[1], 256u);
    EXPECT_EQ(cella[2], 4u);
}

TEST(Emulatore, ModiECursore) {
    auto t = crea(5, 2);
    EXPECT_EQ(t.emulatore().bit_modi(), 0);
    scrivi(t, "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1049h\x1b[?1004h");
    // Seven modes are switched on, and together they fill the seven low bits: 1 + 2 + 4 + 8 + 16 +
    // 32 + 64 = 127.
    EXPECT_EQ(t.emulatore().bit_modi(), 127);
    scrivi(t, "\x1b[?1l\x1b>\x1b[?2004l\x1b[?1002l\x1b[?1006l\x1b[?1049l\x1b[?1004l\x1b[?1003h");
    // The seven are off again, so the 8 comes from ?1003 alone.
    EXPECT_EQ(t.emulatore().bit_modi(), 8);
    // Each shape differs from the one before it, so a sequence that was ignored would fail.
    const std::pair<const char*, FormaCursore> forme[] = {
        {"\x1b[4 q", FormaCursore::sottolineato}, {"\x1b[6 q", FormaCursore::barra},
        {"\x1b[0 q", FormaCursore::blocco},       {"\x1b[5 q", FormaCursore::barra},
        {"\x1b[2 q", FormaCursore::blocco},
    };
    for (auto [seq, forma] : forme) {
        scrivi(t, seq);
        // `seq + 1` keeps the raw ESC out of the failure message.
        EXPECT_EQ(t.emulatore().forma_cursore(), forma) << seq + 1;
    }
    scrivi(t, "\x1b[?25l");
    EXPECT_FALSE(t.emulatore().cursore_visibile());
}

TEST(Emulatore, AttributiDiLarghiEACapo) {
    auto t = crea(4, 2);
    // The wide character takes columns 0 and 1, 'a' and 'b' fill 2 and 3, and 'c' wraps to the
    // second row.
    scrivi(t, "中abc");
    auto r0 = t.riga_schermo(0);
    EXPECT_EQ(r0.celle[0][0], U'中');
    EXPECT_EQ(r0.celle[0][3], attributo::largo);
    EXPECT_EQ(r0.celle[1][3], attributo::spaziatore);
    // The wrap is marked on the last cell of the row that continues; the second row ends without
    // one, so its last cell has no attributes.
    EXPECT_EQ(r0.celle[3][3], attributo::a_capo);
    EXPECT_EQ(t.riga_schermo(1).celle[3][3], 0u);
}

TEST(Emulatore, ZeroLarghezzaLimitatiPerCella) {
    auto t = crea(5, 1);
    std::string s = "a";
    for (int i = 0; i < 10000; ++i) s += "\xcc\x81";
    scrivi(t, s);
    auto r = t.riga_schermo(0);
    // All the marks must share one entry, and the test stops here otherwise, since the next lines
    // read `extra[0]`.
    ASSERT_EQ(r.extra.size(), 1u);
    // The limit counts characters and `testo` holds UTF-8, where this mark takes two bytes.
    EXPECT_EQ(r.extra[0].testo.size(), Emulatore::massimi_zero_larghezza * 2);
    EXPECT_LE(r.extra[0].testo.size(), 65535u);
}

TEST(Emulatore, RispostePerIlServer) {
    // Colour replies give four hex digits per channel, so e6 becomes e6e6 and a lone 0 becomes
    // 0000, and they end as the request did, with BEL or with ESC \. In "10;?;?" the second '?'
    // asks for the next colour, 11. Requests that only set something add nothing to the reply.
    const std::pair<std::string, std::string> casi[] = {
        {"\x1b[c", "\x1b[?62;22c"},
        {"\x1b[>c", "\x1b[>1;10;0c"},
        {"\x1b[5n", "\x1b[0n"},
        {"\x1b[3;4H\x1b[6n", "\x1b[3;4R"},
        {"\x1b[18t", "\x1b[8;24;80t"},
        {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
        {"\x1b[?9999$p", "\x1b[?9999;0$y"},
        {"\x1b]4;1;?\x07", "\x1b]4;1;rgb:e6e6/e6e6/e6e6\x07"},
        {"\x1b]11;?\x1b\\", "\x1b]11;rgb:1010/1212/1616\x1b\\"},
        {"\x1b]10;?;?\x07", "\x1b]10;rgb:e6e6/e6e6/e6e6\x07\x1b]11;rgb:1010/1212/1616\x07"},
        {"\x1b]4;1;rgb:ff/80/0\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:ffff/8080/0000\x07"},
        {"\x1b]4;2;#102030\x07\x1b]4;2;?\x07", "\x1b]4;2;rgb:1010/2020/3030\x07"},
        {"\x1b]4;1;rgb:ff/80/0\x07\x1b]104\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:e6e6/e6e6/e6e6\x07"},
        {"\x1b[14t", "\x1b[4;0;0t"},
    };
    for (const auto& [ingresso, risposta] : casi) {
        // The size matters to one row: "ESC [ 18 t" must report 24 rows and 80 columns.
        auto t = crea(80, 24);
        scrivi(t, ingresso);
        EXPECT_EQ(t.prendi_risposte(), risposta) << ingresso.substr(1);
    }
}

}  // namespace
}  // namespace tessivar::terminale
