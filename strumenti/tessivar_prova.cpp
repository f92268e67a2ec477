// tessivar-prova: the whole core without a window. Reads one call per line on standard input,
//   {"id":N,"cmd":"name","args":{...}}     a channel argument is written {"canale":K}
// and writes one JSON object per line, in the order things happen:
//   {"id":N,"ok":value} | {"id":N,"err":value}      the answer of call N
//   {"evento":"name","dati":value}                   a broadcast event
//   {"canale":K,"bin":"<base64>"} | {"canale":K,"json":value}   a channel message
//   {"apri_url":"..."}                               the system URL opener was asked to open an address
// An input line {"dialogo":{"apri":[paths]}} or {"dialogo":{"salva":path}} (null: dismissed) is the answer of
// the next native dialog of that kind, instead of a user; a path that is not text is given as an array of bytes.
// At the end of the input it waits for every call to be answered, then exits.
#include "nucleo/lib/json_limitato.hpp"
#include "nucleo/lib/nucleo.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace {

using nlohmann::json;
using namespace tessivar::nucleo;

class Uscita {
public:
    void scrivi(const json& riga) {
        const std::string testo = riga.dump(-1, ' ', false, json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        std::cout << testo << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
};

class CanaleProva : public Canale {
public:
    CanaleProva(Uscita& uscita, json id) : uscita_(uscita), id_(std::move(id)) {}
    bool invia_binario(std::vector<std::uint8_t> dati) override {
        std::string b64(sodium_base64_encoded_len(dati.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), dati.data(), dati.size(), sodium_base64_VARIANT_ORIGINAL);
        b64.resize(b64.size() - 1);  // the terminating NUL
        uscita_.scrivi({{"canale", id_}, {"bin", b64}});
        return true;
    }
    bool invia_json(const json& dati) override {
        uscita_.scrivi({{"canale", id_}, {"json", dati}});
        return true;
    }

private:
    Uscita& uscita_;
    json id_;
};

class Pendenti {
public:
    void inizia() {
        std::lock_guard lock(mutex_);
        ++n_;
    }
    void finisci() {
        std::lock_guard lock(mutex_);
        if (--n_ == 0) zero_.notify_all();
    }
    void attendi_zero() {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [this] { return n_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    long n_ = 0;
};

class RispostaProva : public Risposta {
public:
    RispostaProva(Uscita& uscita, Pendenti& pendenti, json id) : uscita_(uscita), pendenti_(pendenti), id_(std::move(id)) {
        pendenti_.inizia();
    }
    void risolvi(const json& valore) override { rispondi("ok", valore); }
    void rifiuta(const json& valore) override { rispondi("err", valore); }

private:
    void rispondi(const char* chiave, const json& valore) {
        if (risposto_.exchange(true)) return;
        uscita_.scrivi({{"id", id_}, {chiave, valore}});
        pendenti_.finisci();
    }
    Uscita& uscita_;
    Pendenti& pendenti_;
    json id_;
    std::atomic<bool> risposto_{false};
};

// The shell's services, kept in the process: an own clipboard, events and opened addresses on the output.
class ApplicazioneProva : public ApplicazioneSenzaDesktop {
public:
    explicit ApplicazioneProva(Uscita& uscita) : uscita_(uscita) {}
    void emetti(const std::string& evento, const json& dati) override { uscita_.scrivi({{"evento", evento}, {"dati", dati}}); }
    EsitoServizio apri_url(const std::string& indirizzo) override {
        uscita_.scrivi({{"apri_url", indirizzo}});
        return tessivar::runtime::Vuoto{};
    }

private:
    Uscita& uscita_;
};

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    Uscita uscita;
    Pendenti pendenti;
    ApplicazioneProva app(uscita);
    Nucleo nucleo(app);
    if (auto errore = nucleo.imposta_app()) {
        std::cerr << *errore << '\n';
        return 1;
    }
    std::string riga;
    while (std::getline(std::cin, riga)) {
        if (riga.empty()) continue;
        json chiamata = leggi_json_limitato(riga);
        if (chiamata.is_object() && chiamata.contains("dialogo") && chiamata["dialogo"].is_object()) {
            app.risposta_dialogo(chiamata["dialogo"]);
            continue;
        }
        if (chiamata.is_discarded() || !chiamata.is_object() || !chiamata.contains("cmd")) {
            uscita.scrivi({{"riga_illeggibile", riga}});
            continue;
        }
        Invocazione inv;
        inv.nome = chiamata["cmd"].is_string() ? chiamata["cmd"].get<std::string>() : std::string();
        // Moved out, not copied: a call's arguments may be large.
        if (auto args = chiamata.find("args"); args != chiamata.end()) inv.argomenti = std::move(*args);
        inv.canale = [&uscita](const json& v) -> std::shared_ptr<Canale> {
            if (!v.is_object() || !v.contains("canale")) return nullptr;
            return std::make_shared<CanaleProva>(uscita, v["canale"]);
        };
        auto id = chiamata.find("id");
        inv.risposta = std::make_shared<RispostaProva>(uscita, pendenti, id != chiamata.end() ? std::move(*id) : json(nullptr));
        nucleo.invoca(std::move(inv));
    }
    pendenti.attendi_zero();
    return 0;
}
