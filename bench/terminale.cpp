// Throughput of the terminal model (`alimenta` + `righe_cambiate`, one snapshot of the changed lines per 64 KiB,
// as the screen task takes frames) beside Debian's libvterm fed the same bytes in the same run, in alternation, at
// 80x24 and 200x50, on deterministic inputs: plain text, ls --color-like SGR-heavy lines, cursor-addressed
// full-screen updates, CJK. Then the memory of a 10,000-line history at 200 columns.
// Goals: >= 400 MB/s plain text, >= 150 MB/s SGR-heavy, >= 10x libvterm everywhere, <= 8 bytes per cell.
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
                benchmark::DoNotOptimize(t.righe_cambiate());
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

// Bytes per history cell after 10,000 lines scrolled off a 200-column screen: ordinary output (lines of varied
// length, some coloured) and the worst case of lines filled to the last column.
double byte_per_cella(bool piene) {
    auto t = tessivar::terminale::nuovo_terminale(200, 50, 10'000, Rgb{}, Rgb{});
    std::mt19937 g(5);
    std::string s;
    for (int i = 0; i < 10'050; ++i) {
        if (piene) {
            s += std::string(200, static_cast<char>('a' + i % 26));
            continue;
        }
        if (i % 5 == 0) s += "\x1b[01;34m" + parola(g) + "\x1b[0m ";
        std::size_t lunghezza = g() % 120;
        std::string riga;
        while (riga.size() < lunghezza) riga += parola(g) + " ";
        s += riga + "\r\n";
    }
    t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return static_cast<double>(t.emulatore().memoria_storia()) / (10'000.0 * 200.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-24s %12s %12s %8s\n", "ingresso", "nostro MB/s", "libvterm MB/s", "volte");
    for (const auto& [chiave, v] : confronto)
        if (v.first > 0 && v.second > 0)
            std::printf("%-24s %12.0f %12.1f %8.1f\n", chiave.c_str(), v.first, v.second, v.first / v.second);
    std::printf("\nstoria 10000 x 200: %.2f byte per cella (uscita ordinaria), %.2f (righe piene fino all'ultima colonna)\n",
                byte_per_cella(false), byte_per_cella(true));
    benchmark::Shutdown();
    return 0;
}
