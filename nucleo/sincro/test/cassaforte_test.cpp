// Two clients of one account against our sync server and the real provider: creation in two steps, opening with
// the password and the recovery code, a machine saved on one side reaching the other, a deletion coming back.
#include "nucleo/sincro/dispositivi.hpp"
#include "motori/rete/http.hpp"
#include "nucleo/sincro/eventi.hpp"
#include "nucleo/sincro/test/due_clienti.hpp"
#include "nucleo/test/portachiavi_memoria.hpp"
#include "nucleo/test/prova_sync.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "nucleo/test/staffetta.hpp"
#include "prove/server_finto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using K = ErroreSync;
using prova::Cliente;
using prova::DueClienti;
using prova::segreto;

TEST_F(DueClienti, CreaApriSincronizza) {
    prova::segreti_privati();
    const std::string utente = "vera-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    EXPECT_EQ(stato(*a), (EsitoSync<StatoCassaforte>(StatoCassaforte::da_creare)));

    // Nothing to confirm before a vault was prepared; the code comes first, the server learns of it on confirming.
    EXPECT_EQ(esegui([&] { return a->sincro->cassaforte_conferma(); }), (EsitoSync<RiepilogoSync>(K::serve_login)));
    auto codice = esegui([&] { return a->sincro->cassaforte_prepara(segreto("password giusta")); });
    ASSERT_TRUE(codice);
    const auto recupero = codice.valore();
    EXPECT_EQ(recupero.size(), 79u);
    EXPECT_EQ(stato(*a), (EsitoSync<StatoCassaforte>(StatoCassaforte::da_creare)));
    auto confermata = esegui([&] { return a->sincro->cassaforte_conferma(); });
    ASSERT_TRUE(confermata) << nome(confermata.errore());
    EXPECT_EQ(stato(*a), (EsitoSync<StatoCassaforte>(StatoCassaforte::pronta)));
    EXPECT_EQ(esegui([&] { return a->sincro->cassaforte_prepara(segreto("altra")); }), (EsitoSync<std::string>(K::gia_creata)));

    salva_macchina(*a, "m1", "server uno");
    auto primo = sincronizza(*a);
    ASSERT_TRUE(primo) << nome(primo.errore());
    EXPECT_EQ(primo.valore().caricati, 1u);

    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente);
    EXPECT_EQ(stato(*b), (EsitoSync<StatoCassaforte>(StatoCassaforte::bloccata)));
    EXPECT_EQ(esegui([&] { return b->sincro->apri_cassaforte(segreto("password sbagliata"), ModoApertura::Password); }),
              (EsitoSync<RiepilogoSync>(K::password_sbagliata)));
    EXPECT_EQ(esegui([&] { return b->sincro->apri_cassaforte(segreto("ABCD-1234"), ModoApertura::Recupero); }),
              (EsitoSync<RiepilogoSync>(K::recupero_sbagliato)));
    std::string minuscolo;
    for (const char ch : recupero) {
        minuscolo.push_back(ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        if (ch == '-') minuscolo.push_back('\t');
    }
    auto aperta = esegui([&] { return b->sincro->apri_cassaforte(segreto(minuscolo), ModoApertura::Recupero); });
    ASSERT_TRUE(aperta) << nome(aperta.errore());
    EXPECT_EQ(aperta.valore().scaricati, 1u);
    EXPECT_EQ(macchine(*b), std::vector<std::string>{"server uno"});

    // B deletes the machine; A's next pass removes it there.
    EXPECT_TRUE(b->archivio->con([](Archivio& arc) {
        trattieni_record(arc, "macchina", "m1");
        return salva_archivio(arc);
    }));
    auto cancellata = sincronizza(*b);
    ASSERT_TRUE(cancellata);
    EXPECT_EQ(cancellata.valore().cancellati_la, 1u);
    auto ricevuta = sincronizza(*a);
    ASSERT_TRUE(ricevuta);
    EXPECT_EQ(ricevuta.valore().cancellati_qui, 1u);
    EXPECT_TRUE(macchine(*a).empty());

    // Edits on both sides merge, nothing lost.
    salva_macchina(*a, "m2", "da A");
    salva_macchina(*b, "m3", "da B");
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    ASSERT_TRUE(sincronizza(*b).ha_valore());
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    auto na = macchine(*a), nb = macchine(*b);
    std::sort(na.begin(), na.end());
    std::sort(nb.begin(), nb.end());
    EXPECT_EQ(na, (std::vector<std::string>{"da A", "da B"}));
    EXPECT_EQ(nb, na);

    // Edits on both sides while the server is down: the passes answer rete; once it is back everything merges.
    pari().ferma_server();
    salva_macchina(*a, "m4", "offline A");
    salva_macchina(*b, "m5", "offline B");
    EXPECT_TRUE(b->archivio->con([](Archivio& arc) {
        trattieni_record(arc, "macchina", "m2");
        return salva_archivio(arc);
    }));
    EXPECT_EQ(sincronizza(*a), (EsitoSync<RiepilogoSync>(K::rete)));
    pari().avvia_server();
    ASSERT_TRUE(sincronizza(*b).ha_valore());
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    ASSERT_TRUE(sincronizza(*b).ha_valore());
    na = macchine(*a);
    nb = macchine(*b);
    std::sort(na.begin(), na.end());
    std::sort(nb.begin(), nb.end());
    EXPECT_EQ(na, (std::vector<std::string>{"da B", "offline A", "offline B"}));
    EXPECT_EQ(nb, na);

    // An index rolled back by the operator is a security alarm, and the state says so.
    pari().admin({"riporta-indice", utente, "1"});
    EXPECT_EQ(sincronizza(*a), (EsitoSync<RiepilogoSync>(K::sicurezza)));
    EXPECT_EQ(stato(*a), (EsitoSync<StatoCassaforte>(StatoCassaforte::allarme)));
    // The vault deleted at the server: spenta.
    pari().admin({"cancella-cassaforte", utente});
    EXPECT_EQ(sincronizza(*b), (EsitoSync<RiepilogoSync>(K::spenta)));
}

// The vault deleted at the server: the snapshot of an account without a vault is the empty one, and a device that
// synchronised before learns from it that the vault is gone, forgets its key and history and offers to create one.
TEST_F(DueClienti, CassaforteCancellataDimenticaLaChiave) {
    prova::segreti_privati();
    const std::string utente = "olga-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    salva_macchina(*a, "m1", "uno");
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente);
    ASSERT_TRUE(esegui([&] { return b->sincro->apri_cassaforte(segreto("pw"), ModoApertura::Password); }).ha_valore());
    ASSERT_TRUE(sincronizza(*b).ha_valore());
    ASSERT_TRUE(b->sincro->leggi_contatore_visto(utente) > 0);

    pari().admin({"cancella-cassaforte", utente});
    EXPECT_EQ(sincronizza(*b), (EsitoSync<RiepilogoSync>(K::spenta)));
    const auto chiave = b->portachiavi->leggi_segreto(voce_chiave(utente));
    ASSERT_TRUE(chiave);
    EXPECT_FALSE(*chiave);
    EXPECT_EQ(b->sincro->leggi_contatore_visto(utente), 0u);
    EXPECT_EQ(stato(*b), (EsitoSync<StatoCassaforte>(StatoCassaforte::da_creare)));
}

TEST_F(DueClienti, BusteSostituite) {
    prova::segreti_privati();
    const std::string utente = "ugo-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    // An empty vault leaves no checkpoint: the next pass compares the envelopes' etag with the one it stored.
    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente + "-altro");
    ASSERT_TRUE(esegui([&] { return b->sincro->cassaforte_prepara(segreto("pw")); }).ha_valore());
    const auto buste = b->sincro->copia_cassaforte_aperta()->buste;
    pari().admin({"sostituisci-buste", utente, "-"}, buste);
    EXPECT_EQ(sincronizza(*a), (EsitoSync<RiepilogoSync>(K::password_cambiata)));
    EXPECT_EQ(stato(*a), (EsitoSync<StatoCassaforte>(StatoCassaforte::bloccata)));
    EXPECT_EQ(esegui([&] { return a->sincro->apri_cassaforte(segreto("pw"), ModoApertura::Password); }),
              (EsitoSync<RiepilogoSync>(K::password_sbagliata)));  // sealed for another account id
}

TEST_F(DueClienti, RecordManomesso) {
    prova::segreti_privati();
    const std::string utente = "tina-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    salva_macchina(*a, "m1", "uno");
    salva_macchina(*a, "m2", "due");
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    pari().manometti_record(utente);
    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente);
    EXPECT_EQ(esegui([&] { return b->sincro->apri_cassaforte(segreto("pw"), ModoApertura::Password); }),
              (EsitoSync<RiepilogoSync>(K::sicurezza)));
    EXPECT_EQ(stato(*b), (EsitoSync<StatoCassaforte>(StatoCassaforte::allarme)));
    EXPECT_TRUE(macchine(*b).empty());
}

// Local records bound to another account's vault: opening, preparing and confirming a vault are refused before
// anything reaches the server, and the records stay where they were, bound to the other account.
TEST_F(DueClienti, DatiDiUnAltroAccount) {
    prova::segreti_privati();
    const std::string utente = "olga-" + std::to_string(::getpid());
    const auto lega = [](Cliente& c, std::optional<std::string> uid) {
        EXPECT_TRUE(c.archivio->con([&](Archivio& a) {
            a.contenuto.legato_a = std::move(uid);
            return salva_archivio(a);
        }));
    };
    const auto legato = [](Cliente& c) { return c.archivio->con([](Archivio& a) { return a.contenuto.legato_a; }); };
    using Aperta = EsitoSync<RiepilogoSync>;
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente);
    lega(*b, "qualcun-altro");
    salva_macchina(*b, "m1", "di un altro");
    EXPECT_EQ(esegui([&] { return b->sincro->apri_cassaforte(segreto("pw"), ModoApertura::Password); }), Aperta(K::altro_account));
    EXPECT_EQ(esegui([&] { return b->sincro->apri_cassaforte(segreto("ABCD"), ModoApertura::Recupero); }), Aperta(K::altro_account));
    EXPECT_EQ(legato(*b), "qualcun-altro");
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    EXPECT_TRUE(macchine(*a).empty());

    // A user with no vault yet: neither step of creation goes ahead, and the server still has no vault.
    auto c = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente + "-nuovo");
    lega(*c, "qualcun-altro");
    EXPECT_EQ(esegui([&] { return c->sincro->cassaforte_prepara(segreto("pw")); }),
              (EsitoSync<std::string>(K::altro_account)));
    lega(*c, std::nullopt);
    ASSERT_TRUE(esegui([&] { return c->sincro->cassaforte_prepara(segreto("pw")); }).ha_valore());
    lega(*c, "qualcun-altro");
    EXPECT_EQ(esegui([&] { return c->sincro->cassaforte_conferma(); }), Aperta(K::altro_account));
    EXPECT_EQ(legato(*c), "qualcun-altro");
    lega(*c, std::nullopt);
    EXPECT_EQ(stato(*c), (EsitoSync<StatoCassaforte>(StatoCassaforte::da_creare)));
}

TEST(Eventi, LettoreDelFlusso) {
    std::vector<std::uint64_t> visti;
    LettoreEventi l([&](std::uint64_t c) { visti.push_back(c); });
    const std::string flusso =
        ": commento\n\nevent: novita\r\ndata: {\"contatore\":7}\n\n"
        "event:novita\ndata: {\"contatore\":1}\ndata:\u00a0{\"contatore\":8}\u00a0\n\n"
        "event: Novita\ndata: {\"contatore\":9}\n\n"
        "event: novita\ndata: {\"contatore\":-1}\n\n"
        "event: novita\ndata: {\"contatore\":2.5}\n\n"
        "data: {\"contatore\":3}\nevent: novita\nid: 4\n\n";
    // Whole, and split at every byte.
    ASSERT_TRUE(l.aggiungi(flusso));
    EXPECT_EQ(visti, (std::vector<std::uint64_t>{7, 8, 3}));
    visti.clear();
    LettoreEventi pezzi([&](std::uint64_t c) { visti.push_back(c); });
    for (const char ch : flusso) ASSERT_TRUE(pezzi.aggiungi(std::string_view(&ch, 1)));
    EXPECT_EQ(visti, (std::vector<std::uint64_t>{7, 8, 3}));
    LettoreEventi lungo([](std::uint64_t) {});
    EXPECT_TRUE(lungo.aggiungi(std::string(65'536, 'x')));
    EXPECT_FALSE(lungo.aggiungi("x"));
}

// The stream is over after more than 60 s without a byte; exactly 60 s is not yet more.
TEST(Eventi, SilenzioOltreSessantaSecondi) {
    using namespace std::chrono_literals;
    rete::Limiti limiti;
    limiti.silenzio_massimo = Sincro::LimitiEventi{}.silenzio;
    const std::pair<std::chrono::steady_clock::duration, bool> casi[] = {
        {59s, false}, {60s, false}, {60s + 1ns, true}, {61s, true}, {80s, true},
    };
    for (const auto& [silenzio, finito] : casi)
        EXPECT_EQ(limiti.silenzio_oltre(silenzio), finito) << std::chrono::nanoseconds(silenzio).count();
}

TEST_F(DueClienti, DispositiviEFlussoDegliEventi) {
    prova::segreti_privati();
    const std::string utente = "walter-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    prova::Staffetta staffetta(pari().base());
    auto b = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente, staffetta.base());
    ASSERT_TRUE(esegui([&] { return b->sincro->apri_cassaforte(segreto("pw"), ModoApertura::Password); }).ha_valore());

    // B listens; a change uploaded by A wakes B's loop through the stream, with no command.
    std::shared_ptr<Sincro> motore_b(b->sincro.get(), [](Sincro*) {});
    asio::co_spawn(asio::make_strand(rt_.executor()), Sincro::ascolta_eventi(motore_b), asio::detached);
    ASSERT_TRUE(staffetta.attendi_risposte("GET /v1/eventi"));
    salva_macchina(*a, "m1", "dal flusso");
    ASSERT_TRUE(sincronizza(*a).ha_valore());
    auto svegliato = esegui([&] { return runtime::con_scadenza(b->avviso->attendi(), prova::Staffetta::guardia); });
    EXPECT_TRUE(svegliato);
    ASSERT_TRUE(sincronizza(*b).ha_valore());
    EXPECT_EQ(macchine(*b), std::vector<std::string>{"dal flusso"});

    // A lists both devices and revokes B; B is forgotten through the stream, then linked again.
    auto elenco = esegui([&] { return a->sincro->elenca_dispositivi(); });
    ASSERT_TRUE(elenco);
    const auto& json_elenco = elenco.valore();
    EXPECT_EQ(json_elenco["questo"], *a->server->id_dispositivo());
    EXPECT_EQ(esegui([&] { return a->sincro->revoca_dispositivo("non-un-uuid"); }), K::ignoto);
    const auto id_b = *b->server->id_dispositivo();
    EXPECT_TRUE(esegui([&] { return a->sincro->revoca_dispositivo(id_b); }));
    EXPECT_TRUE(prove::attendi_che([&] { return b->sincro->leggi_stato_dispositivo(utente).revocato; }));
    EXPECT_EQ(stato(*b), (EsitoSync<StatoCassaforte>(StatoCassaforte::serve_dispositivo)));
    EXPECT_TRUE(esegui([&] { return b->sincro->collega_dispositivo(); }));
    EXPECT_EQ(stato(*b), (EsitoSync<StatoCassaforte>(StatoCassaforte::bloccata)));
    tenuti_.push_back(std::move(b));  // the listener still runs: B goes only after the runtime has stopped
}

// A stopped engine (its archive was set aside): the event stream and the background loop end, a pass answers the
// sign-in kind, and a device refusal seen afterwards forgets nothing, the vault key included.
TEST_F(DueClienti, MotoreFermato) {
    prova::segreti_privati();
    const std::string utente = "yuri-" + std::to_string(::getpid());
    prova::Staffetta staffetta(pari().base());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente, staffetta.base());
    ASSERT_TRUE(crea_cassaforte(*a));
    std::shared_ptr<Sincro> motore(a->sincro.get(), [](Sincro*) {});
    auto flusso = asio::co_spawn(asio::make_strand(rt_.executor()), Sincro::ascolta_eventi(motore), asio::use_future);
    auto ciclo = asio::co_spawn(asio::make_strand(rt_.executor()), Sincro::ciclo_sync(motore, [](nlohmann::json) {}), asio::use_future);
    ASSERT_TRUE(staffetta.attendi_risposte("GET /v1/eventi"));
    ASSERT_EQ(flusso.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(ciclo.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    a->sincro->ferma();
    EXPECT_EQ(flusso.wait_for(prova::Staffetta::guardia), std::future_status::ready);
    EXPECT_EQ(ciclo.wait_for(prova::Staffetta::guardia), std::future_status::ready);
    EXPECT_EQ(sincronizza(*a), (EsitoSync<RiepilogoSync>(K::serve_login)));
    const ErroreSincro rifiutato{ErroreRichiesta{ErroreServer{403, "dispositivo", std::nullopt}}};
    EXPECT_EQ(esegui([&] { return a->sincro->errore_sync(rifiutato, utente); }), K::serve_login);
    auto chiave = a->portachiavi->leggi_segreto(voce_chiave(utente));
    EXPECT_TRUE(chiave && *chiave);
    EXPECT_TRUE(a->sincro->leggi_dispositivo(utente));
}

// An engine of `a`'s account whose server is `base` (a scripted peer); the device is the one `a` registered.
std::shared_ptr<prova::SincroInProva> motore_verso(Cliente& a, const std::string& base, Sincro::LimitiEventi limiti,
                                                  runtime::Runtime& rt) {
    auto server = client_server_sync(base, a.account, rt.fili());
    auto s = std::make_shared<prova::SincroInProva>("pc", a.archivio, server, a.account, a.portachiavi, "linux",
                                                    std::make_shared<runtime::Notifica>(), rt.pool_bloccante());
    s->imposta_limiti_eventi(limiti);
    return s;
}

template <class Condizione>
bool entro(std::chrono::seconds limite, Condizione c) {
    const auto scadenza = std::chrono::steady_clock::now() + limite;
    while (!c()) {
        if (std::chrono::steady_clock::now() > scadenza) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A server that accepts the event stream and says nothing: the stream gives up waiting for the head after its limit
// and connects again; one that sends the head, a comment and an event nested too deep for any reader, then falls
// silent, is left after the silence limit.
TEST_F(DueClienti, FlussoMutoSiRiconnette) {
    prova::segreti_privati();
    const std::string utente = "zeno-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    const std::string tace(prove::ServerFinto::tace);
    const std::string profondo = std::string(30'000, '[') + std::string(30'000, ']');
    prove::ServerFinto finto({tace, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n: ciao\n\nevent: novita\ndata: " +
                                        profondo + "\n\n" + tace},
                             tace);
    using namespace std::chrono_literals;
    auto s = motore_verso(*a, finto.base(), {300ms, 300ms}, rt_);
    auto flusso = asio::co_spawn(asio::make_strand(rt_.executor()), Sincro::ascolta_eventi(s), asio::use_future);
    EXPECT_TRUE(entro(60s, [&] { return finto.richieste().size() >= 3; }));
    for (const auto& r : finto.richieste()) EXPECT_TRUE(r.starts_with("GET /v1/eventi HTTP/1.1\r\n"));
    s->ferma();
    EXPECT_EQ(flusso.wait_for(60s), std::future_status::ready);
}

// With limits far away, a silent stream ends at once when the session ends (the stream then connects again for the
// new session) and when the engine stops.
TEST_F(DueClienti, FlussoMutoFinisceSubito) {
    prova::segreti_privati();
    const std::string utente = "pia-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    prove::ServerFinto finto({}, std::string(prove::ServerFinto::tace));
    using namespace std::chrono_literals;
    auto s = motore_verso(*a, finto.base(), {10min, 10min}, rt_);
    auto flusso = asio::co_spawn(asio::make_strand(rt_.executor()), Sincro::ascolta_eventi(s), asio::use_future);
    ASSERT_TRUE(entro(60s, [&] { return finto.richieste().size() == 1; }));
    s->fine_sessione();  // what a sign-out does to the engine
    EXPECT_TRUE(entro(60s, [&] { return finto.richieste().size() == 2; }));
    s->ferma();
    EXPECT_EQ(flusso.wait_for(60s), std::future_status::ready);
}

// A device list nested a million deep is no list: the command answers the network kind, and nothing walks it.
TEST_F(DueClienti, ElencoDispositiviProfondo) {
    prova::segreti_privati();
    const std::string utente = "piero-" + std::to_string(::getpid());
    auto a = cliente(std::make_shared<PortachiaviSistema>(), utente);
    ASSERT_TRUE(crea_cassaforte(*a));
    prove::ServerFinto finto({prove::risposta_http(200, std::string(1'000'000, '[') + std::string(1'000'000, ']'))});
    auto s = motore_verso(*a, finto.base(), {}, rt_);
    auto elenco = esegui([&] { return s->elenca_dispositivi(); });
    ASSERT_FALSE(elenco);
    EXPECT_EQ(elenco.errore(), K::rete);
    ASSERT_EQ(finto.richieste().size(), 1u);
    EXPECT_TRUE(finto.richieste()[0].starts_with("GET /v1/dispositivi HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace tessivar::nucleo
