#pragma once
// Transfers of one file over an SFTP channel of their own: the download into a partial file renamed over the
// target once complete, and the upload into a remote temporary file put in place atomically (posix-rename) or
// through a backup. Up to 32 READ or WRITE requests are in flight; progress and cancellation come from the caller.
#include "motori/runtime/descrittore.hpp"
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/sftp_navigazione.hpp"
#include "motori/ssh/sftp_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::ssh {

inline constexpr std::size_t richieste_in_volo = 32;
inline constexpr std::uint64_t blocco_massimo = 262144;
inline constexpr std::uint64_t blocco_senza_limiti = 32768;

struct CanaleTrasferimento {
    std::shared_ptr<ClientSftp> sessione_grezza;
    std::uint64_t blocco_lettura = blocco_senza_limiti;
    std::uint64_t blocco_scrittura = blocco_senza_limiti;
    bool rinomina_posix = false;
};

// The chunk for a direction's limit L and the packet limit P: 32768 without L, else min(L, P - 1024) within
// 1..262144.
std::uint64_t dimensione_blocco(std::optional<std::uint64_t> limite, std::optional<std::uint64_t> pacchetto);

boost::asio::awaitable<Esito<CanaleTrasferimento>> apri_canale_trasferimento(
    const SessioneSsh& ssh, std::chrono::seconds scadenza = scadenza_trasferimento);

// What the transfer's command gives it: the cancel flag, the progress reporter (fatti, totale), the blocking pool
// for local file work, and the channel's request time-out. The flag is read only between chunks (before each turn
// of a download's copy, before the first chunk of an upload and after each of its completed WRITEs): a request in
// flight always runs to its reply, and once an upload's data is all written its finish and its renames run to
// their end whatever the flag says.
struct ControlloTrasferimento {
    std::shared_ptr<std::atomic<bool>> annullato;
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> avanzamento;
    boost::asio::thread_pool* pool = nullptr;
    std::chrono::seconds scadenza = scadenza_trasferimento;
};

// Our own files beside a target: the target's full path followed by one of these. The next transfer of that target
// removes what an interrupted one left.
inline constexpr std::string_view suffisso_parte = ".tessivar-parte";
inline constexpr std::string_view suffisso_vecchio = ".tessivar-vecchio";

// The partial file of a local target, or "percorso locale senza nome di file".
Esito<std::filesystem::path> percorso_parziale(const std::filesystem::path& destinazione);

// Copies `remoto` to `destinazione`; the bytes written.
boost::asio::awaitable<Esito<std::uint64_t>> scarica_file(const SessioneSsh& ssh, std::string remoto,
                                                          std::filesystem::path destinazione,
                                                          ControlloTrasferimento controllo);

// Copies the open local file `locale` of `dimensione` bytes to `remoto`.
boost::asio::awaitable<EsitoVuoto> carica_file(const SessioneSsh& ssh, runtime::Descrittore locale,
                                               std::optional<std::uint64_t> dimensione, std::string remoto,
                                               ControlloTrasferimento controllo);

// "cartella/nome", with no second "/" when the folder ends with one, "/nome" for an empty folder.
std::string unisci_percorso(const std::string& cartella, const std::string& nome);

}  // namespace tessivar::ssh
