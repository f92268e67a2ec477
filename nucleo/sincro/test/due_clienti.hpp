#pragma once
// Two clients of one account against our sync server and the real provider, each with its own archive, Account and
// engine. The first usually keeps its keys in the private Secret Service, the second in a map (one process has one
// Secret Service, and both clients would use the same entry names).
#include "nucleo/sincro/test/sincro_in_prova.hpp"
#include "nucleo/test/portachiavi_memoria.hpp"
#include "nucleo/test/prova_sync.hpp"
#include "nucleo/test/segreti_privati.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::nucleo::prova {

inline Segreto segreto(std::string testo) { return Segreto::da_testo(std::move(testo)); }

struct Cliente {
    prove::CartellaTemporanea cartella;
    std::shared_ptr<Portachiavi> portachiavi;
    std::shared_ptr<ArchivioCondiviso> archivio;
    std::shared_ptr<Account> account;
    std::shared_ptr<ClienteServer> server;
    std::shared_ptr<runtime::Notifica> avviso = std::make_shared<runtime::Notifica>();
    std::unique_ptr<SincroInProva> sincro;
};

class DueClienti : public ProvaSync {
protected:
    // A client of `utente`; `base`: the sync server's address it uses, when not the server's own.
    std::unique_ptr<Cliente> cliente(std::shared_ptr<Portachiavi> portachiavi, const std::string& utente,
                                     const std::string& base = {}) {
        auto c = std::make_unique<Cliente>();
        c->portachiavi = std::move(portachiavi);
        (void)c->portachiavi->cancella_segreto(voce_chiave(utente));
        auto aperto = apri_archivio(c->cartella / "archivio.bin", *c->portachiavi);
        EXPECT_TRUE(aperto);
        c->archivio = std::make_shared<ArchivioCondiviso>(std::move(*aperto));
        c->account = std::make_shared<Account>(pari().issuer(), "tessivar", c->portachiavi,
                                               [](const std::string&) { return EsitoServizio(); }, rt_);
        accedi(*c->account, *c->portachiavi, utente);
        c->server = client_server_sync(base.empty() ? pari().base() : base, c->account, rt_.fili());
        c->sincro = std::make_unique<SincroInProva>("pc", c->archivio, c->server, c->account, c->portachiavi, "linux",
                                                    c->avviso, rt_.pool_bloccante());
        return c;
    }
    // Prepares a vault with the password "pw" on `c` and confirms it; false, with the step's failure, when one fails.
    bool crea_cassaforte(Cliente& c) {
        if (!esegui([&] { return c.sincro->cassaforte_prepara(segreto("pw")); }).ha_valore()) {
            ADD_FAILURE() << "the vault was not prepared";
            return false;
        }
        if (!esegui([&] { return c.sincro->cassaforte_conferma(); }).ha_valore()) {
            ADD_FAILURE() << "the vault was not confirmed";
            return false;
        }
        return true;
    }
    EsitoSync<StatoCassaforte> stato(Cliente& c) {
        return esegui([&] { return c.sincro->stato_cassaforte(); });
    }
    EsitoSync<RiepilogoSync> sincronizza(Cliente& c) {
        return esegui([&] { return c.sincro->sincronizza_ora(); });
    }
    static std::vector<std::string> macchine(Cliente& c) {
        return c.archivio->con([](Archivio& a) {
            std::vector<std::string> nomi;
            for (const auto& r : a.contenuto.record)
                if (r.tipo == "macchina") nomi.push_back(r.dati.at("nome").get<std::string>());
            return nomi;
        });
    }
    static void salva_macchina(Cliente& c, const std::string& id, const std::string& nome) {
        EXPECT_TRUE(c.archivio->con([&](Archivio& a) {
            inserisci_record(a, {"macchina", id, ora_ms(), {{"nome", nome}, {"host", "10.0.0.1"}}});
            return salva_archivio(a);
        }));
    }

    std::vector<std::unique_ptr<Cliente>> tenuti_;
};

}  // namespace tessivar::nucleo::prova
