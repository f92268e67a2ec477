#include "guscio/sonde.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

void prova_canale(const json& argomenti, nucleo::Invocazione& inv) {
    auto canale = inv.canale(argomenti.value("canale", json()));
    const auto quanti = argomenti.value("quanti", 0u);
    const auto dimensione = std::max<std::size_t>(argomenti.value("dimensione", 4u), 4);
    const auto intervallo = std::chrono::milliseconds(argomenti.value("intervallo_ms", 0u));
    if (!canale || quanti > 10000 || dimensione > 16 * 1024 * 1024)
        return inv.risposta->rifiuta("prova_canale: bad arguments");
    std::thread([canale, quanti, dimensione, intervallo, risposta = inv.risposta] {
        const auto inizio = std::chrono::steady_clock::now();
        for (std::uint32_t n = 0; n < quanti; ++n) {
            std::this_thread::sleep_until(inizio + n * intervallo);
            std::vector<std::uint8_t> dati(dimensione);
            for (std::size_t i = 0; i < dimensione; ++i) dati[i] = static_cast<std::uint8_t>(n + i * 7);
            for (int b = 0; b < 4; ++b) dati[b] = static_cast<std::uint8_t>(n >> (8 * b));
            canale->invia_binario(std::move(dati));
        }
        canale->invia_json({{"fine", quanti}});
        risposta->risolvi(quanti);
    }).detach();
}

void prova_riporta(const json& argomenti, nucleo::Invocazione& inv) {
    const std::string riga = json{{"prova", argomenti}}.dump() + "\n";
    std::fwrite(riga.data(), 1, riga.size(), stdout);
    std::fflush(stdout);
    inv.risposta->risolvi(nullptr);
}

}  // namespace

void aggiungi_sonde(Ponte& ponte, nucleo::Applicazione& servizi) {
    ponte.aggiungi_comando("prova_appunti", [&servizi](const json& argomenti, nucleo::Invocazione& inv) {
        std::thread([&servizi, testo = argomenti.value("testo", std::string()), risposta = inv.risposta] {
            if (auto errore = servizi.scrivi_appunti(testo)) return risposta->rifiuta(*errore);
            auto letto = servizi.leggi_appunti();
            if (letto.index() == 0)
                risposta->risolvi(std::get<0>(letto));
            else
                risposta->rifiuta(std::get<1>(letto));
        }).detach();
    });
    ponte.aggiungi_comando("prova_evento", [&ponte](const json& argomenti, nucleo::Invocazione& inv) {
        ponte.emetti(argomenti.value("evento", std::string()), argomenti.value("dati", json()));
        inv.risposta->risolvi(nullptr);
    });
    ponte.aggiungi_comando("prova_canale", prova_canale);
    ponte.aggiungi_comando("prova_riporta", prova_riporta);
}

}  // namespace tessivar::guscio
