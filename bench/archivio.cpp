// macchina_salva on an archive of 10,000 records: each save changes one machine and rewrites the whole file
// (serialise, seal, write a temporary file, flush it, rename). Reference: at most 20 ms per save.
#include "nucleo/modello/archivio.hpp"
#include "nucleo/modello/modello.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace tessivar;
using namespace tessivar::nucleo;

// Machine forms are built from an index and put into an archive in a fresh temporary directory,
// then every timed iteration edits one machine and saves the archive. One save runs before the
// loop, so the timed saves replace a file that already exists at full size. The archive, its key
// and its directory are shared by all iterations, and the directory is removed after the counters
// have read the file's size.
constexpr int record_nell_archivio = 10000;

ModuloMacchina modulo(int i) {
    ModuloMacchina m;
    m.id = "macchina-" + std::to_string(i);
    m.name = "server " + std::to_string(i);
    m.host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    m.port = 22;
    m.username = "utente";
    m.authMethod = i % 2 ? "password" : "none";
    if (i % 2) m.password = "password-" + std::to_string(i);
    m.group = "Gruppo " + std::to_string(i % 20);
    m.fallbackHosts = {"riserva.example.org"};
    return m;
}

void BM_macchina_salva(benchmark::State& stato) {
    if (sodium_init() < 0) {
        stato.SkipWithError("libsodium");
        return;
    }
    char modello[] = "/tmp/tessivar-bench-XXXXXX";
    const std::filesystem::path cartella = mkdtemp(modello);
    Archivio a{cartella / "archivio.bin", {}, Segreto(lunghezza_chiave_archivio)};
    randombytes_buf(a.chiave.data(), a.chiave.size());
    for (int i = 0; i < record_nell_archivio; ++i) (void)salva_macchina(a, modulo(i));
    if (!salva_archivio(a)) {
        stato.SkipWithError("first save failed");
        return;
    }
    int i = 0;
    for (auto _ : stato) {
        // The index wraps after the last record, so iteration 10,000 takes macchina-0 again and
        // the ids stay within those of the fill.
        auto m = modulo(i++ % record_nell_archivio);
        m.name += " bis";
        auto id = salva_macchina(a, m);
        benchmark::DoNotOptimize(id);
        if (auto salvato = salva_archivio(a); !salvato) {
            stato.SkipWithError(salvato.errore().messaggio().c_str());
            break;
        }
    }
    stato.counters["record"] = static_cast<double>(a.contenuto.record.size());
    stato.counters["byte_file"] = static_cast<double>(std::filesystem::file_size(a.percorso));
    std::filesystem::remove_all(cartella);
}
BENCHMARK(BM_macchina_salva)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("reference: macchina_salva with %d records, at most 20 ms per save\n", record_nell_archivio);
    return 0;
}
