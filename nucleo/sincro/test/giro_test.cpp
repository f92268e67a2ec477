// The pass while other things happen: an upload refused with 409 because the other client uploaded first, and
// records changed on this device while its pass waits on the server at each of its requests. A talks to the real
// server through a relay that holds the chosen request; B talks to the server directly. Nothing may be lost and
// both sides must end with the same records.
#include "nucleo/sincro/test/due_clienti.hpp"
#include "nucleo/test/staffetta.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using prova::Cliente;

using Macchine = std::map<std::string, std::string>;  // id → name

class GiroConcorrente : public prova::DueClienti {
protected:
    // A through the relay with a new vault, B opening it directly.
    void SetUp() override {
        prova::segreti_privati();
        const auto utente = nuovo_utente("giro");
        a_ = cliente(std::make_shared<PortachiaviSistema>(), utente, staffetta_.base());
        ASSERT_TRUE(crea_cassaforte(*a_));
        b_ = cliente(std::make_shared<prova::PortachiaviMemoria>(), utente);
        auto aperta = esegui([&] { return b_->sincro->apri_cassaforte(prova::segreto("pw"), ModoApertura::Password); });
        ASSERT_TRUE(aperta) << nome(aperta.errore());
    }
    static Macchine per_id(Cliente& c) {
        return c.archivio->con([](Archivio& a) {
            Macchine m;
            for (const auto& r : a.contenuto.record)
                if (r.tipo == "macchina") m[r.id] = r.dati.at("nome").get<std::string>();
            return m;
        });
    }
    static void togli(Cliente& c, const std::string& id) {
        EXPECT_TRUE(c.archivio->con([&](Archivio& a) {
            trattieni_record(a, "macchina", id);
            return salva_archivio(a);
        }));
    }
    void riuscito(Cliente& c) {
        auto esito = sincronizza(c);
        EXPECT_TRUE(esito) << nome(esito.errore());
    }
    // A's pass started in the background, held at the request that starts with `richiesta` until `mentre` has run.
    EsitoSync<RiepilogoSync> giro_di_a_fermo(const std::string& richiesta, const std::function<void()>& mentre) {
        staffetta_.trattieni(richiesta);
        auto giro = asio::co_spawn(rt_.executor(), a_->sincro->sincronizza_ora(), asio::use_future);
        const bool fermo = staffetta_.attendi_trattenuta();
        EXPECT_TRUE(fermo) << richiesta << " never came";
        if (fermo) mentre();
        staffetta_.rilascia();
        return giro.get();
    }

    prova::Staffetta staffetta_{pari().base()};
    std::unique_ptr<Cliente> a_, b_;
};

// B uploads while A's upload waits: the server refuses A's with 409, A's pass reads the snapshot again and its
// second upload goes through, with B's change merged in.
TEST_F(GiroConcorrente, UnCaricoRespintoRiprova) {
    salva_macchina(*a_, "ma", "da A");
    const auto giro = giro_di_a_fermo("POST /v1/sincronizza", [&] {
        salva_macchina(*b_, "mb", "da B");
        riuscito(*b_);
    });
    ASSERT_TRUE(giro) << nome(giro.errore());
    EXPECT_EQ(giro.valore().scaricati, 1u);
    EXPECT_TRUE(staffetta_.attendi_risposte("POST /v1/sincronizza", 2));  // the refused upload, then the one taken
    riuscito(*b_);
    const Macchine attese = {{"ma", "da A"}, {"mb", "da B"}};
    EXPECT_EQ(per_id(*a_), attese);
    EXPECT_EQ(per_id(*b_), attese);
}

// While A's pass (with a change of its own to upload) waits on each of its requests in turn, A edits a record B
// edited, edits one B deleted, deletes one, adds one; B added one before. After a few passes both sides hold A's
// edits, A's deletion and every addition.
TEST_F(GiroConcorrente, ModificheDuranteIlGiro) {
    const std::string richieste[] = {"GET /v1/fotografia", "POST /v1/sincronizza", "GET /v1/cassaforte"};
    int giro_n = 0;
    for (const auto& richiesta : richieste) {
        SCOPED_TRACE(richiesta);
        const auto prefisso = "g" + std::to_string(++giro_n) + "-";  // this case's records
        const auto id = [&](const char* nome) { return prefisso + nome; };
        for (const char* m : {"m1", "m2", "m3"}) salva_macchina(*a_, id(m), m);
        riuscito(*a_);
        riuscito(*b_);
        salva_macchina(*b_, id("m1"), "m1 da B");
        togli(*b_, id("m2"));
        salva_macchina(*b_, id("m5"), "m5 da B");
        riuscito(*b_);

        salva_macchina(*a_, id("m0"), "m0 da A");  // A's pass has something to upload
        const auto giro = giro_di_a_fermo(richiesta, [&] {
            salva_macchina(*a_, id("m1"), "m1 da A");
            salva_macchina(*a_, id("m2"), "m2 da A");
            togli(*a_, id("m3"));
            salva_macchina(*a_, id("m4"), "m4 da A");
        });
        EXPECT_TRUE(giro) << nome(giro.errore());
        riuscito(*a_);
        riuscito(*b_);
        riuscito(*a_);
        Macchine attese = {{id("m0"), "m0 da A"}, {id("m1"), "m1 da A"}, {id("m2"), "m2 da A"}, {id("m4"), "m4 da A"}, {id("m5"), "m5 da B"}};
        auto da_a = per_id(*a_), da_b = per_id(*b_);
        const auto d_altri = [&](const auto& m) { return !m.first.starts_with(prefisso); };
        std::erase_if(da_a, d_altri);
        std::erase_if(da_b, d_altri);
        EXPECT_EQ(da_a, attese);
        EXPECT_EQ(da_b, attese);
    }
}

}  // namespace
}  // namespace tessivar::nucleo
