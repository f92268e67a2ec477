#pragma once
// One synchronisation pass: the server's sealed snapshot merged with the local records, the local changes sealed
// and uploaded against the expected counter, the remote changes written into the archive, the new base,
// checkpoint and etag stored; and the vault state, creation and opening that lead to it.
#include "motori/cassaforte/fusione.hpp"
#include "nucleo/sincro/sincro.hpp"


namespace tessivar::nucleo {

inline constexpr int tentativi_giro = 5;

struct RiepilogoSync {
    std::uint64_t scaricati = 0;
    std::uint64_t caricati = 0;
    std::uint64_t cancellati_qui = 0;
    std::uint64_t cancellati_la = 0;
    bool operator==(const RiepilogoSync&) const = default;
};
// {"cancellatiLa","cancellatiQui","caricati","scaricati"}.
nlohmann::json json_riepilogo(const RiepilogoSync& r);

using MappaImpronte = std::map<std::pair<std::string, std::string>, std::string>;
MappaImpronte mappa_impronte(const std::vector<RecordChiaro>& record);
bool record_intatto(const MappaImpronte& mappa, const ListaRecord& attuali, const std::string& tipo, const std::string& id);
bool etag_cambiato(const std::optional<std::string>& ricordato, const std::string& server);

std::optional<ErroreSync> applica_scaricati(Sincro& s, const std::string& uid, std::uint64_t generazione,
                                            const cassaforte::EsitoFusione& esito, const std::vector<RecordChiaro>& copia);
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSincro>> giro_sync(Sincro& s, std::string uid,
                                                                          std::uint64_t generazione);
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> sincronizza_ora(Sincro& s);

// The vault state of whoever is signed in now.
boost::asio::awaitable<std::variant<StatoCassaforte, ErroreSync>> stato_cassaforte(Sincro& s);
// Creation in two steps (the recovery code is shown before anything reaches the server), and opening; each refused
// with altro_account while the local records belong to another account.
boost::asio::awaitable<std::variant<std::string, ErroreSync>> cassaforte_prepara(Sincro& s, Segreto password);
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> cassaforte_conferma(Sincro& s);
enum class ModoApertura : std::uint8_t { Password, Recupero };
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> apri_cassaforte(Sincro& s, Segreto segreto,
                                                                              ModoApertura modo);

}  // namespace tessivar::nucleo
