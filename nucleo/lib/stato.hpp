#pragma once
// StatoApp: the one state every command receives, and Servizi, the long-lived objects of the open archive.
#include "motori/runtime/attese.hpp"
#include "motori/runtime/runtime.hpp"
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/sessioni/sessioni.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

class Account;
class Sincro;
class Applicazione;
struct StatoApp;

struct Servizi {
    // The open archive behind its lock.
    std::shared_ptr<ArchivioCondiviso> archivio;
    // Woken once after every successful change of synchronised records; the synchronisation loop waits on it.
    std::shared_ptr<runtime::Notifica> avviso_modifiche;
    // Who is signed in at the identity provider, and the tokens.
    std::shared_ptr<Account> account;
    // The synchronisation engine: the vault, its passes and this device at the sync server.
    std::shared_ptr<Sincro> sincro;
    // What the synchronisation engine registers with the sync server.
    std::string nome_dispositivo;
    std::string piattaforma;
};

// A value guarded by its own mutex, reached only through short copies and swaps.
template <class T>
class Custodito {
public:
    T copia() const {
        std::lock_guard lock(mutex_);
        return valore_;
    }
    void sostituisci(T nuovo) {
        std::lock_guard lock(mutex_);
        valore_ = std::move(nuovo);
    }
    template <class F>
    auto con(F&& f) {
        std::lock_guard lock(mutex_);
        return f(valore_);
    }

private:
    mutable std::mutex mutex_;
    T valore_{};
};

// The state a part of the core keeps for its own commands (what it has open, by id), held here without being known
// here. A reloaded page (`avvio`) asks each to close everything it has open.
class StatoParte {
public:
    virtual ~StatoParte() = default;
    // Closes all the part has open; never fails.
    virtual boost::asio::awaitable<void> chiudi_tutto() = 0;
};

// One state per part, by its type, made on first use and kept as long as the application state.
class StatiDelleParti {
public:
    template <class T>
    T& di() {
        static_assert(std::is_base_of_v<StatoParte, T>);
        std::lock_guard lock(mutex_);
        auto& stato = stati_[std::type_index(typeid(T))];
        if (!stato) stato = std::make_shared<T>();
        return static_cast<T&>(*stato);
    }
    // The states made so far.
    std::vector<std::shared_ptr<StatoParte>> tutti() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<StatoParte>> copia;
        for (const auto& [tipo, stato] : stati_) copia.push_back(stato);
        return copia;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<StatoParte>> stati_;
};

struct StatoApp {
    explicit StatoApp(runtime::Runtime& rt) : runtime(rt) {}

    runtime::Runtime& runtime;
    std::filesystem::path percorso_archivio;
    std::shared_ptr<Portachiavi> portachiavi_sistema;
    Custodito<std::shared_ptr<Servizi>> servizi;
    Custodito<std::optional<std::string>> errore_avvio;
    RegistroSessioni registro_sessioni;
    StatiDelleParti parti;
};

// A new handle to the current services, or code `archivio` while there are none.
EsitoComando<std::shared_ptr<Servizi>> prendi_servizi(StatoApp& s);

// Opens the archive of `s` and builds the services around it, then starts the sign-in restore; a failed open
// answers the archive's error and starts nothing.
runtime::Risultato<std::shared_ptr<Servizi>, ErroreArchivio> crea_servizi(StatoApp& s, Applicazione& app);
// The services of an archive that was set aside: their synchronisation engine stops, and its event stream and
// background loop end; commands that still hold them change nothing at the sync server or in the keyring.
void ferma_servizi(Servizi& servizi);
// The start-up error text of a failed open: "illeggibile:...", "portachiavi:<reason>" or "archivio:disco: ...".
std::string testo_errore_avvio(const ErroreArchivio& errore);

// The device name the sync server shows: the first of COMPUTERNAME, HOSTNAME and /etc/hostname that is there, with
// control characters and undecodable bytes dropped, at most 64 characters kept and White_Space trimmed; when that
// leaves nothing, gethostname() the same way; "linux" when nothing is left.
std::string nome_dispositivo();
// The same rule over given sources (the environment values when set and valid UTF-8, the file's text).
std::string nome_dispositivo_da(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                                const std::optional<std::string>& file_hostname, const std::string& nome_sistema);

inline constexpr const char* piattaforma = "linux";
inline constexpr const char* versione = "0.1.2";
inline constexpr const char* identificatore_applicazione = "eu.varn.tessivar.desktop";

// $XDG_DATA_HOME when it is absolute, else .local/share in the home folder ($HOME when absolute, else the user's
// password entry), joined with the application identifier; nothing when no absolute folder is known.
std::optional<std::filesystem::path> cartella_dati_applicazione();

}  // namespace tessivar::nucleo
