#pragma once
// The peers of the synchronisation tests, on loopback: the real OpenID Connect provider (npm oidc-provider, issuing
// JWT access tokens for the sync server) and our sync server tessivar-sync on SQLite in a temporary folder; and a
// signed-in user, obtained from the provider by a scripted browser and stored as the saved sign-in "oidc".
#include "prove/interattivo.hpp"
#include "prove/processo.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::nucleo::prova {

class PariSync {
public:
    PariSync() {
        provider_ = std::make_unique<prove::Interattivo>(
            std::vector<std::string>{"node", std::string(TESSIVAR_NODE_PROVE) + "/provider_oidc.mjs", "--porta", "0"});
        // Node loading the provider and making its keys can take tens of seconds on a small, busy machine.
        const auto riga = provider_->leggi_riga(std::chrono::seconds(90));
        if (!riga || !riga->starts_with("issuer ")) throw std::runtime_error("the provider did not start");
        issuer_ = riga->substr(7);
        avvia_server();
    }

    const std::string& issuer() const { return issuer_; }
    const std::string& base() const { return base_; }
    std::string archivio() const { return "sqlite:" + (cartella_ / "sync.db").string(); }

    void avvia_server() {
        server_ = std::make_unique<prove::Interattivo>(std::vector<std::string>{
            TESSIVAR_SYNC_BINARIO, "--issuer", issuer_, "--ascolta", "127.0.0.1:" + std::to_string(porta_),
            "--archivio", archivio()});
        const auto riga = server_->leggi_riga(std::chrono::seconds(30));
        if (!riga || !riga->starts_with("ascolta ")) throw std::runtime_error("the sync server did not start");
        porta_ = static_cast<unsigned short>(std::stoi(riga->substr(8)));
        base_ = "http://127.0.0.1:" + std::to_string(porta_);
    }
    // Stops the server; avvia_server starts it again on the same port and storage.
    void ferma_server() { server_.reset(); }

    // An operator command on the server's storage.
    std::string admin(const std::vector<std::string>& argomenti, const std::string& ingresso = {}) const {
        std::vector<std::string> tutti = {TESSIVAR_SYNC_BINARIO, "admin", "--archivio", archivio()};
        tutti.insert(tutti.end(), argomenti.begin(), argomenti.end());
        return prove::esegui(tutti, ingresso);
    }

    // Swaps the nonce of `utente`'s first record for the nonce of another of its records, in the server's database:
    // no operator command alters a sealed record.
    void manometti_record(const std::string& utente) const {
        prove::esegui({"sqlite3", archivio().substr(std::string("sqlite:").size()),
                       "UPDATE record SET testo = json_set(testo, '$.sigillo.nonce', (SELECT json_extract(r2.testo, "
                       "'$.sigillo.nonce') FROM record r2 WHERE r2.conto = record.conto AND r2.doc_id <> record.doc_id "
                       "LIMIT 1)) WHERE conto = '" + utente + "' AND doc_id = (SELECT min(doc_id) FROM record WHERE conto = '" +
                           utente + "');"});
    }

    // The saved sign-in ({"refresh","id"}) of `utente`, signed in just now.
    std::string accesso_salvato(const std::string& utente) const {
        auto testo = prove::esegui({"node", std::string(TESSIVAR_NODE_PROVE) + "/token_prova.mjs", issuer_, utente});
        while (!testo.empty() && testo.back() == '\n') testo.pop_back();
        return testo;
    }

private:
    prove::CartellaTemporanea cartella_;
    std::unique_ptr<prove::Interattivo> provider_;
    std::unique_ptr<prove::Interattivo> server_;
    std::string issuer_;
    std::string base_;
    unsigned short porta_ = 0;
};

}  // namespace tessivar::nucleo::prova
