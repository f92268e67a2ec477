#pragma once
// The browsing operations of an SFTP handle: the sorted listing of a folder, folder creation, deletion and rename,
// each over the handle's browsing session and each failing with the kind Connessione (the SFTP client's text).
#include "motori/ssh/errore_ssh.hpp"
#include "motori/ssh/sftp_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::ssh {

inline constexpr std::chrono::seconds scadenza_navigazione{10};
inline constexpr std::chrono::seconds scadenza_trasferimento{60};
// A listing's bound, far above any real folder: a server that never ends one cannot take the machine's memory.
inline constexpr std::size_t massimo_voci_elenco = 1'000'000;
inline constexpr std::size_t massimo_byte_elenco = std::size_t(256) << 20;

struct VoceRemota {
    std::string nome;
    bool cartella = false;
    bool collegamento = false;
    std::uint64_t dimensione = 0;
    std::optional<std::uint32_t> modificato;
    std::optional<std::uint32_t> permessi;
    bool operator==(const VoceRemota&) const = default;
};

VoceRemota voce_remota(const sftp::VoceNome& voce);
bool voce_visibile(const sftp::VoceNome& voce);
// Keys in byte order: cartella, collegamento, dimensione, modificato, nome, permessi. Takes the entries, so that
// they are freed while the list is built.
nlohmann::json voce_json(std::vector<VoceRemota> voci);
// The visible entries of successive NAME replies, the last reply's first, sorted stably.
std::vector<VoceRemota> ordina_voci(std::vector<std::vector<VoceRemota>> risposte);

boost::asio::awaitable<Esito<std::vector<VoceRemota>>> elenca(ClientSftp& navigazione, std::string cartella);
boost::asio::awaitable<EsitoVuoto> crea_cartella(ClientSftp& navigazione, std::string percorso);
boost::asio::awaitable<EsitoVuoto> elimina(ClientSftp& navigazione, std::string percorso, bool cartella);
boost::asio::awaitable<EsitoVuoto> rinomina(ClientSftp& navigazione, std::string da, std::string a);

}  // namespace tessivar::ssh
