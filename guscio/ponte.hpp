#pragma once
// The page bridge without its carrier: the shell's own commands and their access check, event listeners,
// per-call channels, and the hand-over of every other call to the core. A carrier (the window's message handler,
// or the test-only WebSocket) brings calls in with a responder of its own and takes messages out through Uscita,
// in the order they were sent.
#include "guscio/nucleo_opaco.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::guscio {

class Volo;

// One message from the shell to the page: a channel message (bytes or JSON) or an event for one listener.
struct Messaggio {
    enum class Tipo : std::uint8_t { Binario, Json, Evento };
    Tipo tipo;
    std::uint32_t destinatario;  // the page's callback id: the channel's or the listener's
    std::vector<std::uint8_t> byte;
    nlohmann::json valore;
    // Kept by the carrier until the page has taken the message: the sending channel counts it in flight while it
    // lives. A carrier that lets it go at once has no back-pressure.
    std::shared_ptr<void> ricevuta;
};

class Uscita {
public:
    virtual ~Uscita() = default;
    // From any thread; messages reach the page in the order of the calls.
    virtual void spedisci(Messaggio messaggio) = 0;
};

// The window actions the page may ask for; run on the thread that carries the page's calls.
class Finestra {
public:
    virtual ~Finestra() = default;
    virtual void minimizza() = 0;
    virtual void alterna_massimizzata() = 0;
    virtual void chiudi() = 0;
    virtual void inizia_trascinamento() = 0;
};

// The shell's built-in commands that the window "main" may call, full names.
bool comando_concesso(std::string_view nome);

class Ponte {
public:
    Ponte(NucleoOpaco& nucleo, Uscita& uscita, Finestra& finestra);

    // One call of the page. A channel argument is written {"__canale__": id}.
    void chiama(std::string nome, nlohmann::json argomenti, bool byte_grezzi,
                std::shared_ptr<nucleo::Risposta> risposta);

    // A broadcast event to every listener of that name.
    void emetti(const std::string& evento, const nlohmann::json& dati);

    // The page was loaded again: its callback ids start anew, so old listeners and channels go quiet.
    void nuova_pagina();

    // A command of the shell's own, outside the access check (test builds use it for their probes).
    using ComandoGuscio = std::function<void(const nlohmann::json& argomenti, nucleo::Invocazione& invocazione)>;
    void aggiungi_comando(std::string nome, ComandoGuscio comando);

private:
    void comando_finestra(const std::string& nome, const nlohmann::json& argomenti, nucleo::Risposta& risposta);
    void ascolta(const nlohmann::json& argomenti, nucleo::Risposta& risposta);

    NucleoOpaco& nucleo_;
    Uscita& uscita_;
    Finestra& finestra_;
    std::shared_ptr<std::atomic<std::uint64_t>> generazione_;
    std::map<std::string, ComandoGuscio> comandi_;

    std::mutex mutex_;
    struct Ascoltatore {
        std::uint32_t id, gestore;
    };
    std::multimap<std::string, Ascoltatore> ascoltatori_;  // by event name
    std::uint32_t prossimo_ascolto_ = 0;
    std::vector<std::weak_ptr<Volo>> voli_;  // of the current page's channels
};

}  // namespace tessivar::guscio
