#pragma once
// The records the page saves (machines and their groups, snippets, settings, known hosts, the Telnet and serial
// entries), their text rules and the views that keep secrets from the page. Unicode rules (White_Space, full
// lower-casing with Final_Sigma) come from ICU.
#include "nucleo/modello/archivio.hpp"
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/esito.hpp"
#include "nucleo/lib/moduli.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

// Name-like limits, in characters counted before trimming.
inline constexpr std::size_t limite_nome = 128;
inline constexpr std::size_t limite_host = 255;
inline constexpr std::size_t limite_gruppo = 64;
// Byte limits.
inline constexpr std::size_t limite_comando_snippet = 65536;
inline constexpr std::size_t limite_valore_preferenza = 32;
inline constexpr std::size_t limite_campo_locale = 255;

inline constexpr const char* gruppo_predefinito = "General";

// Not blank after trimming White_Space, at most `massimo` scalar values untrimmed, no C0 or C1 control anywhere.
bool lunghezza_valida(std::string_view testo, std::size_t massimo);
// Trims White_Space at both ends.
std::string togli_spazi(std::string_view testo);
// Trims White_Space and U+FEFF at both ends.
std::string ripulisci_testo(std::string_view testo);
bool ha_controlli(std::string_view testo);
// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ"; a year above 9999 takes more digits.
std::string testo_ora(std::int64_t ms);

// The whole text under the full lower-case mapping (Final_Sigma included).
std::string minuscolo_completo(std::string_view testo);
// Group-name fold: trimmed, each character to the first of its lower-case mapping, final sigma to sigma.
std::string piega_gruppo(std::string_view testo);

bool gruppo_presente(const nlohmann::json& gruppi, std::string_view nome);

// Machines: validates the form and puts the profile (and, when a group is new, the groups record) in the archive.
// The caller holds the lock, saves and wakes the notifier.
EsitoComando<std::string> salva_macchina(Archivio& archivio, const ModuloMacchina& modulo);
EsitoComando<std::string> salva_snippet(Archivio& archivio, const ModuloSnippet& modulo);

// Telnet and serial entries: the entry to store, or the error to answer.
EsitoComando<nlohmann::json> entrata_locale(const nlohmann::json& m);
// A text field of a local entry: trimmed, 1 to 255 bytes, no control character.
std::optional<std::string> testo_campo(const nlohmann::json& m, std::string_view chiave);
// The serial line settings check: `modulo` for a wrong shape, `seriale` with the serial engine's detail for
// settings a port cannot take.
EsitoComando<runtime::Vuoto> controlla_impostazioni_seriale(const nlohmann::json& m);

// Views for the page: secrets replaced by flags.
nlohmann::json vista_macchina(const nlohmann::json& dati);
nlohmann::json vista_chiave(const nlohmann::json& dati);
nlohmann::json elenco_archivio(const Archivio& archivio);

// Known hosts.
RecordChiaro record_host_noto(const std::string& host, std::uint16_t porta, std::string tipo_chiave,
                              const std::string& impronta, std::int64_t ms);
bool stesso_host(const RecordChiaro& record, std::string_view host, std::uint16_t porta);
std::vector<std::pair<std::string, std::string>> chiavi_del_host(const ListaRecord& record,
                                                                 std::string_view host, std::uint16_t porta);

}  // namespace tessivar::nucleo
