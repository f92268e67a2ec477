// The model shows the same screen whatever pieces its input arrives in. Whole input takes the fast paths of
// ordinary output (runs of text, line ends, plain SGR and cursor sequences read in one go); one byte at a time
// takes the state machine alone. Both must leave the same cells, history, cursor and pen.
#include "motori/terminale/test/aiuto.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace tessivar::terminale {
namespace {

// Every line of the history and the screen, cell by cell, with the cursor; a final "X" shows the pen.
std::string stato(Terminale& t) {
    prova::scrivi(t, "X");
    std::ostringstream o;
    auto storia = static_cast<std::int32_t>(t.emulatore().righe_storia());
    t.scorri_vista(storia);
    for (std::int32_t cima = storia; cima >= 0; cima -= t.righe()) {
        for (std::uint16_t y = 0; y < t.righe(); ++y) {
            auto r = t.riga_schermo(y);
            o << r.riga << ':';
            for (const auto& c : r.celle) o << c[0] << '/' << c[1] << '/' << c[2] << '/' << c[3] << ' ';
            for (const auto& e : r.extra) o << '+' << e.colonna << e.testo;
            o << '\n';
        }
        t.scorri_vista(-static_cast<std::int32_t>(t.righe()));
    }
    o << "cursore " << t.emulatore().cursore_riga() << ',' << t.emulatore().cursore_colonna();
    return o.str();
}

std::string in_pezzi(const std::string& dati, std::size_t pezzo, std::uint16_t colonne, std::uint16_t righe) {
    auto t = prova::crea(colonne, righe, 200);
    for (std::size_t i = 0; i < dati.size(); i += pezzo) prova::scrivi(t, std::string_view(dati).substr(i, pezzo));
    return stato(t);
}

// The first line where two states part, for the failure message.
std::string prima_differenza(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    while (std::getline(ia, la) && std::getline(ib, lb))
        if (la != lb) return "\nintero:    " + la + "\na pezzi:   " + lb;
    return "\n(una delle due finisce prima)";
}

// Coloured words in every SGR form the fast paths may take or must leave alone, with cursor moves, wide and
// combining characters, the DEC graphics set, insert mode and broken sequences among them.
std::string misto() {
    std::mt19937 g(7);
    const char* pezzi[] = {"\x1b[0m",        "\x1b[m",           "\x1b[01;34m",      "\x1b[38;5;208m",
                           "\x1b[38;2;1;2;3m", "\x1b[48;5;17m",   "\x1b[4:3m",        "\x1b[1;;7m",
                           "\x1b[22;24;27m", "\x1b[39;49m",      "\x1b[97;100m",     "\x1b[38:2::10:20:30m",
                           "\x1b[5;3H",      "\x1b[K",           "\x1b[2@",          "\x1b[3P",
                           "\x1b[?25l",      "\x1b[?25h",        "\x1b(0lqk\x1b(B",  "\x1b[4hins\x1b[4l",
                           "\r\n",           "\r",               "\n",               "\t",
                           "\b",             "中文",             "e\xcc\x81",        "\xf0\x9f\x98\x80",
                           "\xe4\xb8",       "\x1b[3\x18",       "\x1b[12;",         "\x1b[1$m",
                           "\x1b[?1;2m",     "\x1b[65535;70000m", "\x1b[2b",          "\x1b]0;titolo\x07",
                           "\x1b[?7l",       "\x1b[?7h",         "\x1b[2;8r",        "\x1b[r",
                           "\x1b" "7",       "\x1b" "8",         "\x1b[48;2;9;9;9m\x1b[K",
                           // Parameter lists of every length around what one 16-byte look takes, and values of four
                           // and five digits.
                           "\x1b[1;2;3;4;5;6;7;8m", "\x1b[1;2;3;4;5;6;7;89m", "\x1b[9999;1m", "\x1b[12345;4m",
                           "\x1b[0001;0031m", "\x1b[38;2;255;128;0m", "\x1b[;1m", "\x1b[1;m", "\x1b[10;20H",
                           "\x1b[3;70H", "\x1b[1;2\x1b[0m",
                           "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
                           "32;33;34m",
                           // Three-byte characters whose lead byte bounds the next: valid and not.
                           "\xe0\xa4\x85", "\xed\x9f\xbf", "\xed\xa0\x80", "\xe0\x80\x80", "\xef\xbf\xbd",
                           // DEL and stray bytes between characters.
                           "\x7f", "\xe4\xb8\xad\x7f", "\xe4\xb8\xad\x80x", "\xc3"};
    std::string s;
    for (int i = 0; i < 3000; ++i) {
        s += pezzi[g() % std::size(pezzi)];
        std::string parola(1 + g() % 12, 'a');
        for (auto& c : parola) c = static_cast<char>('a' + g() % 26);
        s += parola;
    }
    return s;
}

TEST(Pezzi, InteroComeByteAByte) {
    std::vector<std::pair<std::string, std::string>> ingressi{{"misto", misto()}};
    for (const char* nome : {"ls", "vim", "less", "htop", "git", "unicode"})
        ingressi.emplace_back(nome, prova::registrazione(nome));
    for (const auto& [nome, dati] : ingressi) {
        ASSERT_FALSE(dati.empty()) << nome;
        for (auto [colonne, righe] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {13, 5}}) {
            auto intero = in_pezzi(dati, dati.size(), colonne, righe);
            for (std::size_t pezzo : {1, 7}) {
                auto a_pezzi = in_pezzi(dati, pezzo, colonne, righe);
                EXPECT_TRUE(intero == a_pezzi) << nome << " " << colonne << "x" << righe << " a pezzi di " << pezzo
                                               << prima_differenza(intero, a_pezzi);
            }
        }
    }
}

// Coloured output repeats a few SGR lists from the default pen, which the fast path knows again by their bytes:
// each list of the table, on its own and after another pen, several times over, lands as read the long way (one
// byte at a time), also lists that read the same (a leading zero) or that share their first bytes.
TEST(Pezzi, ListeSgrRipetute) {
    const char* liste[] = {"01;34", "01;32", "1;34", "34", "00", "0", "1;;7", ";1", "1;", "12345;4", "40;33;01",
                           "38;5;208", "38;5;20", "38;2;10;200;30", "4:3", "99999999", "1;2;3;4"};
    std::string s;
    for (int giro = 0; giro < 4; ++giro) {
        for (const char* lista : liste) {
            s += std::string("\x1b[0m\x1b[") + lista + "mparola\x1b[0m  ";
            s += std::string("\x1b[7m\x1b[") + lista + "maltra ";  // from a pen that is not the default
        }
        s += "\r\n";
    }
    for (auto [colonne, righe] : {std::pair<std::uint16_t, std::uint16_t>{300, 8}, {40, 3}}) {
        const auto intero = in_pezzi(s, s.size(), colonne, righe);
        const auto a_byte = in_pezzi(s, 1, colonne, righe);
        EXPECT_TRUE(intero == a_byte) << colonne << "x" << righe << prima_differenza(intero, a_byte);
    }
}

// A synchronized update ends at the parsed mode reset, wherever 2026 stands in its list, and only there: the same
// screen whole, split in two at every byte, and one byte at a time.
TEST(Pezzi, AggiornamentoSincronizzatoAOgniTaglio) {
    struct Caso {
        const char* nome;
        std::string ingresso;
        std::string schermo;
        bool cursore;
    };
    const std::vector<Caso> casi{
        {"da solo", "\x1b[?2026hAB\x1b[?2026lC", "ABC|", true},
        {"ultimo della lista", "\x1b[?25;2026hAB\x1b[?25;2026lC", "ABC|", false},
        {"primo della lista", "\x1b[?2026;25hAB\x1b[?2026;25lC", "ABC|", false},
        {"in mezzo", "\x1b[?2026hAB\x1b[?1;2026;7lC", "ABC|", true},
        {"con sequenze trattenute", "\x1b[?2026h\x1b[31mA\x1b]0;t\x07" "B\x1b[?2026lC", "ABC|", true},
        {"non privato: resta", "\x1b[?2026hAB\x1b[2026lC", "|", true},
        {"altro modo: resta", "\x1b[?2026hAB\x1b[?20261lC", "|", true},
        {"interrotto: resta", "\x1b[?2026hAB\x1b[?20\x18" "26lC", "|", true},
        {"con intermedio: resta", "\x1b[?2026hAB\x1b[?2026$lC", "|", true},
    };
    for (const auto& c : casi) {
        auto verifica = [&](Terminale& t, const std::string& come) {
            EXPECT_EQ(prova::testo_schermo(t), c.schermo) << c.nome << " " << come;
            EXPECT_EQ(t.emulatore().cursore_visibile(), c.cursore) << c.nome << " " << come;
        };
        auto intero = prova::crea(5, 1);
        prova::scrivi(intero, c.ingresso);
        verifica(intero, "intero");
        for (std::size_t taglio = 1; taglio < c.ingresso.size(); ++taglio) {
            auto t = prova::crea(5, 1);
            prova::scrivi(t, std::string_view(c.ingresso).substr(0, taglio));
            prova::scrivi(t, std::string_view(c.ingresso).substr(taglio));
            verifica(t, "tagliato a " + std::to_string(taglio));
        }
        auto a_byte = prova::crea(5, 1);
        for (char b : c.ingresso) prova::scrivi(a_byte, std::string_view(&b, 1));
        verifica(a_byte, "a byte");
    }
}

}  // namespace
}  // namespace tessivar::terminale
