// Vault costs: the Argon2id derivation of a new or unlocked vault at the default parameters (with libsodium's
// one-lane Argon2id beside it as the reference), and sealing, opening and merging 10,000 records.
#include "motori/cassaforte/fusione.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

namespace {

using namespace tessivar::cassaforte;

// Typical records are built in memory and passed through the vault library, with one benchmark per
// operation; two more time the password derivation. Keys, salts and records come from fixed
// inputs, so runs do comparable work. What an operation needs as input (sealed records for
// opening, a first merge for the unchanged one) is prepared before the timed loop and stays out of
// its figure.
constexpr int quanti_record = 10000;

const Byte password = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};

// These keys come from a fixed 32-byte secret instead of the password, so preparing the record
// benchmarks does not call chiave_da_password.
ChiaviCassaforte chiavi() { return deriva_chiavi(Byte{'u', 'i', 'd'}, tessivar::Segreto::da_byte(Byte(32, 7))); }

std::vector<RecordChiaro> record_tipici() {
    std::vector<RecordChiaro> record;
    for (int i = 0; i < quanti_record; ++i) {
        nlohmann::json dati = {{"authMethod", "key"},           {"fallbackHosts", {"10.0.0.2", "10.0.0.3"}},
                               {"host", "server-" + std::to_string(i) + ".example.net"},
                               {"name", "Machine " + std::to_string(i)}, {"port", 22},
                               {"sshKeyId", "8f14e45f-ceea-4e7a-9a6c-2f1c3b1d9e10"}, {"username", "deploy"}};
        // Each record gets its own id and a time one millisecond after the previous one: record 5
        // is "id-5" at 1700000000005.
        record.push_back({"profile", "id-" + std::to_string(i), 1700000000000 + i, std::move(dati)});
    }
    return record;
}

void Argon2idPredefinito(benchmark::State& stato) {
    const Byte sale(16, 1);
    for (auto _ : stato) benchmark::DoNotOptimize(chiave_da_password(password, sale, kdf_predefinito()));
}
BENCHMARK(Argon2idPredefinito)->Unit(benchmark::kMillisecond)->Iterations(5);

void Argon2idLibsodiumRiferimento(benchmark::State& stato) {
    const Byte sale(crypto_pwhash_SALTBYTES, 1);
    unsigned char chiave[32];
    const auto kdf = kdf_predefinito();
    for (auto _ : stato) {
        // libsodium takes the memory limit in bytes while kdf holds KiB, hence the factor: 1,024
        // KiB would be passed as 1,048,576. Passes and memory come from the same kdf_predefinito()
        // as in the benchmark above, which keeps the two comparable.
        if (crypto_pwhash(chiave, sizeof chiave, reinterpret_cast<const char*>(password.data()), password.size(),
                          sale.data(), kdf.t, std::size_t{kdf.m_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
            stato.SkipWithError("crypto_pwhash");
    }
}
BENCHMARK(Argon2idLibsodiumRiferimento)->Unit(benchmark::kMillisecond)->Iterations(5);

void Sigilla10000(benchmark::State& stato) {
    auto c = chiavi();
    auto record = record_tipici();
    for (auto _ : stato) {
        for (const auto& r : record) benchmark::DoNotOptimize(sigilla_record(c, r.tipo, r.id, r.aggiornato_ms, r.dati, 1));
    }
    // This counter multiplies the value by the iterations before dividing by the time: 4
    // iterations in 0.2 s give 10,000 * 4 / 0.2 = 200,000 records per second.
    stato.counters["record/s"] = benchmark::Counter(quanti_record, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Sigilla10000)->Unit(benchmark::kMillisecond);

void Apri10000(benchmark::State& stato) {
    auto c = chiavi();
    std::vector<RecordCifrato> sigillati;
    for (const auto& r : record_tipici()) sigillati.push_back(*sigilla_record(c, r.tipo, r.id, r.aggiornato_ms, r.dati, 1));
    for (auto _ : stato) {
        for (const auto& s : sigillati) benchmark::DoNotOptimize(apri_record(c, s));
    }
    stato.counters["record/s"] = benchmark::Counter(quanti_record, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Apri10000)->Unit(benchmark::kMillisecond);

// A pass with nothing changed: every listed record is opened, checked and fingerprinted.
void Fusione10000SenzaCambi(benchmark::State& stato) {
    auto c = chiavi();
    auto locali = record_tipici();
    // A first merge against an empty snapshot yields the index and the sealed records to upload.
    // Together they become the server's side, and its base and visto are handed back below as the
    // client's memory of that state.
    auto primo = *unisci_fotografia(c, {}, locali, {}, std::nullopt, 0);
    Fotografia fotografia{primo.indice, primo.da_caricare};
    for (auto _ : stato) {
        auto esito = unisci_fotografia(c, fotografia, locali, primo.base, primo.visto, 0);
        // With both sides equal there must be nothing to upload; a non-empty list means the loop
        // was not measuring an unchanged pass.
        if (!esito || !esito->da_caricare.empty()) stato.SkipWithError("merge");
    }
}
BENCHMARK(Fusione10000SenzaCambi)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
