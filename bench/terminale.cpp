// Throughput of the terminal model (`alimenta` + `righe_cambiate_vista`, the changed lines per 64 KiB as the screen
// task takes them for its frames) beside Debian's libvterm fed the same bytes in the same run, in alternation, at
// 80x24 and 200x50, on deterministic inputs: plain text, ls --color-like SGR-heavy lines, cursor-addressed
// full-screen updates, CJK. Then the memory of a 10,000-line history at 200 columns for three kinds of output, and
// the time a page of it takes to scroll back and draw.
// Goals: >= 600 MB/s plain text at 200x50, >= 150 MB/s SGR-heavy, >= 10x libvterm everywhere; a history of lines
// full to their width with a colour per line at <= 2.5 bytes per cell and no kind above what it took unpacked; a
// page scrolled back in < 2 ms.
#include "motori/terminale/terminale.hpp"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

using tessivar::terminale::Rgb;
using tessivar::terminale::Terminale;

constexpr std::size_t dimensione_ingresso = 8 << 20;
constexpr std::size_t pezzo = 64 << 10;

std::string parola(std::mt19937& g) {
    static const char* lettere = "abcdefghijklmnopqrstuvwxyz";
    std::string s(3 + g() % 8, 'a');
    for (auto& c : s) c = lettere[g() % 26];
    return s;
}

std::string testo_semplice() {
    std::mt19937 g(1);
    std::string s;
    while (s.size() < dimensione_ingresso) {
        std::size_t lunghezza = 20 + g() % 60, inizio = s.size();
        while (s.size() - inizio < lunghezza) s += parola(g) + " ";
        s += "\r\n";
    }
    return s;
}

std::string sgr_pesante() {
    std::mt19937 g(2);
    const char* colori[] = {"01;34", "01;32", "01;36", "00", "40;33;01", "01;35", "38;5;208", "38;2;10;200;30"};
    std::string s;
    while (s.size() < dimensione_ingresso) {
        for (int i = 0; i < 6; ++i) s += std::string("\x1b[0m\x1b[") + colori[g() % 8] + "m" + parola(g) + "\x1b[0m  ";
        s += "\r\n";
    }
    return s;
}

std::string schermo_intero(int colonne, int righe) {
    std::mt19937 g(3);
    std::string s;
    while (s.size() < dimensione_ingresso) {
        for (int r = 1; r <= righe; ++r) {
            s += "\x1b[" + std::to_string(r) + ";1H\x1b[3" + std::to_string(g() % 8) + "m";
            std::string riga;
            while (static_cast<int>(riga.size()) < colonne - 2) riga += parola(g) + " ";
            s += riga.substr(0, colonne - 2);
        }
    }
    return s;
}

std::string cjk() {
    std::mt19937 g(4);
    std::string s;
    while (s.size() < dimensione_ingresso) {
        for (int i = 0; i < 30; ++i) {
            char32_t c = 0x4E00 + g() % 0x5000;
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        s += "\r\n";
    }
    return s;
}

const std::string& ingresso(int tipo, int colonne, int righe) {
    static std::map<std::tuple<int, int, int>, std::string> cache;
    auto chiave = std::make_tuple(tipo, tipo == 2 ? colonne : 0, tipo == 2 ? righe : 0);
    auto it = cache.find(chiave);
    if (it != cache.end()) return it->second;
    std::string s = tipo == 0 ? testo_semplice() : tipo == 1 ? sgr_pesante() : tipo == 2 ? schermo_intero(colonne, righe) : cjk();
    return cache.emplace(chiave, std::move(s)).first->second;
}

const char* nomi[] = {"testo", "sgr", "schermo_intero", "cjk"};
std::map<std::string, std::pair<double, double>> confronto;  // "tipo colonne x righe" -> [nostro, libvterm] MB/s

// Both models take the same input in alternation, whole passes each, and the best pass of each counts: a slow spell
// of the machine (this one is shared) then weighs on both sides instead of on one alone. Each side gets about the
// same machine time: ours, many times faster, makes passes until it has taken as long as libvterm's last one, so
// that a slow spell of a second or two cannot cover all of its passes while libvterm makes one. Six seconds give
// libvterm as many passes as it had when ours made three a round.
void Confronto(benchmark::State& stato) {
    int tipo = static_cast<int>(stato.range(0)), colonne = static_cast<int>(stato.range(1)),
        righe = static_cast<int>(stato.range(2));
    const auto& s = ingresso(tipo, colonne, righe);
    const auto* dati = reinterpret_cast<const std::uint8_t*>(s.data());
    auto t = tessivar::terminale::nuovo_terminale(colonne, righe, 10'000, Rgb{}, Rgb{});
    VTerm* vt = vterm_new(righe, colonne);
    vterm_set_utf8(vt, 1);
    VTermScreen* schermo = vterm_obtain_screen(vt);
    vterm_screen_reset(schermo, 1);
    double nostro = 1e9, libvterm = 1e9;
    for (auto _ : stato) {
        auto inizio = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < s.size(); i += pezzo) {
            vterm_input_write(vt, s.data() + i, std::min(pezzo, s.size() - i));
            vterm_screen_flush_damage(schermo);
        }
        const double loro = std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
        libvterm = std::min(libvterm, loro);
        double speso = 0;
        for (int passo = 0; passo < 3 || speso < loro; ++passo) {
            inizio = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < s.size(); i += pezzo) {
                t.alimenta(std::span(dati + i, std::min(pezzo, s.size() - i)));
                benchmark::DoNotOptimize(t.righe_cambiate_vista().size());
            }
            const double questo = std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
            nostro = std::min(nostro, questo);
            speso += questo;
        }
    }
    vterm_free(vt);
    auto& c = confronto[std::string(nomi[tipo]) + " " + std::to_string(colonne) + "x" + std::to_string(righe)];
    c = {s.size() / nostro / 1e6, s.size() / libvterm / 1e6};
    stato.counters["nostro_MB_s"] = c.first;
    stato.counters["libvterm_MB_s"] = c.second;
}

void argomenti(benchmark::internal::Benchmark* b) {
    for (int tipo = 0; tipo < 4; ++tipo)
        for (auto [c, r] : {std::pair{80, 24}, std::pair{200, 50}}) b->Args({tipo, c, r});
}

BENCHMARK(Confronto)->Apply(argomenti)->Unit(benchmark::kMillisecond)->MinTime(6.0);

// The output a history is measured with: ordinary (lines of varied length, some coloured), lines filled to the last
// of 200 columns with a colour change per line, and CJK lines of varied length.
enum class Uscita { ordinaria, piene_colorate, cjk };

std::string uscita_storia(Uscita tipo, int righe) {
    std::mt19937 g(5);
    std::string s;
    for (int i = 0; i < righe; ++i) {
        std::string riga;
        if (tipo == Uscita::piene_colorate) {
            while (riga.size() < 200) riga += parola(g) + " ";
            s += "\x1b[3" + std::to_string(1 + i % 7) + "m" + riga.substr(0, 200) + "\x1b[0m\r\n";
            continue;
        }
        if (tipo == Uscita::cjk) {
            for (std::size_t n = 10 + g() % 90; n > 0; --n) {
                const char32_t c = 0x4E00 + g() % 0x5000;
                riga += static_cast<char>(0xE0 | (c >> 12));
                riga += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                riga += static_cast<char>(0x80 | (c & 0x3F));
            }
            s += riga + "\r\n";
            continue;
        }
        if (i % 5 == 0) s += "\x1b[01;34m" + parola(g) + "\x1b[0m ";
        std::size_t lunghezza = g() % 120;
        while (riga.size() < lunghezza) riga += parola(g) + " ";
        s += riga + "\r\n";
    }
    return s;
}

Terminale con_storia(Uscita tipo) {
    auto t = tessivar::terminale::nuovo_terminale(200, 50, 10'000, Rgb{}, Rgb{});
    const std::string s = uscita_storia(tipo, 10'050);
    t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return t;
}

// Bytes per history cell after 10,000 lines scrolled off a 200-column screen.
double byte_per_cella(Uscita tipo) {
    return static_cast<double>(con_storia(tipo).emulatore().memoria_storia()) / (10'000.0 * 200.0);
}

// The view scrolled from the bottom of a full history to its top a page at a time, each page's frame lines taken
// as the screen task takes them: the mean and the slowest page, in milliseconds.
std::pair<double, double> scorrimento_pagine() {
    auto t = con_storia(Uscita::piene_colorate);
    t.righe_cambiate_vista();
    double totale = 0, peggiore = 0;
    int pagine = 0;
    for (;;) {
        const auto inizio = std::chrono::steady_clock::now();
        t.scorri_vista(t.righe());
        benchmark::DoNotOptimize(t.righe_cambiate_vista().size());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inizio).count();
        if (t.emulatore().spostamento() == 0) break;
        totale += ms;
        peggiore = std::max(peggiore, ms);
        ++pagine;
        if (t.emulatore().spostamento() == t.emulatore().righe_storia()) break;
    }
    return {totale / pagine, peggiore};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-24s %12s %12s %8s\n", "ingresso", "nostro MB/s", "libvterm MB/s", "volte");
    for (const auto& [chiave, v] : confronto)
        if (v.first > 0 && v.second > 0)
            std::printf("%-24s %12.0f %12.1f %8.1f\n", chiave.c_str(), v.first, v.second, v.first / v.second);
    // The unpacked history (8-byte cells, trailing blanks cut) took 2.74, 8.25 and 4.58 bytes per cell here.
    std::printf("\n%-40s %8s %10s %10s\n", "storia 10000 x 200, byte per cella", "nostro", "prima", "obiettivo");
    std::printf("%-40s %8.2f %10.2f %10s\n", "uscita ordinaria", byte_per_cella(Uscita::ordinaria), 2.74, "<= 2.74");
    std::printf("%-40s %8.2f %10.2f %10s\n", "righe piene, un colore per riga", byte_per_cella(Uscita::piene_colorate),
                8.25, "<= 2.5");
    std::printf("%-40s %8.2f %10.2f %10s\n", "CJK", byte_per_cella(Uscita::cjk), 4.58, "<= 4.58");
    const auto [media, peggiore] = scorrimento_pagine();
    std::printf("\nstoria intera a pagine, 200x50: %.3f ms per pagina in media, %.3f la peggiore (obiettivo < 2 ms)\n",
                media, peggiore);
    benchmark::Shutdown();
    return 0;
}
