#pragma once
// The three-way merge of a server snapshot into the local records: it verifies the snapshot against the last
// checkpoint and its own index, opens every listed record, and says what to apply, delete and upload. It
// changes nothing itself; the synchronisation pass applies the result.
#include "motori/cassaforte/sigillati.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::cassaforte {

using MappaBase = std::map<std::string, std::string>;  // doc_id to the content fingerprint both sides agreed on

struct EsitoFusione {
    std::vector<RecordChiaro> da_applicare;                     // ascending doc_id
    std::vector<std::pair<std::string, std::string>> da_rimuovere;  // (tipo, id), ascending doc_id
    std::vector<RecordCifrato> da_caricare;                     // ascending doc_id
    std::optional<IndiceSigillato> indice;                      // present exactly when da_caricare is not empty
    std::optional<Visto> visto;
    std::uint64_t contatore = 0;  // the snapshot index's counter as received, 0 without an index
    MappaBase base;
    std::uint64_t conta_scaricati = 0;
    std::uint64_t conta_caricati = 0;
    std::uint64_t conta_cancellati_qui = 0;
    std::uint64_t conta_cancellati_la = 0;
};

// A local record whose `dati` is null counts as deleted here, as it does when sealed.
Risultato<EsitoFusione, ErroreCassaforte> unisci_fotografia(const ChiaviCassaforte& chiavi,
                                                            const Fotografia& fotografia,
                                                            const std::vector<RecordChiaro>& locali,
                                                            const MappaBase& base, const std::optional<Visto>& visto,
                                                            std::int64_t ora_ms);

// The doc_id of every local record, in input order.
std::vector<std::pair<std::string, const RecordChiaro*>> indicizza_locali(const ChiaviCassaforte& chiavi,
                                                                          const std::vector<RecordChiaro>& locali);
Risultato<Vuoto, ErroreCassaforte> carica_locale(const ChiaviCassaforte& chiavi, EsitoFusione& esito,
                                                 Indice& indice, const RecordChiaro& locale, std::uint64_t rev);
void aggiorna_voce(Indice& indice, const RecordCifrato& sigillato);

}  // namespace tessivar::cassaforte
