/*
 * Merges a server snapshot with the local records, using as common ancestor the fingerprints both
 * sides last agreed on. unisci_fotografia first checks the index against the checkpoint, then
 * opens the records the index lists, and then runs decidi once per doc_id known to any of the
 * three sides. The decisions fill one EsitoFusione and update the working index as they go, so the
 * index is sealed after the last decision. A failure at any step returns the error alone, with no
 * partial result.
 */
#include "motori/cassaforte/fusione.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <set>

namespace tessivar::cassaforte {
namespace {

using Tipo = ErroreCassaforte::Tipo;

// Phase 1: the snapshot's index against the checkpoint; gives the working index.
Risultato<Indice, ErroreCassaforte> indice_di_lavoro(const ChiaviCassaforte& chiavi, const Fotografia& fotografia,
                                                     const std::optional<Visto>& visto) {
    // A missing index is accepted only for a vault that is still empty: no checkpoint above 0 and
    // no records. The working index then starts blank.
    if (!fotografia.indice) {
        if (visto && visto->contatore != 0) return fallisce(ErroreCassaforte::di(Tipo::IndiceSparito));
        if (!fotografia.record.empty()) return fallisce(ErroreCassaforte::di(Tipo::IndiceNonValido));
        return Indice{};
    }
    auto indice = apri_indice(chiavi, *fotografia.indice);
    if (!indice) return indice;
    if (visto) {
        // With a checkpoint at 5, an index at 4 fails as an old version, one at 5 must carry the
        // same fingerprint, and one at 6 passes without a fingerprint comparison.
        if (indice->contatore < visto->contatore)
            return fallisce(ErroreCassaforte::versione_vecchia(visto->contatore, indice->contatore));
        if (indice->contatore == visto->contatore && impronta_sigillo(fotografia.indice->sigillo) != visto->impronta)
            return fallisce(ErroreCassaforte::di(Tipo::StoriaDiversa));
    }
    return indice;
}

// Phase 2: every listed record, checked against its entry and opened.
Risultato<std::map<std::string, ContenutoRecord>, ErroreCassaforte> record_remoti(const ChiaviCassaforte& chiavi,
                                                                                  const Fotografia& fotografia,
                                                                                  const Indice& indice) {
    std::map<std::string, const RecordCifrato*> per_doc_id;
    for (const auto& record : fotografia.record) per_doc_id[record.doc_id] = &record;  // the last one wins
    std::map<std::string, ContenutoRecord> remoti;
    // The index drives the walk, so a listed record that is absent fails the whole merge, while a
    // record without an entry is passed over and yields no remote version.
    for (const auto& [doc_id, voce] : indice.voci) {
        auto trovato = per_doc_id.find(doc_id);
        if (trovato == per_doc_id.end()) return fallisce(ErroreCassaforte::mancante(doc_id));
        const RecordCifrato& record = *trovato->second;
        // The entry must match in all three values before the record is opened. This catches a
        // correctly sealed record that is not the one the index names, such as an earlier
        // revision.
        if (record.rev != voce.rev || record.cancellato != voce.cancellato ||
            impronta_sigillo(record.sigillo) != voce.impronta)
            return fallisce(ErroreCassaforte::manomesso(doc_id));
        auto aperto = apri_record(chiavi, record);
        if (!aperto) return fallisce(aperto.errore());
        remoti.emplace(doc_id, std::move(*aperto));
    }
    return remoti;
}

// Shared state of one merge, held by reference: decidi changes the result and the index that
// unisci_fotografia owns, so a Lavoro must not outlive that call.
struct Lavoro {
    const ChiaviCassaforte& chiavi;
    EsitoFusione& esito;
    Indice& indice;
    std::int64_t ora_ms;
};

// Needs a live remote record, since dati is dereferenced without a check. The new base entry is
// the remote fingerprint, because both sides will hold that content once the result is applied.
void prendi_remoto(Lavoro& l, const std::string& doc_id, const ContenutoRecord& remoto, std::string impronta) {
    l.esito.da_applicare.push_back({remoto.tipo, remoto.id, remoto.aggiornato_ms, *remoto.dati});
    l.esito.base[doc_id] = std::move(impronta);
    ++l.esito.conta_scaricati;
}

// Seals a record without content, stamped with the time of this merge. It adds no base entry, so
// the document leaves the agreed set.
Risultato<Vuoto, ErroreCassaforte> carica_cancellazione(Lavoro& l, const ContenutoRecord& remoto, std::uint64_t rev) {
    auto segnale = sigilla_record(l.chiavi, remoto.tipo, remoto.id, l.ora_ms, std::nullopt, rev);
    if (!segnale) return fallisce(segnale.errore());
    aggiorna_voce(l.indice, *segnale);
    l.esito.da_caricare.push_back(std::move(*segnale));
    ++l.esito.conta_cancellati_la;
    return Vuoto{};
}

// One row of the decision table for one document.
Risultato<Vuoto, ErroreCassaforte> decidi(Lavoro& l, const std::string& doc_id, const RecordChiaro* locale,
                                          const ContenutoRecord* remoto, const std::string* base) {
    auto voce = l.indice.voci.find(doc_id);
    // Each upload takes the revision after the one in the index: an entry at 7 gives 8, an
    // unlisted document gives 1. Deletion markers keep their entry, so a document that comes back
    // continues its numbering.
    const std::uint64_t rev = voce == l.indice.voci.end() ? 1 : voce->second.rev + 1;
    const bool remoto_vivo = remoto && remoto->dati.has_value();

    if (!locale) {
        if (!remoto_vivo) return Vuoto{};
        auto f_remoto = impronta_dati(*remoto->dati);
        // Remote content equal to the base means that only the local side changed, by deleting.
        // Otherwise the remote copy is new or was edited since, and it is brought back rather than
        // lost.
        if (base && *base == f_remoto) return carica_cancellazione(l, *remoto, rev);
        prendi_remoto(l, doc_id, *remoto, std::move(f_remoto));
        return Vuoto{};
    }
    auto f_locale = impronta_dati(locale->dati);
    if (!remoto) return carica_locale(l.chiavi, l.esito, l.indice, *locale, rev);
    if (!remoto_vivo) {
        // The remote deletion is followed only if the local copy is unchanged since the last
        // agreement; a local edit, or a document with no base, is uploaded again.
        if (base && *base == f_locale) {
            l.esito.da_rimuovere.emplace_back(locale->tipo, locale->id);
            ++l.esito.conta_cancellati_qui;
            return Vuoto{};
        }
        return carica_locale(l.chiavi, l.esito, l.indice, *locale, rev);
    }
    auto f_remoto = impronta_dati(*remoto->dati);
    // Equal content needs no transfer even if the timestamps differ; only the base entry is
    // renewed.
    if (f_locale == f_remoto) {
        l.esito.base[doc_id] = std::move(f_locale);
        return Vuoto{};
    }
    bool prendi = base && *base == f_locale;
    // Reached with both sides alive and different. If just one side moved away from the base, that
    // side wins whatever its time. If both did, or there is no base, the later aggiornato_ms wins
    // and a tie goes to the remote: 500 against 500 takes the remote copy.
    if (!prendi && !(base && *base == f_remoto)) prendi = remoto->aggiornato_ms >= locale->aggiornato_ms;
    if (prendi) {
        prendi_remoto(l, doc_id, *remoto, std::move(f_remoto));
        return Vuoto{};
    }
    return carica_locale(l.chiavi, l.esito, l.indice, *locale, rev);
}

}  // namespace

std::vector<std::pair<std::string, const RecordChiaro*>> indicizza_locali(const ChiaviCassaforte& chiavi,
                                                                          const std::vector<RecordChiaro>& locali) {
    std::vector<std::pair<std::string, const RecordChiaro*>> indicizzati;
    indicizzati.reserve(locali.size());
    // The pointers refer to elements of locali, so the vector must stay alive and unchanged while
    // the result is in use.
    for (const auto& record : locali) indicizzati.emplace_back(calcola_doc_id(chiavi, record.tipo, record.id), &record);
    return indicizzati;
}

void aggiorna_voce(Indice& indice, const RecordCifrato& sigillato) {
    indice.voci[sigillato.doc_id] = VoceIndice{sigillato.rev, sigillato.cancellato, impronta_sigillo(sigillato.sigillo)};
}

Risultato<Vuoto, ErroreCassaforte> carica_locale(const ChiaviCassaforte& chiavi, EsitoFusione& esito,
                                                 Indice& indice, const RecordChiaro& locale, std::uint64_t rev) {
    auto sigillato = sigilla_record(chiavi, locale.tipo, locale.id, locale.aggiornato_ms, locale.dati, rev);
    if (!sigillato) return fallisce(sigillato.errore());
    // The index entry and the base entry read from sigillato, so both must be written before it is
    // moved into da_caricare.
    aggiorna_voce(indice, *sigillato);
    esito.base[sigillato->doc_id] = impronta_dati(locale.dati);
    esito.da_caricare.push_back(std::move(*sigillato));
    ++esito.conta_caricati;
    return Vuoto{};
}

Risultato<EsitoFusione, ErroreCassaforte> unisci_fotografia(const ChiaviCassaforte& chiavi,
                                                            const Fotografia& fotografia,
                                                            const std::vector<RecordChiaro>& locali,
                                                            const MappaBase& base, const std::optional<Visto>& visto,
                                                            std::int64_t ora_ms) {
    auto indice = indice_di_lavoro(chiavi, fotografia, visto);
    if (!indice) return fallisce(indice.errore());
    auto remoti = record_remoti(chiavi, fotografia, *indice);
    if (!remoti) return fallisce(remoti.errore());

    // Later records win a shared doc_id; a null `dati` is a local deletion, so it leaves no local version.
    std::map<std::string, const RecordChiaro*> per_doc_id;
    for (const auto& [doc_id, record] : indicizza_locali(chiavi, locali)) per_doc_id[doc_id] = record;
    // The sorted set visits each doc_id once and in ascending order, which gives the result lists
    // their order. A document found only in the base produces no action and drops out of the new
    // base.
    std::set<std::string> documenti;
    for (const auto& [doc_id, _] : base) documenti.insert(doc_id);
    for (const auto& [doc_id, _] : per_doc_id) documenti.insert(doc_id);
    for (const auto& [doc_id, _] : *remoti) documenti.insert(doc_id);

    EsitoFusione esito;
    // Copied before the increment below, so it stays the counter the server sent.
    esito.contatore = indice->contatore;
    Lavoro lavoro{chiavi, esito, *indice, ora_ms};
    for (const auto& doc_id : documenti) {
        auto l = per_doc_id.find(doc_id);
        auto r = remoti->find(doc_id);
        auto b = base.find(doc_id);
        const RecordChiaro* locale = l == per_doc_id.end() || l->second->dati.is_null() ? nullptr : l->second;
        auto deciso = decidi(lavoro, doc_id, locale, r == remoti->end() ? nullptr : &r->second,
                             b == base.end() ? nullptr : &b->second);
        if (!deciso) return fallisce(deciso.errore());
    }

    if (!esito.da_caricare.empty()) {
        // One increment covers the whole batch, however many records it holds: from 5, three
        // uploads give 6. The checkpoint is then taken from the newly sealed index.
        ++indice->contatore;
        auto sigillato = sigilla_indice(chiavi, *indice);
        if (!sigillato) return fallisce(sigillato.errore());
        esito.visto = Visto{sigillato->contatore, impronta_sigillo(sigillato->sigillo)};
        esito.indice = std::move(*sigillato);
    } else if (fotografia.indice) {
        // With nothing to upload, the received index becomes the checkpoint. Without an index
        // either, visto stays empty.
        esito.visto = Visto{fotografia.indice->contatore, impronta_sigillo(fotografia.indice->sigillo)};
    }
    return esito;
}

}  // namespace tessivar::cassaforte
