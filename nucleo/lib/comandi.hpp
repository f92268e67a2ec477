#pragma once
// gestore_comandi: the table of the page's 47 commands (name, synchronous or asynchronous, arguments in reading
// order) and the routing of each call to its body. A name outside the table, or one whose body this build does
// not route yet, is not handled: the carrier then answers "Command <name> not found".
#include "motori/runtime/runtime.hpp"
#include "nucleo/lib/argomenti.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/invocazione.hpp"
#include "nucleo/lib/stato.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::nucleo {

enum class Modo : std::uint8_t { Sincrono, Asincrono };

struct DefinizioneArgomento {
    std::string_view chiave;
    TipoArgomento tipo;
    std::string_view modulo = {};  // the form's name, for TipoArgomento::Modulo
};

struct DefinizioneComando {
    std::string_view nome;
    Modo modo;
    std::vector<DefinizioneArgomento> argomenti;  // besides the state and the application handle
};

// The 47 commands in the order of the page's feature groups.
std::span<const DefinizioneComando> tabella_comandi();
const DefinizioneComando* cerca_comando(std::string_view nome);

// What a body receives: the state, the shell's services, and its arguments already read.
struct Contesto {
    StatoApp& s;
    Applicazione& app;
    Argomenti argomenti;
};

using CorpoSincrono = std::function<Esito(Contesto&)>;
using CorpoAsincrono = std::function<boost::asio::awaitable<Esito>(Contesto&)>;

class GestoreComandi {
public:
    // Registering a name outside the table, with the other mode, or twice, is a programming error (throws).
    void registra(std::string_view nome, CorpoSincrono corpo);
    void registra(std::string_view nome, CorpoAsincrono corpo);
    // The same for a command that may read a large answer of the sync server: its body runs on the runtime's worker
    // kept for such answers (Runtime::nuovo_filo_sincro).
    void registra_risposte_grandi(std::string_view nome, CorpoAsincrono corpo);
    void registra_lettore(std::string_view modulo, LettoreModulo lettore);

    // Answers false when the name is not handled; the invocation then stays unanswered for the carrier.
    // Synchronous bodies run on the calling thread; asynchronous ones are spawned on the runtime and read their
    // arguments there.
    bool gestisci(Invocazione& invocazione, StatoApp& s, Applicazione& app);

private:
    struct Voce {
        const DefinizioneComando* definizione;
        CorpoSincrono sincrono;
        CorpoAsincrono asincrono;
        bool risposte_grandi = false;
    };
    // The arguments, or the argument error text.
    std::variant<Argomenti, std::string> leggi(const DefinizioneComando& def, const Invocazione& inv) const;
    static void rispondi(Risposta& risposta, const Esito& esito);

    std::map<std::string, Voce, std::less<>> voci_;
    std::map<std::string, LettoreModulo, std::less<>> lettori_;
};

// Routes every command this build has a body for.
void registra_comandi(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
