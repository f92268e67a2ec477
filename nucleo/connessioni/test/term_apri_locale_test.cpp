// term_apri_locale and seriale_segnale through the headless driver: connections saved in a real archive (private
// Secret Service), busybox telnetd on loopback, and socat pseudo-terminal pairs as serial lines. No test opens a
// real serial device.
#include "nucleo/connessioni/term_apri_locale.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/test/segreti_privati.hpp"
#include "prove/interattivo.hpp"
#include "prove/telnetd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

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
using namespace std::chrono_literals;

// The text of a session's screen as its frames build it, and its end events.
struct Schermo {
    std::vector<std::string> righe;
    std::vector<json> fini;

    void applica(const std::vector<std::uint8_t>& m) {
        if (m.empty()) return;
        if (m[0] == 2) {
            auto evento = json::parse(std::string(m.begin() + 1, m.end()));
            if (evento["t"] == "fine") fini.push_back(evento);
            return;
        }
        auto u16 = [&](std::size_t i) { return std::size_t(m[i] | m[i + 1] << 8); };
        const auto colonne = u16(4), n = u16(12);
        righe.resize(u16(6));
        std::size_t p = 20;
        for (std::size_t r = 0; r < n; ++r) {
            const auto indice = u16(p), extra = u16(p + 2);
            p += 4;
            std::string testo;
            for (std::size_t c = 0; c < colonne; ++c, p += 16) testo += m[p] < 128 && m[p] ? char(m[p]) : ' ';
            for (std::size_t e = 0; e < extra; ++e) p += 4 + u16(p + 2);
            if (indice < righe.size()) righe[indice] = testo;
        }
    }
    bool contiene(const std::string& t) const {
        for (const auto& r : righe)
            if (r.find(t) != std::string::npos) return true;
        return false;
    }
};

class Pagina {
public:
    explicit Pagina(const prove::CartellaTemporanea& casa)
        : p_({TESSIVAR_PROVA}, {{"DBUS_SESSION_BUS_ADDRESS", prova::segreti_privati().indirizzo_bus()},
                                {"XDG_DATA_HOME", (casa / "dati").string()},
                                {"HOME", casa.percorso().string()}}) {}

    json chiama(const std::string& cmd, json args) {
        const int id = ++ultimo_;
        p_.scrivi_riga(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        while (auto riga = leggi()) {
            if (riga->contains("id") && (*riga)["id"] == id) return *riga;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return json::object();
    }
    std::string salva(const json& m) { return chiama("locale_salva", {{"m", m}})["ok"].get<std::string>(); }
    json apri(json richiesta) {
        ++canale_;
        return chiama("term_apri_locale", {{"richiesta", std::move(richiesta)}, {"canale", {{"canale", canale_}}}});
    }
    int canale() const { return canale_; }
    const Schermo& schermo(int canale) { return schermi_[canale]; }
    bool attendi(int canale, const std::function<bool(const Schermo&)>& condizione,
                 std::chrono::milliseconds limite = 20s) {
        const auto fine = std::chrono::steady_clock::now() + limite;
        while (!condizione(schermi_[canale])) {
            if (std::chrono::steady_clock::now() > fine) return false;
            leggi(200ms);
        }
        return true;
    }

private:
    std::optional<json> leggi(std::chrono::milliseconds limite = 20s) {
        auto riga = p_.leggi_riga(limite);
        if (!riga) return std::nullopt;
        auto j = json::parse(*riga);
        if (j.contains("canale") && j.contains("bin")) {
            const auto b64 = j["bin"].get<std::string>();
            std::vector<std::uint8_t> byte(b64.size());
            std::size_t n = 0;
            sodium_base642bin(byte.data(), byte.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL);
            byte.resize(n);
            schermi_[j["canale"].get<int>()].applica(byte);
        }
        return j;
    }
    prove::Interattivo p_;
    int ultimo_ = 0;
    int canale_ = 0;
    std::map<int, Schermo> schermi_;
};

json telnet(unsigned short porta) {
    return {{"protocollo", "telnet"}, {"name", "prova"}, {"host", "127.0.0.1"}, {"port", porta}};
}

bool ha_prompt(const Schermo& s) {
    for (const auto& r : s.righe)
        if (r.rfind("# ", 0) == 0 || r.rfind("$ ", 0) == 0) return true;
    return false;
}

TEST(TermApriLocale, TelnetShellResizeAndOneEndWhenTheShellExits) {
    prove::CartellaTemporanea casa;
    prove::Telnetd telnetd;
    Pagina pagina(casa);
    const auto id = pagina.salva(telnet(telnetd.porta()));
    auto r = pagina.apri({{"id", id}, {"colonne", 100}, {"righe", 30}, {"accettoInChiaro", true}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const auto sessione = r["ok"];
    const int canale = pagina.canale();
    EXPECT_TRUE(pagina.attendi(canale, ha_prompt));
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size; echo eco-$((40+2))\r"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("eco-42"); }));
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("30 100"); }));
    r = pagina.chiama("term_ridimensiona",
                      {{"id", sessione}, {"colonne", 90}, {"righe", 20}, {"larghezza", 8}, {"altezza", 16}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "stty size\r"}});
    EXPECT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return s.contiene("20 90"); }));
    pagina.chiama("term_scrivi", {{"id", sessione}, {"testo", "exit\r"}});
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    EXPECT_EQ(pagina.schermo(canale).fini, (std::vector<json>{{{"motivo", nullptr}, {"t", "fine"}}}));
    r = pagina.chiama("term_ridimensiona",
                      {{"id", sessione}, {"colonne", 80}, {"righe", 24}, {"larghezza", 8}, {"altezza", 16}});
    EXPECT_EQ(r["err"], json({{"codice", "sessione"}, {"dettaglio", "sessione chiusa"}}));
}

TEST(TermApriLocale, TelnetClosedByThePageEndsOnce) {
    prove::CartellaTemporanea casa;
    prove::Telnetd telnetd;
    Pagina pagina(casa);
    const auto id = pagina.salva(telnet(telnetd.porta()));
    auto r = pagina.apri({{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const int canale = pagina.canale();
    EXPECT_TRUE(pagina.attendi(canale, ha_prompt));
    EXPECT_TRUE(pagina.chiama("term_chiudi", {{"id", r["ok"]}}).contains("ok"));
    ASSERT_TRUE(pagina.attendi(canale, [](const Schermo& s) { return !s.fini.empty(); }));
    pagina.attendi(canale, [](const Schermo& s) { return s.fini.size() > 1; }, 300ms);
    EXPECT_EQ(pagina.schermo(canale).fini, (std::vector<json>{{{"motivo", nullptr}, {"t", "fine"}}}));
}

TEST(TermApriLocale, RefusalsBeforeAndAtTheConnect) {
    prove::CartellaTemporanea casa;
    Pagina pagina(casa);
    const auto chiusa = prove::porta_libera();
    const auto id = pagina.salva(telnet(chiusa));
    struct Caso {
        json richiesta;
        json errore;
    };
    const Caso casi[] = {
        {{{"id", id}, {"colonne", 80}, {"righe", 24}}, {{"codice", "telnet_non_confermato"}}},
        {{{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", false}}, {{"codice", "telnet_non_confermato"}}},
        {{{"id", "nessuno"}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}}, {{"codice", "macchina_sparita"}}},
        {{{"id", id}, {"colonne", 80}, {"righe", 24}, {"accettoInChiaro", true}},
         {{"codice", "connessione"}, {"dettaglio", "Connection refused"}}},
    };
    for (const auto& c : casi) EXPECT_EQ(pagina.apri(c.richiesta)["err"], c.errore) << c.richiesta.dump();
}

TEST(TermApriLocale, TelnetPortOfARecord) {
    struct Caso {
        json record;
        std::optional<std::uint16_t> porta;  // nothing: a bad form
    };
    const Caso casi[] = {
        {json::object(), 23},         {{{"port", 2323}}, 2323}, {{{"port", "2323"}}, 23}, {{{"port", 65535}}, 65535},
        {{{"port", 1}}, 1},           {{{"port", 70000}}, {}},  {{{"port", 0}}, {}},      {{{"port", -23}}, {}},
        {{{"port", 23.5}}, {}},       {{{"port", nullptr}}, 23}, {{{"port", true}}, 23},
    };
    for (const auto& c : casi) {
        const auto p = porta_telnet(c.record);
        if (c.porta)
            EXPECT_EQ(std::get<std::uint16_t>(p), *c.porta) << c.record.dump();
        else
            EXPECT_EQ(std::get<ErroreComando>(p), nuovo_errore("modulo")) << c.record.dump();
    }
}

}  // namespace
}  // namespace tessivar::nucleo
