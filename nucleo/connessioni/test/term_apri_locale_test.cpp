// term_apri_locale and seriale_segnale through the headless driver: connections saved in a real archive (private
// Secret Service), busybox telnetd on loopback, and socat pseudo-terminal pairs as serial lines. No test opens a
// real serial device.
#include "nucleo/connessioni/locale_seriale.hpp"
#include "nucleo/connessioni/term_apri_locale.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/test/pagina_terminale.hpp"
#include "prove/telnetd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;
using prova::Schermo;
using namespace std::chrono_literals;

// Local connections are saved with `locale_salva` and opened with `term_apri_locale`.
class Pagina : public prova::PaginaTerminale {
public:
    using PaginaTerminale::PaginaTerminale;
    // If the save is refused there is no "ok" string to read, so get throws and the test stops
    // here instead of going on with a bad id.
    std::string salva(const json& m) { return chiama("locale_salva", {{"m", m}})["ok"].get<std::string>(); }
    // Returns the whole answer, with either "ok" (the session id) or "err", so that refusals can
    // be compared too. Tests read canale() after a successful open and before opening anything
    // else.
    json apri(json richiesta) { return apri_canale("term_apri_locale", std::move(richiesta)); }
    // Saves a Telnet record for `porta` and opens it, plain text accepted, at `colonne` × `righe`: the answer line.
    json apri_telnet(unsigned short porta, int colonne = 80, int righe = 24);
};

json telnet(unsigned short porta) {
    return {{"protocollo", "telnet"}, {"name", "prova"}, {"host", "127.0.0.1"}, {"port", porta}};
}

// Each call saves a new record, so two calls on one page give two ids for the same port.
json Pagina::apri_telnet(unsigned short porta, int colonne, int righe) {
    return apri({{"id", salva(telnet(porta))}, {"colonne", colonne}, {"righe", righe}, {"accettoInChiaro", true}});
}

// Looks for a shell prompt, root's or a user's, at the very start of a row; rfind with position 0
// is a starts-with test. A "# " in the middle of a row does not count.
bool ha_prompt(const Schermo& s) {
    for (const auto& r : s.righe)
        if (r.rfind("# ", 0) == 0 || r.rfind("$ ", 0) == 0) return true;
    return false;
}

TEST(TermApriLocale, TelnetShellResizeAndOneEndWhenTheShellExits) {
    prove::CartellaTemporanea casa;
    prove::Telnetd telnetd;
    Pagina pagina(casa);
    auto r = pagina.apri_telnet(telnetd.porta(), 100, 30);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto sessione = r["ok"];
    const int canale = pagina.canale();
    // Typing waits for the prompt, so the keys reach a shell that is ready and not a login still
    // being set up.
    EXPECT_TRUE(pagina.attendi(canale, ha_prompt));
    // The shell has to work out $((40+2)), so "eco-42" can come only from the command's output.
    // The echo of the typed line shows the expression instead.
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size; echo eco-$((40+2))\r"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("eco-42"); }));
    // stty prints rows before columns, so the 100 × 30 terminal reads "30 100".
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("30 100"); }));
    r = pagina.chiama("term_ridimensiona",
                      {{"id", sessione}, {"colonne", 90}, {"righe", 20}, {"larghezza", 8}, {"altezza", 16}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    // The new size travels as a negotiation the link sends when it sees the change, which may come after keys
    // typed at once: ask again until the shell has it.
    bool nuova_misura = false;
    // At most 30 rounds of up to 2 seconds each; the loop stops at the first answer that shows the
    // new size.
    for (int prova = 0; prova < 30 && !nuova_misura; ++prova) {
        pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size\r"}});
        nuova_misura = pagina.attendi(canale, [](const Schermo& s) { return s.contiene("20 90"); }, std::chrono::seconds(2));
    }
    EXPECT_TRUE(nuova_misura);
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "exit\r"}});
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    // Comparing the whole list checks two things at once: exactly one end event arrived, and its
    // reason is null because the shell left normally.
    EXPECT_EQ(pagina.schermo(canale).fini, (std::vector<json>{{{"motivo", nullptr}, {"t", "fine"}}}));
    r = pagina.chiama("term_ridimensiona",
                      {{"id", sessione}, {"colonne", 80}, {"righe", 24}, {"larghezza", 8}, {"altezza", 16}});
    // The id of an ended session is answered with an error, so a late resize from the page does no
    // harm to the driver.
    EXPECT_EQ(r["err"], json({{"codice", "sessione"}, {"dettaglio", "sessione chiusa"}}));
}

TEST(TermApriLocale, TelnetClosedByThePageEndsOnce) {
    prove::CartellaTemporanea casa;
    prove::Telnetd telnetd;
    Pagina pagina(casa);
    auto r = pagina.apri_telnet(telnetd.porta());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const int canale = pagina.canale();
    EXPECT_TRUE(pagina.attendi(canale, ha_prompt));
    EXPECT_TRUE(pagina.chiama("term_chiudi", {{"id", r["ok"]}}).contains("ok"));
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    // Gives a second end event 300 ms to show up. The result is ignored because running out of
    // time is the good case; the comparison below then proves there is just one.
    pagina.attendi(canale, [](const Schermo& s) { return s.fini.size() > 1; }, 300ms);
    EXPECT_EQ(pagina.schermo(canale).fini, (std::vector<json>{{{"motivo", nullptr}, {"t", "fine"}}}));
}

TEST(TermApriLocale, RefusalsBeforeAndAtTheConnect) {
    prove::CartellaTemporanea casa;
    Pagina pagina(casa);
    // Nothing listens on this port, so an attempt to connect is refused at once. That makes it
    // visible whether a request got as far as the connect.
    const auto chiusa = prove::porta_libera();
    const auto id = pagina.salva(telnet(chiusa));
    struct Caso {
        json richiesta;
        json errore;
    };
    // The first two rows would report "Connection refused" if the link were tried before the
    // consent to plain text was checked. A missing consent and an explicit false are treated
    // alike. Only the last row, with a saved record and consent, reaches the network.
    const Caso casi[] = {
        {{{"id", id}, {"colonne", 80}, {"righe", 24}}, {{"codice", "telnet_non_confermato"}}},
        {{{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", false}}, {{"codice", "telnet_non_confermato"}}},
        {{{"id", "nessuno"}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}}, {{"codice", "macchina_sparita"}}},
        {{{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}},
         {{"codice", "connessione"}, {"dettaglio", "Connection refused"}}},
    };
    for (const auto& c : casi) EXPECT_EQ(pagina.apri(c.richiesta)["err"], c.errore) << c.richiesta.dump();
}

TEST(TermApriLocale, TelnetHostThatNeverAnswersFailsAfter15Seconds) {
    prove::CartellaTemporanea casa;
    prove::PortaMuta muta;
    Pagina pagina(casa);
    const auto id = pagina.salva(telnet(muta.porta()));
    // A steady clock is used so that a change of the system time cannot disturb the measure.
    const auto inizio = std::chrono::steady_clock::now();
    EXPECT_EQ(pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}})["err"],
              json({{"codice", "connessione"},
                    {"dettaglio", "127.0.0.1:" + std::to_string(muta.porta()) + " non risponde"}}));
    const auto durata = std::chrono::steady_clock::now() - inizio;
    // The lower bound proves that the wait is not cut short; the upper one leaves 3 seconds for a
    // slow machine.
    EXPECT_GE(durata, 15s);
    EXPECT_LT(durata, 18s);
}

TEST(TermApriLocale, TelnetPortOfARecord) {
    struct Caso {
        json record;
        std::optional<std::uint16_t> porta;  // nothing: a bad form
    };
    // A missing port, or a value that is not a number, such as "2323" or true, means the Telnet
    // default 23. A number is taken seriously: it must be whole and from 1 to 65535, so 0, 70000
    // and 23.5 are form errors and do not fall back.
    const Caso casi[] = {
        {json::object(), 23},         {{{"port", 2323}}, 2323}, {{{"port", "2323"}}, 23}, {{{"port", 65535}}, 65535},
        {{{"port", 1}}, 1},           {{{"port", 70000}}, {}},  {{{"port", 0}}, {}},      {{{"port", -23}}, {}},
        {{{"port", 23.5}}, {}},       {{{"port", nullptr}}, 23}, {{{"port", true}}, 23},
    };
    for (const auto& c : casi) {
        const auto p = porta_telnet(c.record);
        if (c.porta)
            EXPECT_EQ(p, EsitoComando<std::uint16_t>(*c.porta)) << c.record.dump();
        else
            EXPECT_EQ(p, EsitoComando<std::uint16_t>(nuovo_errore("modulo"))) << c.record.dump();
    }
}

// A complete and valid record; the settings test below starts from it and changes one key at a
// time.
json seriale(const std::filesystem::path& percorso) {
    return {{"protocollo", "seriale"}, {"name", "linea"}, {"percorso", percorso.string()}, {"velocita", 115200},
            {"dati", 8},          {"parita", "nessuna"}, {"stop", 1},          {"flusso", "nessuno"}};
}

// The far end of the line: the other pseudo-terminal of the pair, raw.
class Estremo {
public:
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. Raw mode
    // is needed for exact comparisons: by default the line discipline would echo input, turn "\r"
    // into "\n" and hold bytes back until a line is complete.
    explicit Estremo(const std::filesystem::path& percorso) : fd_(::open(percorso.c_str(), O_RDWR | O_NOCTTY)) {
        termios t{};
        EXPECT_EQ(tcgetattr(fd_, &t), 0);
        cfmakeraw(&t);
        EXPECT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    ~Estremo() { ::close(fd_); }
    // Returns as soon as `n` bytes have arrived, or with fewer when the time is up or the line
    // ends, so callers must compare the result. It polls in steps of 50 ms to look at the deadline
    // again.
    std::string leggi(std::size_t n, std::chrono::milliseconds limite = 5s) {
        std::string letto;
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (letto.size() < n && std::chrono::steady_clock::now() < fine) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            // Never asks for more than is still missing, so bytes beyond `n` stay in the line for
            // the next call.
            const auto k = ::read(fd_, b, std::min(sizeof b, n - letto.size()));
            if (k <= 0) break;
            letto.append(b, std::size_t(k));
        }
        return letto;
    }
    // One write with no retry: a partial write fails the expectation, so this is meant for short
    // texts.
    void scrivi(const std::string& testo) { EXPECT_EQ(::write(fd_, testo.data(), testo.size()), ssize_t(testo.size())); }

private:
    int fd_;
};

json segnale(Pagina& p, const json& id, const std::string& tipo, bool attivo = true) {
    return p.chiama("seriale_segnale", {{"id", id}, {"tipo", tipo}, {"attivo", attivo}});
}

TEST(TermApriLocale, SerialDataBothWaysBusyPortSignalsAndUnplug) {
    prove::CartellaTemporanea casa;
    prove::CoppiaPty coppia(casa.percorso());
    Pagina pagina(casa);
    const auto id = pagina.salva(seriale(coppia.a()));
    auto r = pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto sessione = r["ok"];
    const int canale = pagina.canale();
    Estremo estremo(coppia.b());

    // A port in use cannot be opened twice. The refused attempt must also leave the first session
    // alone, which the exchange below confirms.
    EXPECT_EQ(pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}})["err"],
              json({{"codice", "seriale"},
                    {"dettaglio", coppia.a().string() + ": Device or resource busy"}}));

    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "AT\r"}});
    // The carriage return arrives unchanged, so the session's side of the line is raw as well.
    EXPECT_EQ(estremo.leggi(3), "AT\r");
    estremo.scrivi("OK dal-dispositivo\r\n");
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("OK dal-dispositivo"); }));
    // 10,000 bytes are more than Estremo takes in one read of 4096, so the text crosses in pieces.
    // The running alphabet makes a lost, repeated or swapped piece show up in the comparison.
    std::string lungo;
    for (int i = 0; i < 10'000; ++i) lungo += char('a' + i % 26);
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", lungo}});
    EXPECT_EQ(estremo.leggi(lungo.size()), lungo);

    // A pseudo-terminal has no modem lines: the driver refuses DTR and RTS, and takes a break.
    const auto rifiuto = json({{"codice", "seriale"}, {"dettaglio", "Inappropriate ioctl for device"}});
    EXPECT_EQ(segnale(pagina, sessione, "dtr")["err"], rifiuto);
    EXPECT_EQ(segnale(pagina, sessione, "rts", false)["err"], rifiuto);
    // The call answers only after the break has ended, so two in a row add up their times.
    // `attivo` is false here and the break is sent all the same: the flag matters for DTR and RTS.
    const auto inizio = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        r = segnale(pagina, sessione, "break", false);
        EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, 500ms);  // two breaks of 250 ms
    // Signal names are matched exactly, so "DTR" is as unknown as "luce".
    for (const char* tipo : {"DTR", "Break", "luce"})
        EXPECT_EQ(segnale(pagina, sessione, tipo)["err"],
                  json({{"codice", "seriale"}, {"dettaglio", "segnale sconosciuto"}}));
    const auto chiusa = json({{"codice", "seriale"}, {"dettaglio", "sessione chiusa"}});
    // An id that never existed gets the same answer as a session that has closed.
    EXPECT_EQ(segnale(pagina, 9999, "dtr")["err"], chiusa);

    // Takes the pair away while the session is open, as when an adapter is unplugged.
    coppia.stacca();
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    pagina.attendi(canale, [](const Schermo& s) { return s.fini.size() > 1; }, 300ms);
    ASSERT_EQ(pagina.schermo(canale).fini.size(), 1u);
    // The end is the reason's text and nothing else; its words (an I/O error or the device's end) are the driver's.
    const auto fine = pagina.schermo(canale).fini[0];
    const auto motivo = fine["motivo"];
    ASSERT_TRUE(motivo.is_string()) << fine.dump();
    // Only the prefix is fixed, since the rest of the text depends on how the loss was noticed.
    EXPECT_EQ(motivo.get<std::string>().rfind("porta persa: ", 0), 0u) << motivo;
    EXPECT_EQ(fine, json({{"motivo", motivo}, {"t", "fine"}}));
    EXPECT_EQ(segnale(pagina, sessione, "break")["err"], chiusa);
}

TEST(TermApriLocale, SerialCloseReleasesThePortForAReopen) {
    prove::CartellaTemporanea casa;
    prove::CoppiaPty coppia(casa.percorso());
    Pagina pagina(casa);
    const auto id = pagina.salva(seriale(coppia.a()));
    auto r = pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const int canale = pagina.canale();
    const auto inizio = std::chrono::steady_clock::now();
    EXPECT_TRUE(pagina.chiama("term_chiudi", {{"id", r["ok"]}}).contains("ok"));
    // Closing must interrupt a session that is waiting on a silent line; nothing is ever sent from
    // the far end here.
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 3s);
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    EXPECT_EQ(pagina.schermo(canale).fini, (std::vector<json>{{{"motivo", nullptr}, {"t", "fine"}}}));
    // This open would fail as busy if the first session still held the port, as the previous
    // serial test shows. Waiting for the end event first makes the reopen a fair check.
    r = pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
}

TEST(TermApriLocale, SignalsOnATelnetSessionAndMissingPorts) {
    prove::CartellaTemporanea casa;
    prove::Telnetd telnetd;
    Pagina pagina(casa);
    auto r = pagina.apri_telnet(telnetd.porta());
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // The transport is checked before the kind of signal.
    for (const char* tipo : {"dtr", "luce"})
        EXPECT_EQ(segnale(pagina, r["ok"], tipo)["err"],
                  json({{"codice", "seriale"}, {"dettaglio", "non è una sessione seriale"}}));
    const auto assente = casa / "nessuna-porta";
    // Saving does not require the device to be there; its absence is reported at the open, with
    // the path in front of the system's text.
    const auto seriale_id = pagina.salva(seriale(assente));
    EXPECT_EQ(pagina.apri({{"id", seriale_id}, {"colonne", 80}, {"righe", 24}})["err"],
              json({{"codice", "seriale"},
                    {"dettaglio", assente.string() + ": No such file or directory"}}));
    // Which ports exist depends on the machine running the test, so just the shape of the answer
    // is checked.
    EXPECT_TRUE(pagina.chiama("porte_seriali", json::object())["ok"].is_array());
}

TEST(TermApriLocale, SerialSettingsOfARecord) {
    const json buono = seriale("/dev/null");
    // Copies the valid record with one key replaced, or removed when the value is the discarded
    // marker. Null could not serve as that marker, because it is a JSON value a record may hold.
    auto con = [&](const char* chiave, json valore) {
        json r = buono;
        if (valore.is_discarded())
            r.erase(chiave);
        else
            r[chiave] = valore;
        return r;
    };
    const auto modulo = nuovo_errore("modulo");
    // The engine's text as the detail, and nothing else beside the code.
    auto seriale_errore = [](const std::string& t) {
        return errore_con_dettaglio("seriale", "configurazione seriale non valida: " + t);
    };
    const json via = json(json::value_t::discarded);
    // Two kinds of refusal are told apart. A value of the wrong shape gives `modulo`: 4294967296
    // is 2^32, one more than 32 bits can hold, and it fails like -9600 or 9600.5. A speed that
    // fits but lies outside the range, such as 49 or 12000001, gets the engine's text with the
    // number in it.
    const std::pair<json, std::optional<ErroreComando>> casi[] = {
        {buono, std::nullopt},
        {con("velocita", 50), std::nullopt},
        {con("velocita", 12000000), std::nullopt},
        {con("velocita", 49), seriale_errore("velocità 49 fuori da 50\u201312000000")},
        {con("velocita", 12000001), seriale_errore("velocità 12000001 fuori da 50\u201312000000")},
        {con("velocita", 4294967296), modulo},
        {con("velocita", -9600), modulo},
        {con("velocita", 9600.5), modulo},
        {con("dati", 4), modulo},
        {con("dati", 9), modulo},
        {con("stop", 2), std::nullopt},
        {con("parita", "Pari"), modulo},
        {con("parita", "even"), modulo},
        {con("stop", 1.5), modulo},
        {con("flusso", via), modulo},
        {json::array(), modulo},
    };
    for (const auto& [record, errore] : casi) {
        const auto letto = leggi_impostazioni_seriale(record);
        // The order inside the condition matters: errore() is read only once it is known that
        // there is no value.
        if (errore)
            EXPECT_FALSE(letto.ha_valore() || to_json_valore(letto.errore()) != to_json_valore(*errore))
                << record.dump();
        else
            EXPECT_TRUE(letto.ha_valore()) << record.dump();
    }
    // Five data bits and two stop bits are refused as a pair, though two stop bits pass with eight
    // data bits in the table above.
    json cinque = con("dati", 5);
    cinque["stop"] = 2;
    EXPECT_EQ(to_json_valore(leggi_impostazioni_seriale(cinque).errore()),
              json({{"codice", "seriale"},
                    {"dettaglio", "configurazione seriale non valida: 5 bit di dati con 2 bit di stop non è supportato"}}));
    json pari = con("parita", "dispari");
    pari["flusso"] = "rtscts";
    pari["dati"] = 7;
    // The settings hold choice numbers and not the record's values: 7 data bits become 2,
    // "dispari" becomes 2 and "rtscts" becomes 1. The speed stays the plain number.
    const auto i = leggi_impostazioni_seriale(pari).valore();
    EXPECT_EQ(i.parita, 2);
    EXPECT_EQ(i.flusso, 1);
    EXPECT_EQ(i.dati, 2);
    EXPECT_EQ(i.velocita, 115200u);
}

}  // namespace
}  // namespace tessivar::nucleo
