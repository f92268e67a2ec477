// The engine's per-account state, the reduction of failures to the page's kinds, the vault key's custody in a
// private Secret Service, and this device's registration and loss against our sync server and the real provider.
#include "nucleo/sincro/test/sincro_in_prova.hpp"
#include "nucleo/test/prova_sync.hpp"
#include "nucleo/test/segreti_privati.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using K = ErroreSync;

TEST(Errori, CodiceDaRisposta) {
    struct Caso {
        std::uint16_t stato;
        std::optional<std::string> codice;
        K atteso;
    };
    // The code is weighed only where the status leaves a doubt, and it must match exactly: 403
    // "gruppo" gives non_autorizzato, while "Gruppo" or no code gives ignoto. 401 asks for a
    // sign-in with or without a code, and 502 stays rete despite its "x". The pair 499 and 500
    // marks the edge from which a status counts as a network failure.
    const Caso casi[] = {
        {401, std::nullopt, K::serve_login},    {401, "login_recente", K::serve_login},
        {403, "gruppo", K::non_autorizzato},    {403, "Gruppo", K::ignoto},
        {403, std::nullopt, K::ignoto},         {404, "cassaforte", K::spenta},
        {404, std::nullopt, K::ignoto},         {404, "Cassaforte", K::ignoto},
        {412, "x", K::buste_cambiate},          {413, std::nullopt, K::quota},
        {429, std::nullopt, K::troppe_richieste}, {409, std::nullopt, K::ignoto},
        {499, std::nullopt, K::ignoto},         {200, "etag", K::ignoto},
        {204, std::nullopt, K::ignoto},         {500, std::nullopt, K::rete},
        {502, "x", K::rete},                    {503, std::nullopt, K::rete},
    };
    for (const auto& c : casi)
        EXPECT_EQ(codice_da_risposta({c.stato, c.codice, std::nullopt}), c.atteso) << c.stato << " " << c.codice.value_or("-");
}

// Archives keep this fingerprint to notice a changed key: a new label or digest would reset every history kept.
TEST(Errori, ImprontaDellaChiave) {
    // A key of equal bytes would give the same digest if its bytes were read in another order; the
    // values 0 to 31 make the order count too.
    std::vector<std::uint8_t> progressiva(32);
    for (std::size_t i = 0; i < progressiva.size(); ++i) progressiva[i] = static_cast<std::uint8_t>(i);
    // The expected digests are written out, not computed, so they cannot move along with a change
    // in impronta_della_chiave.
    const std::pair<std::vector<std::uint8_t>, const char*> casi[] = {
        {std::vector<std::uint8_t>(32, 1), "ca0deee4a6bd7870aea73dd18a36d8d73bcbca688e8c9ea07cee24c407c8c2ce"},
        {progressiva, "7c82a687e524ce2dac9cb2af93127f4fa9084d5e23604cde829f07b0dfffbea3"},
    };
    for (const auto& [chiave, attesa] : casi) EXPECT_EQ(impronta_della_chiave(chiave), attesa);
}

class Motore : public prova::ProvaSync {
protected:
    void SetUp() override {
        // Comes before PortachiaviSistema is made and the archive is opened through it, so that
        // these entries go to the private Secret Service.
        prova::segreti_privati();
        portachiavi_ = std::make_shared<PortachiaviSistema>();
        auto aperto = apri_archivio(cartella_ / "archivio.bin", *portachiavi_);
        // A fatal failure here leaves SetUp before the result is dereferenced, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(aperto);
        archivio_ = std::make_shared<ArchivioCondiviso>(std::move(*aperto));
        account_ = std::make_shared<Account>(pari().issuer(), "tessivar", portachiavi_,
                                             [](const std::string&) { return EsitoServizio(); }, rt_);
        cliente_ = client_server_sync(pari().base(), account_, rt_.fili());
        // The engine shares its archive, client, account and keyring with the fixture: a test
        // signs in through account_ and sees what the engine did by looking at archivio_, cliente_
        // and portachiavi_.
        sincro_ = std::make_unique<prova::SincroInProva>("pc di prova", archivio_, cliente_, account_, portachiavi_, "linux",
                                                         std::make_shared<runtime::Notifica>(), rt_.pool_bloccante());
    }
    // Signs the engine's account in as a new user; its name.
    std::string accedi(const char* prefisso) {
        const auto utente = nuovo_utente(prefisso);
        // The qualified name is needed because this accedi hides the base's three-argument one.
        ProvaSync::accedi(*account_, *portachiavi_, utente);
        return utente;
    }
    StatoConto stato(const std::string& uid) {
        // The lambda returns a copy, so a state read earlier does not follow later changes. `at`
        // adds no entry: an account the archive does not know throws instead of passing for a
        // blank one.
        return archivio_->con([&](Archivio& a) { return a.contenuto.conti.at(uid); });
    }
    std::optional<std::string> chiave(const std::string& uid) {
        auto letta = portachiavi_->leggi_segreto(voce_chiave(uid));
        // A failed read and an absent entry both return nullopt; this check keeps a broken keyring
        // from passing as "no key".
        EXPECT_TRUE(letta);
        return letta && *letta ? std::optional<std::string>(std::string(letta->value().testo())) : std::nullopt;
    }

    // Members are destroyed in reverse order, so the engine goes first and the folder with the
    // archive file last.
    prove::CartellaTemporanea cartella_;
    std::shared_ptr<Portachiavi> portachiavi_;
    std::shared_ptr<ArchivioCondiviso> archivio_;
    std::shared_ptr<Account> account_;
    std::shared_ptr<ClienteServer> cliente_;
    std::unique_ptr<prova::SincroInProva> sincro_;
};

TEST_F(Motore, StatoContoESessione) {
    auto& s = *sincro_;
    // Reading an unknown account gives 0 and leaves a blank entry behind, which the `at` inside
    // stato relies on.
    EXPECT_EQ(s.leggi_contatore_visto("nuovo"), 0u);
    EXPECT_EQ(stato("nuovo"), StatoConto{});
    ASSERT_TRUE(s.salva_dispositivo("u", "d1"));
    // Revocation and a device id exclude each other: revoking drops d1 and sets the flag, and
    // saving d2 clears the flag again.
    ASSERT_TRUE(s.segna_revocato("u"));
    EXPECT_EQ(s.leggi_stato_dispositivo("u").revocato, true);
    EXPECT_FALSE(s.leggi_dispositivo("u"));
    ASSERT_TRUE(s.salva_dispositivo("u", "d2"));
    EXPECT_FALSE(s.leggi_stato_dispositivo("u").revocato);
    archivio_->con([](Archivio& a) {
        auto& c = a.contenuto.conti["u"];
        c.base["x"] = "y";
        c.visto = cassaforte::Visto{4, "i"};
        c.allarme = "Manomesso";
        c.impronta_chiave = "k";
        c.etag = "e";
        return 0;
    });
    // Only the history goes: base, seen counter, etag and key fingerprint. The alarm survives
    // until togli_allarme, and device d2 stays registered.
    ASSERT_TRUE(s.azzera_storia_sync("u"));
    const auto dopo = stato("u");
    EXPECT_TRUE(dopo.base.empty());
    EXPECT_FALSE(dopo.visto || dopo.etag || dopo.impronta_chiave);
    EXPECT_EQ(dopo.allarme, "Manomesso");
    EXPECT_EQ(dopo.dispositivo, "d2");
    ASSERT_TRUE(s.togli_allarme("u"));
    EXPECT_FALSE(s.ha_allarme("u"));
    ASSERT_TRUE(s.lega_account("u", "e2"));
    EXPECT_EQ(archivio_->con([](Archivio& a) { return a.contenuto.legato_a; }), "u");

    // Nobody signed in, then the right user, then a raised generation.
    EXPECT_EQ(s.sessione_valida("u", 0), K::serve_login);
    EXPECT_EQ(s.salva_etag("u", 0, "e3"), K::serve_login);
    const auto uid = accedi("elena");
    // Signing in leaves the generation at 0, so 0 is good for uid; "u" is refused with the same
    // number because it is not the signed-in user.
    EXPECT_TRUE(s.sessione_valida(uid, 0));
    EXPECT_EQ(s.sessione_valida("u", 0), K::serve_login);
    EXPECT_TRUE(s.salva_etag(uid, 0, "e3"));
    EXPECT_EQ(s.leggi_etag(uid), "e3");
    // Raises the generation, so the 0 used so far is out of date: the next write is refused and
    // leaves no alarm.
    s.fine_sessione();
    EXPECT_EQ(s.salva_allarme(uid, 0, "x"), K::serve_login);
    EXPECT_FALSE(s.ha_allarme(uid));
}

TEST_F(Motore, CustodiaDellaChiave) {
    auto& s = *sincro_;
    const auto uid = accedi("franca");
    const std::vector<std::uint8_t> k1(32, 7), k2(32, 9);
    // One value serves the calls below, since closing the vault does not raise the generation; if
    // it did, the later conserva_chiave calls would be refused.
    const auto gen = s.generazione();
    ASSERT_TRUE(esegui([&] { return s.conserva_chiave(uid, Segreto(k1.data(), k1.size()), "e1", gen); }));
    // The entry holds the key's 32 raw bytes, not an encoded form; the same call also put the etag
    // in the archive.
    EXPECT_EQ(chiave(uid), std::string(k1.begin(), k1.end()));
    EXPECT_EQ(s.leggi_etag(uid), "e1");

    // Closing remembers which key it was; the same key back keeps the history, another one clears it.
    archivio_->con([&](Archivio& a) { return a.contenuto.conti[uid].base["d"] = "f"; });
    // The key leaves the keyring and its fingerprint stays in the archive, for the next
    // conserva_chiave to compare with.
    ASSERT_TRUE(esegui([&] { return s.chiudi_cassaforte(uid); }));
    EXPECT_FALSE(chiave(uid));
    EXPECT_EQ(s.leggi_impronta_chiave(uid), impronta_della_chiave(k1));
    ASSERT_TRUE(esegui([&] { return s.conserva_chiave(uid, Segreto(k1.data(), k1.size()), "e2", gen); }));
    EXPECT_EQ(stato(uid).base.size(), 1u);
    EXPECT_FALSE(s.leggi_impronta_chiave(uid));
    // The fingerprint was dropped when k1 came back, so this second close is what leaves one for
    // k2 to differ from.
    ASSERT_TRUE(esegui([&] { return s.chiudi_cassaforte(uid); }));
    ASSERT_TRUE(esegui([&] { return s.conserva_chiave(uid, Segreto(k2.data(), k2.size()), "e3", gen); }));
    EXPECT_TRUE(stato(uid).base.empty());

    // A stale generation writes nothing.
    ASSERT_TRUE(esegui([&] { return s.dimentica_chiave_e_storia(uid); }));
    EXPECT_FALSE(chiave(uid));
    // A number that merely differs from the engine's is enough for a refusal, even for the
    // signed-in account.
    EXPECT_EQ(esegui([&] { return s.conserva_chiave(uid, Segreto(k1.data(), k1.size()), "e4", gen + 1); }), K::serve_login);
    EXPECT_FALSE(chiave(uid));
}

TEST_F(Motore, RegistrazioneERevoca) {
    auto& s = *sincro_;
    const auto uid = accedi("gino");
    ASSERT_TRUE(esegui([&] { return s.registra_dispositivo(uid, false); }));
    const auto id = s.leggi_dispositivo(uid);
    ASSERT_TRUE(id);
    EXPECT_EQ(cliente_->id_dispositivo(), id);
    // A kept id is used again without a request.
    cliente_->imposta_dispositivo(std::nullopt);
    // The client's id was emptied first, so the id found there afterwards can only have been put
    // back by this call from the archive.
    ASSERT_TRUE(esegui([&] { return s.registra_dispositivo(uid, false); }));
    EXPECT_EQ(cliente_->id_dispositivo(), id);

    const std::vector<std::uint8_t> k(32, 3);
    // Gives the revocation below a key to remove.
    ASSERT_TRUE(esegui([&] { return s.conserva_chiave(uid, Segreto(k.data(), k.size()), "e", s.generazione()); }));

    // The device revoked at the server: the next request gets 403 "dispositivo", and the reduction forgets it.
    RichiestaServer revoca{RichiestaServer::Metodo::Delete, "/v1/dispositivi/" + *id, std::nullopt, {}};
    // The device revokes itself: this request still succeeds, and the refusal shows only on the
    // next one.
    auto revocato = esegui([&] { return richiesta_autorizzata(*cliente_, revoca, true, false); });
    ASSERT_TRUE(revocato);
    auto letta = esegui([&] { return leggi_cassaforte_server(*cliente_); });
    ASSERT_FALSE(letta);
    const auto errore = letta.errore();
    // Taken before both reductions, so the exact +1 at the end also shows that the one for "altro"
    // raised nothing.
    const auto gen = s.generazione();
    // The same failure reported for an account that is not the signed-in one must not touch the
    // current user's key.
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{errore}, "altro"); }), K::serve_login);
    EXPECT_TRUE(chiave(uid));
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{errore}, uid); }), K::revocato);
    EXPECT_FALSE(chiave(uid));
    // The fingerprint outlives the key, as after a close, so the same key coming back can be
    // recognised.
    EXPECT_EQ(s.leggi_impronta_chiave(uid), impronta_della_chiave(k));
    EXPECT_TRUE(s.leggi_stato_dispositivo(uid).revocato);
    EXPECT_FALSE(cliente_->id_dispositivo());
    // Steps still holding the old generation can no longer write for the lost device.
    EXPECT_EQ(s.generazione(), gen + 1);
}

// Nobody is signed in here: these failures are reduced by their kind alone, unlike the revoked
// device, where the account matters.
TEST_F(Motore, Riduzione) {
    auto& s = *sincro_;
    using T = ErroreAccount::Tipo;
    // ServeLogin and Login meet in serve_login; the other types keep a kind of their own.
    const std::pair<T, K> conti[] = {{T::Rete, K::rete},           {T::Annullato, K::annullato},
                                     {T::PortaLogin, K::porta_login}, {T::AccountDiverso, K::account_diverso},
                                     {T::ServeLogin, K::serve_login}, {T::Login, K::serve_login},
                                     {T::Portachiavi, K::portachiavi}};
    for (const auto& [tipo, atteso] : conti)
        EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{ErroreRichiesta{ErroreAccount{tipo, "x"}}}, "u"); }), atteso);
    using C = cassaforte::ErroreCassaforte;
    // A record too large to seal and a 413 from the server, checked last, reach the page as the
    // same quota.
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{C::di(C::Tipo::RecordTroppoGrande)}, "u"); }), K::quota);
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{C::manomesso("d")}, "u"); }), K::ignoto);
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{C::versione_vecchia(2, 1)}, "u"); }), K::ignoto);
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{ErroreRichiesta{ErroreRete{}}}, "u"); }), K::rete);
    // A failure that is already one of the page's kinds passes through unchanged.
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{K::archivio}, "u"); }), K::archivio);
    EXPECT_EQ(esegui([&] { return s.errore_sync(ErroreSincro{ErroreRichiesta{ErroreServer{413, "x", 1}}}, "u"); }), K::quota);
}

}  // namespace
}  // namespace tessivar::nucleo
