// One synchronisation pass with 10,000 records on each side, against our sync server and the real provider on
// loopback: client A holds 10,000 records of its own, the server 10,000 uploaded by client B; A's pass merges
// both, seals and uploads its 10,000 and writes B's 10,000 into its archive. Printed beside the vault library's
// own merge of the same snapshot and records. Goal: the pass within 2 s.
#include "motori/cassaforte/formati.hpp"
#include "nucleo/sincro/sincro.hpp"
#include "nucleo/test/pari_sync.hpp"
#include "nucleo/test/portachiavi_memoria.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>

using namespace tessivar;
using namespace tessivar::nucleo;
namespace asio = boost::asio;
using Orologio = std::chrono::steady_clock;

namespace {

// Two complete clients of the same account are set up against one server in this process, and one
// synchronisation of the first is timed. Client B creates the vault, fills its archive and uploads
// it; client A opens the vault and gets its own records, but does not synchronise before the
// measurement. The library's merge is timed first, on copies of the data, so that the pass still
// finds everything to do. Every asynchronous step goes through esegui, which blocks the main
// thread until the result is there.
constexpr int quanti = 10'000;

struct Cliente {
    prove::CartellaTemporanea cartella;
    std::shared_ptr<Portachiavi> portachiavi = std::make_shared<prova::PortachiaviMemoria>();
    std::shared_ptr<ArchivioCondiviso> archivio;
    std::shared_ptr<Account> account;
    std::shared_ptr<ClienteServer> server;
    std::unique_ptr<Sincro> sincro;
};

template <class A>
auto esegui(runtime::Runtime& rt, A operazione) {
    // The callable is a parameter of this function and get() blocks, so a lambda and what it
    // refers to stay alive until the coroutine ends. An exception thrown by the coroutine comes
    // out of get(). It must not be called from the runtime's own threads, because the blocked
    // thread might be one the coroutine needs.
    return asio::co_spawn(rt.executor(), operazione(), asio::use_future).get();
}

std::unique_ptr<Cliente> cliente(runtime::Runtime& rt, prova::PariSync& pari, const std::string& utente) {
    auto c = std::make_unique<Cliente>();
    // The parts are built in the order they depend on each other: archive, account, server client,
    // and last the Sincro that takes all three. The keychain is shared by the account and the
    // Sincro.
    auto aperto = apri_archivio(c->cartella / "archivio.bin", *c->portachiavi);
    c->archivio = std::make_shared<ArchivioCondiviso>(std::move(aperto).valore());
    c->account = std::make_shared<Account>(pari.issuer(), "tessivar", c->portachiavi,
                                           [](const std::string&) { return EsitoServizio(); }, rt);
    // The login is stored in the keychain before ripristina is called, so no interactive sign-in
    // takes place.
    const auto salvato = pari.accesso_salvato(utente);
    (void)c->portachiavi->scrivi_segreto(voce_oidc, std::span(reinterpret_cast<const std::uint8_t*>(salvato.data()), salvato.size()));
    esegui(rt, [&] { return c->account->ripristina(); });
    c->server = client_server_sync(pari.base(), c->account, rt.fili());
    c->sincro = std::make_unique<Sincro>("bench", c->archivio, c->server, c->account, c->portachiavi, "linux",
                                         std::make_shared<runtime::Notifica>(), rt.pool_bloccante());
    return c;
}

void riempi(Cliente& c, const std::string& prefisso) {
    (void)c.archivio->con([&](Archivio& a) {
        // All insertions are made within one call and followed by a single save, instead of one
        // save per record. The prefix keeps the two clients' ids apart: "a42" and "b42" are
        // different records, so the merge meets 20,000 distinct ids.
        for (int i = 0; i < quanti; ++i)
            inserisci_record(a, {"macchina", prefisso + std::to_string(i), ora_ms(),
                                 {{"name", prefisso + " " + std::to_string(i)}, {"host", "10.0.0.1"}, {"port", 22}}});
        return salva_archivio(a);
    });
}

}  // namespace

namespace {

// The vault library's merge alone, on the snapshot and records A's pass is about to read.
double ms_fusione_libreria(runtime::Runtime& rt, Cliente& a, const std::string& uid) {
    RichiestaServer richiesta{RichiestaServer::Metodo::Get, "/v1/fotografia", std::nullopt, {}};
    // Fetches the snapshot from the server with a request of its own, so neither network nor
    // parsing counts in the merge's time.
    auto esito = esegui(rt, [&] { return richiesta_autorizzata(*a.server, richiesta, true, false); });
    auto fotografia = cassaforte::leggi_fotografia(esito->corpo);
    // The key is in A's keychain under the user's id, so the vault must have been opened on A
    // before this function is called.
    auto chiave = a.portachiavi->leggi_segreto(voce_chiave(uid));
    const auto chiavi = cassaforte::deriva_chiavi(cassaforte::byte_di(uid), chiave.valore().value());
    // The tuple holds copies, so the merge works outside the archive's callback and leaves the
    // archive's records as they are.
    auto [base, visto, locali] = a.archivio->con([&](Archivio& arc) {
        const auto& conto = inserisci_voce_mappa(arc, uid);
        return std::tuple(conto.base, conto.visto, std::vector<RecordChiaro>(arc.contenuto.record.begin(), arc.contenuto.record.end()));
    });
    const auto inizio = Orologio::now();
    auto fusione = cassaforte::unisci_fotografia(chiavi, *fotografia, locali, base, visto, ora_ms());
    const auto fine = Orologio::now();
    if (!fusione) std::fprintf(stderr, "merge failed: %s\n", fusione.errore().testo().c_str());
    return std::chrono::duration<double, std::milli>(fine - inizio).count();
}

}  // namespace

int main() {
    runtime::Runtime rt(4, 8);
    prova::PariSync pari;
    const std::string utente = "bench-" + std::to_string(::getpid());
    // The same user name for both makes them two devices of one account sharing one vault.
    auto a = cliente(rt, pari, utente);
    auto b = cliente(rt, pari, utente);
    // The order matters: B prepares and confirms the vault, and only then is there something for A
    // to open with the same password.
    if (!esegui(rt, [&] { return b->sincro->cassaforte_prepara(Segreto::da_testo("password")); })) return 1;
    if (!esegui(rt, [&] { return b->sincro->cassaforte_conferma(); }).ha_valore()) return 1;
    if (!esegui(rt, [&] { return a->sincro->apri_cassaforte(Segreto::da_testo("password"), ModoApertura::Password); }).ha_valore())
        return 1;
    riempi(*b, "b");
    // B's records must be on the server before A's pass, or A would have nothing to download.
    if (!esegui(rt, [&] { return b->sincro->sincronizza_ora(); }).ha_valore()) return 1;
    riempi(*a, "a");

    // This has to come before the pass, which uploads A's records and writes B's into the archive,
    // leaving little for a merge to do.
    const double libreria = ms_fusione_libreria(rt, *a, utente);
    const auto inizio = Orologio::now();
    auto giro = esegui(rt, [&] { return a->sincro->sincronizza_ora(); });
    const double ms = std::chrono::duration<double, std::milli>(Orologio::now() - inizio).count();
    if (!giro) {
        std::fprintf(stderr, "pass failed: %s\n", nome(giro.errore()));
        return 1;
    }
    const auto& r = *giro;
    std::printf("sync pass, %d records each side: %.0f ms (goal <= 2000 ms; downloaded %llu, uploaded %llu)\n", quanti,
                ms, static_cast<unsigned long long>(r.scaricati), static_cast<unsigned long long>(r.caricati));
    std::printf("vault library merge of the same snapshot and records: %.0f ms\n", libreria);
    rt.ferma();
    return 0;
}
