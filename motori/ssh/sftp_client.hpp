#pragma once
// Our SFTP version 3 client over one session channel of a connection tree: requests carry ids and may be many in
// flight at once; replies are matched by id; each request waits at most the session's time-out, counted from its
// sending or from the channel's last incoming bytes, whichever is later: a slow link that keeps moving never times
// out, a silent one does. The channel's bytes are read on the driver thread and handed over here; nothing else of libssh is used.
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/sftp_pacchetti.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessivar::runtime {
class Notifica;
}

namespace tessivar::ssh {

// A failure of the SFTP client, worded by `testo` as the page receives it.
struct ErroreSftp {
    enum class Tipo : std::uint8_t { Stato, Timeout, Inatteso, Limite, Chiusa, Trasporto, Altro };
    Tipo tipo = Tipo::Altro;
    std::uint32_t codice = 0;  // Stato
    std::string testo;         // Stato: the server's message; Limite, Trasporto, Altro: the description

    static ErroreSftp stato(const sftp::RispostaStato& s) { return {Tipo::Stato, s.codice, s.messaggio}; }
    static ErroreSftp di(Tipo t, std::string testo = {}) { return {t, 0, std::move(testo)}; }
};

// "No such file", "Permission denied", ... by SFTP status code.
std::string nome_stato(std::uint32_t codice);
std::string testo(const ErroreSftp& e);
// Both make the kind Connessione with the failure's text.
ErroreSsh errore_sftp(const ErroreSftp& e);
ErroreSsh errore_io(const std::error_code& e);

template <class T>
using RisultatoSftp = runtime::Risultato<T, ErroreSftp>;
using RisultatoVuoto = RisultatoSftp<runtime::Vuoto>;

// The server's limits (limits@openssh.com); absent when not asked or sent as 0.
struct LimitiSftp {
    std::optional<std::uint64_t> pacchetto, lettura, scrittura, handle;
};

namespace interno {
struct StatoClient;
struct Attesa;
}  // namespace interno

class ClientSftp {
public:
    using InVolo = std::shared_ptr<interno::Attesa>;
    using Corpo = std::function<void(sftp::Costruttore&)>;

    // A session channel with the subsystem "sftp", INIT and VERSION within 10 s, then the time-out `scadenza` for
    // every later request, then the limits query when the server offers it. Channel failures carry the SSH
    // library's text; the others are SFTP failures (`errore_sftp`).
    static boost::asio::awaitable<Esito<std::shared_ptr<ClientSftp>>> apri(const SessioneSsh& ssh,
                                                                           std::chrono::seconds scadenza);
    ~ClientSftp();  // ends the session if nobody did
    ClientSftp(const ClientSftp&) = delete;
    ClientSftp& operator=(const ClientSftp&) = delete;

    // The VERSION reply lists `nome` with the value exactly "1".
    bool estensione(std::string_view nome) const;
    const LimitiSftp& limiti() const { return limiti_; }

    // Sends one request; its reply is awaited with `attendi`. `avviso`, when given, is notified on its reply too
    // (one notifier for a whole set of requests in flight).
    boost::asio::awaitable<RisultatoSftp<InVolo>> invia(std::uint8_t tipo, Corpo corpo,
                                                        std::shared_ptr<runtime::Notifica> avviso = {});
    // A WRITE at `offset`, queued behind the channel's earlier bytes without waiting for the SSH window: the channel
    // keeps sending while the caller reads the next chunk. `pacchetto` holds the data after `testa_scrittura(handle)`
    // bytes left for the request's head, so that head and data leave as one stream of full SSH packets with no
    // copy. Its reply is taken with `prendi_se_pronta`; `avviso` is notified on it, and when the channel ends before
    // the bytes went out.
    // One request queued behind the channel's earlier bytes without waiting for the channel to take it, for the
    // requests a pipeline keeps in flight: the caller goes back to the replies at once. Its reply is awaited with
    // `attendi`, which fails with "session closed" when the channel ends before the bytes went out.
    RisultatoSftp<InVolo> accoda(std::uint8_t tipo, const Corpo& corpo);
    static std::size_t testa_scrittura(std::string_view handle);
    // `restituisci`, when given, gets the packet's buffer back on the driver thread once it went out whole.
    RisultatoSftp<InVolo> accoda_scrittura(std::string_view handle, std::uint64_t offset,
                                          std::vector<std::uint8_t> pacchetto,
                                          std::shared_ptr<runtime::Notifica> avviso,
                                          std::function<void(std::vector<std::uint8_t>)> restituisci = {});
    boost::asio::awaitable<RisultatoSftp<sftp::Risposta>> attendi(InVolo richiesta);
    // The reply of a request sent with a shared notifier, when it has come (or its time is up); never waits.
    std::optional<RisultatoSftp<sftp::Risposta>> prendi_se_pronta(const InVolo& richiesta);
    // When this request runs out of time, as things stand: the later of its sending and the channel's last
    // incoming bytes, plus the session's time-out.
    std::chrono::steady_clock::time_point scadenza(const InVolo& richiesta) const;

    // Arguments are taken by value: the coroutines run after the caller's full expression.
    // One request and its reply, read by kind: STATUS OK; a HANDLE; ATTRS; a NAME; DATA (EOF as nothing).
    boost::asio::awaitable<RisultatoVuoto> chiedi_ok(std::uint8_t tipo, Corpo corpo);
    boost::asio::awaitable<RisultatoSftp<sftp::Attributi>> chiedi_attributi(std::uint8_t tipo, std::string percorso);
    boost::asio::awaitable<RisultatoSftp<std::vector<sftp::VoceNome>>> realpath(std::string percorso);
    // OPEN or OPENDIR within the server's handle limit (`testo_limite` words the refusal).
    boost::asio::awaitable<RisultatoSftp<std::string>> apri_handle(std::uint8_t tipo, Corpo corpo,
                                                                   std::string testo_limite);
    boost::asio::awaitable<RisultatoVuoto> chiudi_handle(const std::string& handle);

    // Gives back the buffer of a reply read to its end (a DATA reply's bytes, once written out): the next replies'
    // bodies are read into it instead of into new memory.
    void ricicla(std::vector<std::uint8_t> buffer);

    // Ends the session: EOF and close of its channel. Requests still waiting then fail with "session closed".
    void termina();

private:
    ClientSftp() = default;
    boost::asio::awaitable<RisultatoVuoto> scambia_versioni();
    boost::asio::awaitable<RisultatoVuoto> chiedi_limiti();
    // Sends one request and waits for its reply.
    boost::asio::awaitable<RisultatoSftp<sftp::Risposta>> richiedi(std::uint8_t tipo, Corpo corpo);
    // A new request's id, its packet built and its wait registered (before sending: the reply may come before the
    // write is confirmed); a fresh notifier when `avviso` is null.
    RisultatoSftp<std::pair<InVolo, std::vector<std::uint8_t>>> prepara(std::uint8_t tipo, const Corpo& corpo,
                                                                        std::shared_ptr<runtime::Notifica> avviso);
    // Hands a request registered under `a` to the channel's queue; a channel that ends first fails it.
    RisultatoSftp<InVolo> consegna(InVolo a, std::vector<std::uint8_t> pacchetto,
                                   std::function<void(std::vector<std::uint8_t>)> restituisci = {});

    std::shared_ptr<interno::StatoClient> stato_;
    std::vector<std::pair<std::string, std::string>> estensioni_;
    LimitiSftp limiti_;
};

}  // namespace tessivar::ssh
