#pragma once
// One synchronisation pass: the server's sealed snapshot merged with the local records, the local changes sealed
// and uploaded against the expected counter, the remote changes written into the archive, the new base,
// checkpoint and etag stored. The pass itself is the engine's (Sincro::sincronizza_ora); here its summary and the
// record checks it makes.
#include "motori/cassaforte/fusione.hpp"
#include "nucleo/modello/archivio.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace tessivar::nucleo
