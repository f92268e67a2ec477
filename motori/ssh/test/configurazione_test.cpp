/*
 * Tests the parts of the SSH engine that need no running server: the algorithm lists a client
 * configuration offers, the texts of errors, the fingerprint format and the verdict on a host key.
 * Where the inputs vary, a table of cases is walked by one loop. Host key verdicts go through
 * verifica_host with an in-memory pin store; accepting a key writes a pin, so a verdict starts
 * from a store of its own.
 */
#include "motori/ssh/configurazione.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/test/aiuti.hpp"
#include "motori/ssh/verifica_host.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tessivar::ssh {
namespace {

using Lista = std::vector<std::string>;

// Types already pinned move to the front of the offer, so that a server with several keys presents
// one its pin can be checked against. They keep the order of the base list, not of the request:
// asking for nistp384 then ed25519 still puts ed25519 first.
TEST(ConfigurazioneClient, ChiaviHostDeiTipiNotiVannoAvanti) {
    struct Caso {
        Lista tipi;
        Lista attesa;
    };
    // One RSA name brings forward the three RSA algorithms, since the same key signs under each of
    // them, and a repeated name adds nothing. Empty and unknown names match no algorithm and leave
    // the base order.
    const Caso casi[] = {
        {{}, chiavi_host_base()},
        {{"rsa-sha2-512"},
         {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
          "ecdsa-sha2-nistp521"}},
        {{"ecdsa-sha2-nistp384", "ssh-ed25519"},
         {"ssh-ed25519", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "rsa-sha2-512",
          "rsa-sha2-256", "ssh-rsa"}},
        {{"", "tipo-sconosciuto"}, chiavi_host_base()},
        {{"ssh-rsa", "ssh-rsa"},
         {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
          "ecdsa-sha2-nistp521"}},
    };
    for (const auto& caso : casi) {
        // Known and other types joined must give the whole list back, and the configuration built
        // from the same types must agree with it.
        auto [noti, altri] = preferenza_chiavi_host(chiavi_host_base(), caso.tipi);
        noti.insert(noti.end(), altri.begin(), altri.end());
        EXPECT_EQ(noti, caso.attesa);
        EXPECT_EQ(configurazione_client(caso.tipi)->chiavi_host, caso.attesa);
    }
}

TEST(ConfigurazioneClient, OffreLeListeNellOrdineSenzaCioCheLaLibreriaNonHa) {
    auto c = configurazione_client({});
    // Spelled out rather than taken from a base function: vector equality also compares order, so
    // a name moved, added or dropped fails here.
    EXPECT_EQ(c->scambio_chiavi, (Lista{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                        "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
                                        "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"}));
    EXPECT_EQ(c->cifrari, cifrari_base());
    EXPECT_EQ(c->mac, mac_base());
    EXPECT_EQ(c->compressione, compressione_base());
    EXPECT_EQ(c->rekey_byte, 1ull << 30);
    EXPECT_EQ(c->keepalive_intervallo, std::chrono::milliseconds(30000));
    EXPECT_EQ(c->keepalive_massimo, 3u);
}

TEST(ErroreSsh, TestiDiOgniTipo) {
    // The key type and the hop flag passed in do not show in these texts, and a connection error
    // is its bare text without a prefix.
    const std::pair<ErroreSsh, std::string> casi[] = {
        {ErroreSsh::host_sconosciuto("h:22", "SHA256:x", "ssh-ed25519", {}, false), "host mai visto (h:22), impronta SHA256:x"},
        {ErroreSsh::chiave_cambiata("h:22", "SHA256:y", true),
         "ATTENZIONE: la chiave di h:22 è cambiata (ora SHA256:y); connessione rifiutata"},
        {ErroreSsh::accesso_negato("u@h"), "accesso negato (u@h)"},
        {ErroreSsh::chiave("The key is encrypted"), "chiave privata: The key is encrypted"},
        {ErroreSsh::agent("vuoto"), "agent SSH: vuoto"},
        {ErroreSsh::inoltro(8080, "occupata"), "tunnel 127.0.0.1:8080: occupata"},
        {ErroreSsh::annullato(), "trasferimento annullato"},
        {ErroreSsh::connessione("h:22 non risponde"), "h:22 non risponde"},
    };
    for (const auto& [errore, atteso] : casi) EXPECT_EQ(testo(errore), atteso);
}

TEST(VerificaHost, ImprontaSha256InFormaOpenSsh) {
    std::array<std::uint8_t, 32> zeri{};
    const auto impronta = impronta_da_digest(zeri);
    // 32 bytes make 43 base64 characters once the trailing '=' is dropped, as OpenSSH prints them;
    // with the 7 of "SHA256:" that is 50.
    EXPECT_EQ(impronta, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(impronta.size(), 50u);
}

TEST(VerificaHost, VerdettiDelleChiaviNoteEAccettate) {
    using T = ErroreSsh::Tipo;
    const ChiaveServer ed{"ssh-ed25519", "SHA256:ed", false};
    const ChiaveServer rsa{"ssh-rsa", "SHA256:rsa", false};
    struct Caso {
        const char* nome;
        std::vector<ChiaveNota> note;
        ChiaveServer chiave;
        std::optional<std::string> accettata;
        std::optional<T> atteso;  // nothing: accepted
        // Pinned types an unknown-host error must report, sorted and without repeats: pins of
        // ed25519, ecdsa and ed25519 again give two names.
        Lista noti = {};
        bool pinnata = false;
    };
    // A pin matches by fingerprint whatever type text it was saved under. A different fingerprint
    // of the same kind, or a pin without a type, means a changed key, while pins of other kinds
    // only make the key unknown.
    const Caso casi[] = {
        {"nothing pinned nor accepted", {}, ed, std::nullopt, T::HostSconosciuto},
        {"accepted fingerprint pins", {}, ed, "SHA256:ed", std::nullopt, {}, true},
        {"pinned fingerprint", {{"ssh-ed25519", "SHA256:ed"}}, ed, std::nullopt, std::nullopt},
        {"rsa pinned under another type text", {{"rsa-sha2-512", "SHA256:rsa"}}, rsa, std::nullopt, std::nullopt},
        {"rsa changed", {{"rsa-sha2-512", "SHA256:vecchia"}}, rsa, std::nullopt, T::ChiaveCambiata},
        {"pin without type", {{"", "SHA256:vecchia"}}, ed, std::nullopt, T::ChiaveCambiata},
        {"acceptance does not override a changed key", {{"ssh-ed25519", "SHA256:vecchia"}}, ed, "SHA256:ed",
         T::ChiaveCambiata},
        {"other accepted fingerprint", {}, ed, "SHA256:altra", T::HostSconosciuto},
        {"another kind pinned",
         {{"ssh-ed25519", "SHA256:a"}, {"ecdsa-sha2-nistp256", "SHA256:b"}, {"ssh-ed25519", "SHA256:c"}},
         rsa,
         std::nullopt,
         T::HostSconosciuto,
         {"ecdsa-sha2-nistp256", "ssh-ed25519"}},
        {"host certificate", {}, {"ssh-ed25519-cert-v01@openssh.com", "SHA256:c", true}, "SHA256:c", T::Connessione},
    };
    for (const auto& caso : casi) {
        prova::HostNotiMemoria store;
        for (const auto& n : caso.note) store.pin.push_back({"h", 2222, n});
        // The last field says that the host is a hop, and must come back as `salto` in the error.
        auto esito = verifica_host({"h", 2222, caso.accettata, true}, store, caso.chiave);
        SCOPED_TRACE(caso.nome);
        if (!caso.atteso) {
            EXPECT_TRUE(esito);
        } else {
            ASSERT_FALSE(esito);
            EXPECT_EQ(esito.errore().tipo, *caso.atteso);
            if (*caso.atteso != T::Connessione) {
                EXPECT_EQ(esito.errore().host, "h:2222");
                EXPECT_EQ(esito.errore().impronta, caso.chiave.impronta);
                EXPECT_TRUE(esito.errore().salto);
            }
            if (*caso.atteso == T::HostSconosciuto) {
                EXPECT_EQ(esito.errore().noti, caso.noti);
                EXPECT_EQ(esito.errore().tipo_chiave, caso.chiave.tipo);
            }
        }
        // Just an accepted, previously unknown key adds a pin; refusals and keys already pinned
        // leave the store as it was.
        EXPECT_EQ(store.pin.size(), caso.note.size() + (caso.pinnata ? 1 : 0));
    }
}

TEST(VerificaHost, UnPinNonSalvatoRifiutaLaChiave) {
    prova::HostNotiMemoria store;
    // Accepting a key includes saving its pin: when the store reports an error, the connection is
    // refused even though the fingerprint matches the accepted one.
    store.errore_salvataggio = "disco: pieno";
    auto esito = verifica_host({"h", 22, "SHA256:ed", false}, store, {"ssh-ed25519", "SHA256:ed", false});
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore(), ErroreSsh::connessione("impronte: disco: pieno"));
}

TEST(VerificaHost, PinDiAltraPortaNonValgono) {
    prova::HostNotiMemoria store;
    // The same key is pinned for port 22 and presented on 2222: pins belong to a host and port
    // pair, so it counts as unknown, not changed.
    store.pin.push_back({"h", 22, {"ssh-ed25519", "SHA256:ed"}});
    auto esito = verifica_host({"h", 2222, std::nullopt, false}, store, {"ssh-ed25519", "SHA256:ed", false});
    ASSERT_FALSE(esito);
    EXPECT_EQ(esito.errore().tipo, ErroreSsh::Tipo::HostSconosciuto);
    EXPECT_FALSE(esito.errore().salto);
}

}  // namespace
}  // namespace tessivar::ssh
