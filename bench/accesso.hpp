#pragma once
// The connect steps the SSH benchmarks share: the way in to the benchmark's own sshd on loopback that a script
// passes (address, user, private key file), a connect that trusts the host key it is shown, and a coroutine run to
// its end on the runtime.
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/test/aiuti.hpp"

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::bench {

struct Accesso {
    std::string host, utente, chiave;  // chiave: the private key file
    std::uint16_t porta = 22;
};

// "host port user key-file" from the stream; nothing when a field is missing.
inline std::optional<Accesso> leggi_accesso(std::istream& in) {
    Accesso a;
    in >> a.host >> a.porta >> a.utente >> a.chiave;
    if (!in) return std::nullopt;
    return a;
}

// Runs a coroutine on the runtime and waits for its value: the SSH tests' own.
using ssh::prova::aspetta;

namespace dettaglio {

inline ssh::PianoConnessione piano(const Accesso& a, std::vector<ssh::InoltroPorta> inoltri,
                                   std::optional<std::string> accettata) {
    std::ifstream f(a.chiave);
    std::stringstream testo;
    testo << f.rdbuf();
    ssh::PianoConnessione p;
    p.host = a.host;
    p.porta = a.porta;
    p.nome_utente = a.utente;
    p.autenticazione = ssh::AutChiavePem{Segreto::da_testo(testo.str()), std::nullopt};
    p.accettata = std::move(accettata);
    p.host_noti = std::make_shared<ssh::prova::HostNotiMemoria>();
    p.inoltri = std::move(inoltri);
    return p;
}

}  // namespace dettaglio

// Logs in with the key file, the forwards `inoltri` started: the first attempt is shown the host key (the store
// knows none), the second accepts it.
inline boost::asio::awaitable<ssh::Esito<ssh::SessioneSsh>> connetti_fidandosi(Accesso a,
                                                                             std::vector<ssh::InoltroPorta> inoltri = {}) {
    auto tentativo = ssh::connetti(dettaglio::piano(a, inoltri, std::nullopt));
    auto sessione = co_await std::move(tentativo);
    if (!sessione && sessione.errore().tipo == ssh::ErroreSsh::Tipo::HostSconosciuto) {
        auto di_nuovo = ssh::connetti(dettaglio::piano(a, std::move(inoltri), sessione.errore().impronta));
        sessione = co_await std::move(di_nuovo);
    }
    co_return sessione;
}

}  // namespace tessivar::bench
