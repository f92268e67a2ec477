// The fetch of the provider's keys against a scripted provider on loopback: documents nested a million deep (inside
// the size cap) are refused within a bound of time, with a reason.
#include "servizio/token.hpp"
#include "prove/server_finto.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tessivar::servizio {
namespace {

using prove::risposta_http;
using prove::ServerFinto;

TEST(ChiaviProvider, DocumentiProfondiRifiutati) {
    const std::string profondo = std::string(500'000, '[') + std::string(500'000, ']');
    struct Caso {
        bool scoperta_profonda;
        const char* motivo;
    };
    const Caso casi[] = {
        {true, "the discovery document does not name this issuer and its jwks_uri"},
        {false, "the key set is not a JWKS"},
    };
    for (const auto& c : casi) {
        ServerFinto provider({});
        const std::string issuer = provider.base() + "/";
        if (c.scoperta_profonda) {
            provider.aggiungi(risposta_http(200, R"({"issuer":")" + issuer + R"(","x":)" + profondo + "}"));
        } else {
            provider.aggiungi(risposta_http(200, R"({"issuer":")" + issuer + R"(","jwks_uri":")" + provider.base() + R"(/jwks"})"));
            provider.aggiungi(risposta_http(200, R"({"keys":)" + profondo + "}"));
        }
        Verificatore verificatore({issuer, "tessivar", ""});
        std::string motivo;
        const auto inizio = std::chrono::steady_clock::now();
        EXPECT_FALSE(verificatore.carica_chiavi(motivo));
        EXPECT_EQ(motivo, c.motivo);
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, std::chrono::seconds(30));
    }
}

}  // namespace
}  // namespace tessivar::servizio
