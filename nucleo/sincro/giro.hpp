#pragma once
// One synchronisation pass: the server's sealed snapshot merged with the local records, the local changes sealed
// and uploaded against the expected counter, the remote changes written into the archive, the new base,
// checkpoint and etag stored; and the background loop that runs a pass after each change.
#include "motori/cassaforte/fusione.hpp"
#include "nucleo/sincro/sincro.hpp"

#include <functional>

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

// Until the engine stops: after each archive change (and 1.2 s), one pass while the vault is ready, its outcome
// emitted.
using EmettiSync = std::function<void(nlohmann::json)>;
boost::asio::awaitable<void> ciclo_sync(std::shared_ptr<Sincro> s, EmettiSync emetti);
// The server announced counter `contatore`: wake the loop unless this PC already saw it and has nothing to send.
void su_novita(Sincro& s, const std::string& uid, std::uint64_t contatore);

}  // namespace tessivar::nucleo
