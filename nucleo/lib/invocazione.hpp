#pragma once
// The seam between the core and whatever carries the page's calls (the window shell, or the headless driver):
// an invocation with its responder and channels, and the shell services the core may use.
#include "motori/runtime/risultato.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

// A per-call channel created by the page. Messages arrive in the order they were sent; a send answers false once
// the page side is gone.
class Canale {
public:
    virtual ~Canale() = default;
    virtual bool invia_binario(std::vector<std::uint8_t> dati) = 0;
    virtual bool invia_json(const nlohmann::json& dati) = 0;
    // Whether the page has taken every message sent so far. A sender whose next message supersedes the last (a
    // screen frame) waits for it instead of piling messages up in front of a page that is behind.
    virtual bool pronto() const { return true; }
    // Calls `avviso` once, from any thread, when the channel becomes ready or goes quiet (at once when it is
    // already): a waiting sender needs no clock. False, and `avviso` is dropped, when this channel cannot tell: the
    // sender asks `pronto` again on its own time.
    virtual bool quando_pronto(std::function<void()> avviso) {
        (void)avviso;
        return false;
    }
};

// Exactly one of the two is called, once, from any thread.
class Risposta {
public:
    virtual ~Risposta() = default;
    virtual void risolvi(const nlohmann::json& valore) = 0;
    virtual void rifiuta(const nlohmann::json& valore) = 0;
};

struct Invocazione {
    std::string nome;
    nlohmann::json argomenti = nlohmann::json::object();
    // The page sent raw bytes instead of an argument object.
    bool byte_grezzi = false;
    // Turns the JSON value the page put under a channel argument into the channel; null when it is not one.
    std::function<std::shared_ptr<Canale>(const nlohmann::json&)> canale;
    std::shared_ptr<Risposta> risposta;
};

// A shell service that failed, in that service's own words.
struct ErroreServizio {
    std::string testo;
    bool operator==(const ErroreServizio&) const = default;
};
// A shell service that gives nothing back: done, or why not.
using EsitoServizio = runtime::Risultato<runtime::Vuoto, ErroreServizio>;
// A text the service read (the clipboard's), or why not.
using EsitoTestoServizio = runtime::Risultato<std::string, ErroreServizio>;
// The paths a file dialog chose (nothing when the user dismissed it), or why it could not ask.
using SceltaFile = runtime::Risultato<std::optional<std::vector<std::string>>, ErroreServizio>;

// The window shell's services, reached by the commands that take the application handle.
class Applicazione {
public:
    virtual ~Applicazione() = default;
    // Broadcast event to the page (`sync`, `account`).
    virtual void emetti(const std::string& evento, const nlohmann::json& dati) = 0;
    // The desktop's clipboard (copy and paste by keys); the primary selection is never touched.
    virtual EsitoServizio scrivi_appunti(const std::string& testo) = 0;
    virtual EsitoTestoServizio leggi_appunti() = 0;
    // Hands the address to the desktop's opener (the system browser for a web address).
    virtual EsitoServizio apri_url(const std::string& indirizzo) = 0;
    // The native Open dialog (several files, nothing preset) and Save dialog (the suggested name only). Both wait
    // for the user, so they are called from the blocking pool; a carrier without dialogs answers its error.
    virtual SceltaFile dialogo_apri() { return ErroreServizio{"no native dialogs here"}; }
    virtual SceltaFile dialogo_salva(const std::string& nome) {
        (void)nome;
        return ErroreServizio{"no native dialogs here"};
    }
};

// The services of a carrier without a desktop (the headless driver, the test transport): the clipboard is kept
// inside the process; with no user to ask, the caller gives the answer of each next
// file dialog beforehand; events and opened addresses are the carrier's own business.
class ApplicazioneSenzaDesktop : public Applicazione {
public:
    EsitoServizio scrivi_appunti(const std::string& testo) override;
    EsitoTestoServizio leggi_appunti() override;
    SceltaFile dialogo_apri() override { return prossima_scelta("apri"); }
    SceltaFile dialogo_salva(const std::string&) override { return prossima_scelta("salva"); }
    // Queues answers by dialog kind ("apri", "salva"): null for a dismissed dialog, a path or an array of paths,
    // each a string or, for a path that is not text, an array of its bytes.
    void risposta_dialogo(const nlohmann::json& risposte);

private:
    SceltaFile prossima_scelta(const std::string& tipo);
    std::mutex mutex_;
    std::string appunti_;
    std::map<std::string, std::deque<nlohmann::json>> dialoghi_;
};

}  // namespace tessivar::nucleo
