// Text rules, time text, known-host records, the open-request readers and the archive-changed notifier.
#include "nucleo/lib/comandi.hpp"
#include "nucleo/modello/modello.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/sincro/sincro.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/processo.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;

// The table pins that the limit counts scalar values, not bytes: "é" takes two bytes and U+1F600
// four, yet both pass with a limit of 1. Blanks at the ends count too, so " abc" has four
// characters and fails a limit of 3.
TEST(Testo, LunghezzaValidaERipulitura) {
    struct Caso {
        std::string testo;
        std::size_t massimo;
        bool valido;
    };
    const Caso casi[] = {
        {"abc", 3, true},       {" abc", 3, false},          {"é", 1, true},           {"", 5, false},
        {" \u00A0\u2028 ", 9, false}, {"a\t", 5, false},     {"\u0085a", 5, false},    {"a\u007Fb", 5, false},
        {"\uFEFF", 1, true},    {"\U0001F600", 1, true},
    };
    for (const auto& c : casi) EXPECT_EQ(lunghezza_valida(c.testo, c.massimo), c.valido) << c.testo;
    // U+FEFF does not have the White_Space property, so togli_spazi keeps it and lunghezza_valida
    // accepts it as content. Only ripulisci_testo removes it, even when it is mixed with blanks at
    // the same end.
    EXPECT_EQ(togli_spazi("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(togli_spazi("\uFEFFa"), "\uFEFFa");
    EXPECT_EQ(ripulisci_testo(" \uFEFF a \uFEFF"), "a");
}

TEST(Testo, TestoOra) {
    // The rows cover the edges of the calendar arithmetic: a negative time must round down to the
    // previous second and keep 999 milliseconds, 2000 is a leap year, and the year grows to five
    // digits after 9999 instead of wrapping.
    const std::pair<std::int64_t, const char*> casi[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400123, "2000-02-29T00:00:00.123Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto& [ms, testo] : casi) EXPECT_EQ(testo_ora(ms), testo) << ms;
}

TEST(HostNoti, RecordEChiavi) {
    // The key type is normalised before it enters the id and the data: "ssh-rsa" is stored as
    // "rsa-sha2-512", while "rsa-sha2-256" stays as it is. The id is therefore host:port/type with
    // the normalised type.
    auto r = record_host_noto("10.0.0.5", 22, "ssh-rsa", "SHA256:x", 0);
    EXPECT_EQ(r.id, "10.0.0.5:22/rsa-sha2-512");
    EXPECT_EQ(r.dati, (json{{"host", "10.0.0.5"}, {"port", 22}, {"keyType", "rsa-sha2-512"}, {"fingerprint", "SHA256:x"},
                            {"addedAt", "1970-01-01T00:00:00.000Z"}}));
    EXPECT_EQ(record_host_noto("h", 22, "rsa-sha2-256", "f", 0).id, "h:22/rsa-sha2-256");
    // Each record differs in one respect, and only the first and "y" match. The host is compared
    // with case, a port of 22.0 is not the integer 22, a record without a fingerprint is skipped,
    // and so is one of another kind. "y" has no keyType, so it is returned with an empty type.
    ListaRecord record = {
        record_host_noto("h", 22, "ssh-ed25519", "f1", 0),
        record_host_noto("H", 22, "ssh-ed25519", "f2", 0),
        {"knownHost", "x", 0, {{"host", "h"}, {"port", 22.0}, {"fingerprint", "f3"}}},
        {"knownHost", "y", 0, {{"host", "h"}, {"port", 22}, {"fingerprint", "f4"}}},
        {"knownHost", "z", 0, {{"host", "h"}, {"port", 22}}},
        {"profile", "w", 0, {{"host", "h"}, {"port", 22}, {"fingerprint", "f5"}}},
    };
    using Coppie = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(chiavi_del_host(record, "h", 22), (Coppie{{"ssh-ed25519", "f1"}, {"", "f4"}}));
    EXPECT_TRUE(chiavi_del_host(record, "h", 2222).empty());
}

TEST(Moduli, RichiestaEApriLocale) {
    auto richiesta = [](const json& v) { return leggi_richiesta(v); };
    auto r = richiesta({{"macchina", "m"}});
    ASSERT_FALSE(r.errore);
    // The error is ruled out first because any_cast to a reference throws when the value holds
    // some other type.
    const auto& letta = std::any_cast<const Richiesta&>(r.valore);
    // Fields left out take defaults, 80 by 24 here. This differs from a field present as null,
    // which the next table shows being refused.
    EXPECT_EQ(letta.colonne, 80u);
    EXPECT_EQ(letta.righe, 24u);
    EXPECT_TRUE(letta.accettate.empty());
    EXPECT_FALSE(letta.segreto);

    // The messages are compared in full, so their wording is part of what the reader promises.
    // 4294967296 is one more than a u32 can hold and is a type error, not a size to be clamped.
    const std::pair<json, const char*> rifiuti[] = {
        {{{"macchina", "m"}, {"colonne", nullptr}}, "invalid type: null, expected u32"},
        {{{"macchina", "m"}, {"accettate", {{"h:22", 5}}}}, "invalid type: integer `5`, expected a string"},
        {{{"macchina", "m"}, {"accettate", json::array()}}, "invalid type: sequence, expected a map"},
        {{{"colonne", 5}}, "missing field `macchina`"},
        {"x", "invalid type: string \"x\", expected struct Richiesta"},
        {{{"macchina", "m"}, {"righe", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& [v, motivo] : rifiuti) EXPECT_EQ(richiesta(v).errore, std::optional<std::string>(motivo)) << v.dump();

    // Sizes are clamped to what a screen can show: never zero columns, never billions of cells.
    const std::tuple<json, std::uint32_t, std::uint32_t> misure[] = {
        {{{"macchina", "m"}, {"colonne", 100000}, {"righe", 4294967295}}, 1000, 500},
        {{{"macchina", "m"}, {"colonne", 0}, {"righe", 0}}, 2, 1},
        {{{"macchina", "m"}, {"colonne", 132}, {"righe", 43}}, 132, 43},
    };
    // Clamping comes after parsing: 4294967295 is still a valid u32, so it is accepted and lowered
    // to 500 rows, while zero sizes are raised to 2 columns and 1 row.
    for (const auto& [v, colonne, righe] : misure) {
        auto l = richiesta(v);
        ASSERT_FALSE(l.errore);
        EXPECT_EQ(std::any_cast<const Richiesta&>(l.valore).colonne, colonne);
        EXPECT_EQ(std::any_cast<const Richiesta&>(l.valore).righe, righe);
    }

    // This reader takes sizes as u16 and has no default for righe: 100000 exceeds 65535 and is
    // refused rather than lowered to a maximum, and a missing righe is an error. A parsed 0 is
    // still raised to 2 columns.
    EXPECT_EQ(leggi_apri_locale({{"id", "x"}, {"colonne", 100000}, {"righe", 2}}).errore,
              std::optional<std::string>("invalid value: integer `100000`, expected u16"));
    EXPECT_EQ(leggi_apri_locale({{"id", "x"}, {"colonne", 80}}).errore, std::optional<std::string>("missing field `righe`"));
    auto a = leggi_apri_locale({{"id", "x"}, {"colonne", 0}, {"righe", 24}});
    ASSERT_FALSE(a.errore);
    EXPECT_FALSE(std::any_cast<const ApriLocale&>(a.valore).accettoInChiaro);
    EXPECT_EQ(std::any_cast<const ApriLocale&>(a.valore).colonne, 2);
    EXPECT_EQ(leggi_modulo_snippet({{"name", "n"}}).errore, std::optional<std::string>("missing field `command`"));
}

// Keeps the last answer for the test to inspect. A refusal is wrapped in an object under
// "rifiuto", so it cannot be mistaken for a result of null. Before any answer, valore is JSON null
// as well.
class Risposte : public Risposta {
public:
    void risolvi(const json& v) override { valore = v; }
    void rifiuta(const json& v) override { valore = json{{"rifiuto", v}}; }
    json valore;
};

// Discards emitted events and reports success for clipboard and URL requests, so commands can run
// without a window.
class AppNulla : public Applicazione {
public:
    void emetti(const std::string&, const json&) override {}
    EsitoServizio scrivi_appunti(const std::string&) override { return runtime::Vuoto{}; }
    EsitoTestoServizio leggi_appunti() override { return std::string(); }
    EsitoServizio apri_url(const std::string&) override { return runtime::Vuoto{}; }
};

// A core with its archive in a temporary folder, the private keyring and every command registered; the test makes
// and installs its services.
struct Nucleo {
    Nucleo() {
        prova::segreti_privati();
        s.percorso_archivio = cartella / "archivio.bin";
        s.portachiavi_sistema = std::make_shared<PortachiaviSistema>();
        registra_comandi(gestore);
    }
    // Calls `nome` as the page would; its answer, or null when no command took the call.
    std::shared_ptr<Risposte> invoca(const std::string& nome, json argomenti) {
        Invocazione inv;
        inv.nome = nome;
        inv.argomenti = std::move(argomenti);
        auto risposta = std::make_shared<Risposte>();
        // Ownership is shared with the call, so the answer object outlives inv, which ends with
        // this function.
        inv.risposta = risposta;
        if (!gestore.gestisci(inv, s, app)) return nullptr;
        return risposta;
    }

    // The order of the members matters: s is built from rt, so rt must come first. Destruction
    // runs in reverse, so s goes before the runtime it refers to, and the temporary folder goes
    // last.
    prove::CartellaTemporanea cartella;
    runtime::Runtime rt{2, 2};
    StatoApp s{rt};
    AppNulla app;
    GestoreComandi gestore;
};

// The notifier is woken once after each successful change of synchronised records, never for Telnet and serial
// entries, the welcome flag or a refused form.
TEST(Avviso, SvegliatoSoloDaiRecordSincronizzati) {
    Nucleo n;
    // Done before crea_servizi, so that the services are made with this keyring entry absent.
    ASSERT_TRUE(n.s.portachiavi_sistema->cancella_segreto(voce_chiave_archivio));
    auto servizi = crea_servizi(n.s, n.app);
    ASSERT_TRUE(servizi);
    // The background synchronisation loop waits on the services' notifier too and would take the wake-ups: the
    // commands get a notifier of the test's own.
    auto avviso = std::make_shared<runtime::Notifica>();
    (*servizi)->avviso_modifiche = avviso;
    // Installed only after the notifier has been swapped, so a command that reaches the services
    // through n.s finds the test's own.
    n.s.servizi.sostituisci(*servizi);

    // A wake-up is a stored permit, taken at once; a missing one is looked for over a short window.
    auto svegliato = [&](bool atteso) {
        // The long limit is only a ceiling, since an expected wake-up returns at once even though
        // a slow machine may need longer. The 30 ms are spent in full by each case that expects
        // silence, so they are kept short.
        const auto limite = atteso ? std::chrono::milliseconds(std::chrono::seconds(60)) : std::chrono::milliseconds(30);
        // The wait runs on the runtime while the test thread blocks on the future. A successful
        // wait consumes the permit, so the next case does not inherit it.
        auto attesa = runtime::asio::co_spawn(n.rt.executor(), runtime::con_scadenza(avviso->attendi(), limite),
                                              runtime::asio::use_future);
        return attesa.get();
    };
    const json macchina = {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"authMethod", "none"}};
    // Only the port differs from the accepted form, so the refusal can be put down to port 0.
    json rifiutata = macchina;
    rifiutata["port"] = 0;
    struct Caso {
        const char* nome;
        json argomenti;
        bool sveglia;
    };
    // The cases run in order on one set of services. Deletions count as changes even though no
    // case supplies a record with id "x", and the same holds for forgetting a host whose key was
    // never recorded here.
    const Caso casi[] = {
        {"macchina_salva", {{"m", macchina}}, true},
        {"macchina_salva", {{"m", rifiutata}}, false},
        {"preferenza", {{"chiave", "app.accento"}, {"valore", "blu"}}, true},
        {"snippet_salva", {{"m", {{"name", "n"}, {"command", "c"}}}}, true},
        {"snippet_cancella", {{"id", "x"}}, true},
        {"macchina_cancella", {{"id", "x"}}, true},
        {"host_dimentica", {{"host", "h"}, {"porta", 22}}, true},
        {"locale_salva", {{"m", {{"protocollo", "telnet"}, {"name", "t"}, {"host", "h"}, {"port", 23}}}}, false},
        {"locale_cancella", {{"id", "x"}}, false},
        {"benvenuto_visto", json::object(), false},
        {"dati_altro_account_cancella", {{"forza", true}}, false},
        {"elenco", json::object(), false},
    };
    for (const auto& c : casi) {
        const auto risposta = n.invoca(c.nome, c.argomenti);
        // Without this check a misspelt command name would pass each row that expects no wake-up,
        // because nothing would have run.
        ASSERT_TRUE(risposta) << c.nome;
        EXPECT_EQ(svegliato(c.sveglia), c.sveglia) << c.nome << " " << risposta->valore.dump();
    }
    // The runtime is stopped explicitly while the other members of n still exist, before their
    // destructors begin.
    n.rt.ferma();
}

// Resetting the archive stops the synchronisation engine of the services it replaces, and only that one.
TEST(Azzera, FermaIlMotoreDeiVecchiServizi) {
    Nucleo n;
    auto servizi = crea_servizi(n.s, n.app);
    ASSERT_TRUE(servizi);
    // This copy keeps the replaced services alive, so their engine can still be queried after the
    // reset. It also rules out the new object reusing the old address, which would spoil the
    // pointer comparison below.
    const auto vecchi = *servizi;
    n.s.servizi.sostituisci(vecchi);
    const auto risposta = n.invoca("archivio_azzera", json::object());
    ASSERT_TRUE(risposta);
    // A refusal would be an object here, so null shows that the command did not refuse.
    EXPECT_EQ(risposta->valore, nullptr);
    const auto nuovi = n.s.servizi.copia();
    ASSERT_TRUE(nuovi && nuovi != vecchi);
    EXPECT_TRUE(vecchi->sincro->fermato());
    EXPECT_FALSE(nuovi->sincro->fermato());
    n.rt.ferma();
}

}  // namespace
}  // namespace tessivar::nucleo
