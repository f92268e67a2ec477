/*
 * Tests SSH sign-in against a real sshd with two kinds of credentials: a key whose signatures come
 * from an outside signer, and a private key file with or without a certificate beside it. Each
 * test builds a plan with piano, authorises the key or leaves it out, runs connetti to its end
 * through connetti_ora, and compares the session or the exact error. The signer is played by
 * FirmatarioProva, whose mode decides when and whether it answers and whose call counter shows if
 * a signature was requested at all.
 */
#include "motori/ssh/chiave_chip.hpp"
#include "motori/ssh/chiavi_filo.hpp"
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "prove/sshd.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <thread>

namespace tessivar::ssh {
namespace {

using prove::Sshd;
using V = std::vector<std::uint8_t>;

// The outside signer of the tests: a P-256 key held here (no phone can take part in a test), answering the way it
// is told to.
class FirmatarioProva : public FirmatarioEsterno {
public:
    // Firma signs after 50 ms and Lenta after 2500 ms, both from another thread. DerRotto and
    // Errore answer at once inside firma(), with a malformed signature or an error text. Muto and
    // Chiude never answer.
    enum class Modo { Firma, Lenta, DerRotto, Errore, Muto, Chiude };

    explicit FirmatarioProva(Modo modo = Modo::Firma) : modo_(modo) {
        EVP_PKEY* k = EVP_EC_gen("P-256");
        chiave_.reset(k);
    }
    // The signing threads use modo_ and chiave_ through this, so they must end before the members
    // are destroyed. With Lenta this can hold the destructor for up to about 2.5 seconds.
    ~FirmatarioProva() override {
        for (auto& t : thread_) t.join();
    }

    // i2d_PUBKEY allocates the buffer itself because der starts null, hence the OPENSSL_free. A
    // negative result becomes an empty vector.
    V spki() const {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(chiave_.get(), &der);
        V v(der, der + std::max(n, 0));
        OPENSSL_free(der);
        return v;
    }
    // The public line for authorized_keys.
    std::string riga_pubblica() const { return "ecdsa-sha2-nistp256 " + base64(chiave_chip(spki())->blob); }
    int chiamate() const { return chiamate_; }

    void firma(V dati, RispostaFirma risposta) override {
        ++chiamate_;
        switch (modo_) {
            case Modo::Firma:
            case Modo::Lenta:
                // Answers later, from another thread, as a device would.
                thread_.emplace_back([this, dati = std::move(dati), r = std::move(risposta)]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(modo_ == Modo::Lenta ? 2500 : 50));
                    r(firma_der(dati));
                });
                break;
            case Modo::DerRotto: risposta(V{0x30, 0x03, 0x02, 0x01, 0x01}); break;
            case Modo::Errore: risposta(std::string("annullata sul telefono")); break;
            // Keeping the callback alive is what sets Muto apart from Chiude: here the other side
            // sees neither an answer nor a dropped callback, so only its own time-out can end the
            // wait.
            case Modo::Muto: trattenute_.push_back(std::move(risposta)); break;
            case Modo::Chiude: break;  // the answer is dropped: the signer's channel closed
        }
    }

private:
    // Signs in two calls: the first yields only the maximum size, the second the signature and its
    // real length. An ECDSA signature in DER varies in length, so the buffer is cut to n
    // afterwards. A failure gives an empty vector.
    V firma_der(const V& dati) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t n = 0;
        if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, chiave_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &n, dati.data(), dati.size()) != 1)
            return {};
        V firma(n);
        if (EVP_DigestSign(ctx.get(), firma.data(), &n, dati.data(), dati.size()) != 1) return {};
        firma.resize(n);
        return firma;
    }

    Modo modo_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> chiave_{nullptr, EVP_PKEY_free};
    // Atomic because firma() may run on a runtime thread while the test reads the count from its
    // own.
    std::atomic<int> chiamate_{0};
    std::vector<std::thread> thread_;
    std::vector<RispostaFirma> trattenute_;
};

class Autenticazioni : public ::testing::Test {
protected:
    runtime::Runtime rt{2};
    std::shared_ptr<prova::HostNotiMemoria> store = std::make_shared<prova::HostNotiMemoria>();
    Sshd sshd;

    // Pins the server's host key in advance, so the tests exercise user authentication and not the
    // handling of an unknown host.
    Autenticazioni() { store->pin.push_back({"127.0.0.1", sshd.porta(), {sshd.tipo_host(), sshd.impronta_host()}}); }

    PianoConnessione piano(Autenticazione aut) {
        PianoConnessione p;
        p.host = "127.0.0.1";
        p.porta = sshd.porta();
        p.nome_utente = Sshd::utente();
        p.autenticazione = std::move(aut);
        p.host_noti = store;
        return p;
    }
    Esito<SessioneSsh> connetti_ora(PianoConnessione p) { return prova::aspetta(rt, connetti(std::move(p))); }
    void autorizza(const std::string& riga) {
        // Appends, so keys authorised earlier stay valid. sshd reads this file at each sign-in, so
        // no restart is needed.
        std::ofstream(sshd.cartella() / "authorized_keys", std::ios::app) << riga << "\n";
    }
    std::string rifiuto() const { return Sshd::utente() + "@127.0.0.1"; }
};

TEST_F(Autenticazioni, FirmatarioEsternoAutentica) {
    auto firmatario = std::make_shared<FirmatarioProva>();
    autorizza(firmatario->riga_pubblica());
    auto esito = connetti_ora(piano(AutFirmaEsterna{firmatario->spki(), firmatario}));
    ASSERT_TRUE(esito) << testo(esito.errore());
    EXPECT_EQ(firmatario->chiamate(), 1);
    prova::aspetta(rt, chiudi_connessione(*esito));
}

// Each way the signer can fail must surface as its own error after exactly one request for a
// signature. The 400 ms limit set below is the one quoted in the text expected for Muto, so the
// two must change together. The 5 second bound shows that a failure ends the attempt promptly.
TEST_F(Autenticazioni, FallimentiDelFirmatario) {
    using M = FirmatarioProva::Modo;
    struct Caso {
        M modo;
        ErroreSsh atteso;
    };
    const std::vector<Caso> casi = {
        {M::DerRotto, ErroreSsh::chiave("chiave del telefono: firma del chip illeggibile")},
        {M::Errore, ErroreSsh::chiave("chiave del telefono: annullata sul telefono")},
        {M::Chiude, ErroreSsh::connessione("connessione chiusa durante la firma")},
        {M::Muto, ErroreSsh::chiave("chiave del telefono: nessuna risposta entro 400 ms")},
    };
    for (const auto& c : casi) {
        auto firmatario = std::make_shared<FirmatarioProva>(c.modo);
        autorizza(firmatario->riga_pubblica());
        auto p = piano(AutFirmaEsterna{firmatario->spki(), firmatario});
        p.scadenze.firma = std::chrono::milliseconds(400);
        const auto inizio = std::chrono::steady_clock::now();
        auto esito = connetti_ora(std::move(p));
        ASSERT_FALSE(esito);
        EXPECT_EQ(esito.errore(), c.atteso);
        EXPECT_EQ(firmatario->chiamate(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, std::chrono::seconds(5));
    }
}

TEST_F(Autenticazioni, SessioneChiusaMentreIlFirmatarioLavora) {
    // The server drops an unauthenticated client after 1 second, while the Lenta signature is due
    // only after 2.5, so the connection closes while the signature is still pending.
    Sshd impaziente({.righe_extra = {"LoginGraceTime 1"}});
    auto firmatario = std::make_shared<FirmatarioProva>(FirmatarioProva::Modo::Lenta);
    // autorizza() would write to the fixture's own server, so the key is added by hand to this
    // second one.
    std::ofstream(impaziente.cartella() / "authorized_keys", std::ios::app) << firmatario->riga_pubblica() << "\n";
    auto p = piano(AutFirmaEsterna{firmatario->spki(), firmatario});
    p.porta = impaziente.porta();
    // Pins are looked up by host and port, so the second server needs its own entry even though
    // both are on 127.0.0.1.
    store->pin.push_back({"127.0.0.1", impaziente.porta(), {impaziente.tipo_host(), impaziente.impronta_host()}});
    auto esito = connetti_ora(std::move(p));
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::connessione("connessione chiusa durante la firma"));
}

TEST_F(Autenticazioni, FirmatarioNonAutorizzatoOChiaveNonP256) {
    auto firmatario = std::make_shared<FirmatarioProva>();
    auto rifiutato = connetti_ora(piano(AutFirmaEsterna{firmatario->spki(), firmatario}));
    ASSERT_FALSE(rifiutato);
    EXPECT_EQ(rifiutato.errore(), ErroreSsh::accesso_negato(rifiuto()));
    EXPECT_EQ(firmatario->chiamate(), 0);  // the server refused the key before any signature

    auto corta = firmatario->spki();
    // One missing byte is enough to make the key unusable, and the error must concern the key
    // itself, not a refusal by the server.
    corta.pop_back();
    auto non_p256 = connetti_ora(piano(AutFirmaEsterna{corta, firmatario}));
    ASSERT_FALSE(non_p256);
    EXPECT_EQ(non_p256.errore(), ErroreSsh::chiave("chiave del chip non P-256"));
}

TEST_F(Autenticazioni, FileDiChiaveColCertificatoAccanto) {
    prove::CartellaTemporanea cartella;
    auto chiave = prove::genera_chiave(cartella.percorso(), "id_ed25519");
    // Not in authorized_keys: only the user CA the server trusts can let it in.
    const auto certificato = sshd.certifica(chiave);
    // The plan names only the private key, so success means the certificate beside it was found
    // and offered.
    auto con = connetti_ora(piano(AutChiaveFile{chiave.privata, std::nullopt}));
    ASSERT_TRUE(con) << testo(con.errore());
    prova::aspetta(rt, chiudi_connessione(*con));

    // With the certificate gone the same key must be refused, which proves that the first sign-in
    // rested on it. Authorising the bare key afterwards shows that a missing certificate does not
    // prevent a plain key sign-in.
    std::filesystem::remove(certificato);
    auto senza = connetti_ora(piano(AutChiaveFile{chiave.privata, std::nullopt}));
    ASSERT_FALSE(senza);
    EXPECT_EQ(senza.errore(), ErroreSsh::accesso_negato(rifiuto()));

    sshd.autorizza(chiave);
    auto nuda = connetti_ora(piano(AutChiaveFile{chiave.privata, std::nullopt}));
    EXPECT_TRUE(nuda) << testo(nuda.errore());
}

TEST_F(Autenticazioni, FileDiChiaveCifratoOMancante) {
    prove::CartellaTemporanea cartella;
    auto chiave = prove::genera_chiave(cartella.percorso(), "id_rsa", "rsa", "frase segreta");
    // The certificate is this key's only way in, as it is never added to authorized_keys.
    sshd.certifica(chiave);
    auto con = connetti_ora(piano(AutChiaveFile{chiave.privata, Segreto::da_testo("frase segreta")}));
    EXPECT_TRUE(con) << testo(con.errore());

    auto senza_frase = connetti_ora(piano(AutChiaveFile{chiave.privata, std::nullopt}));
    ASSERT_FALSE(senza_frase);
    EXPECT_EQ(senza_frase.errore(), ErroreSsh::chiave("The key is encrypted"));

    auto mancante = connetti_ora(piano(AutChiaveFile{cartella / "non_esiste", std::nullopt}));
    ASSERT_FALSE(mancante);
    // Only the kind of error is checked here, not its text.
    EXPECT_EQ(mancante.errore().tipo, ErroreSsh::Tipo::Chiave);
}

}  // namespace
}  // namespace tessivar::ssh
