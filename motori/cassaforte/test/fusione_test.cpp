/*
 * Drives the merge of a sealed server snapshot with a device's plaintext records, from empty input
 * up to two devices that sync through an in-memory server. Helpers seal records and an index, a
 * snapshot of them goes into the merge with the local records, the base map and the last
 * checkpoint, and the tests inspect the outcome. Where state must carry on, the outcome's uploads
 * and index go back to the server, and its base and checkpoint feed the next merge. The decision
 * table fixes the rule for single documents, and the last test compares random documents with an
 * independently computed result.
 */
#include "motori/cassaforte/fusione.hpp"

#include "motori/cassaforte/canonico.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tessivar::cassaforte {
namespace {

using Tipo = ErroreCassaforte::Tipo;

// Fixed id and secret, so a test can compute the doc_id of a record on its own and compare it with
// what the merge produced.
ChiaviCassaforte chiavi_prova() { return deriva_chiavi(Byte{'u', 'i', 'd'}, Segreto::da_byte(Byte(32, 0x42))); }

// A sync server in miniature: it keeps what merges upload and hands out snapshots of it.
struct Server {
    // Keyed by doc_id, so an upload replaces the earlier revision and snapshots list the records
    // in doc_id order.
    std::map<std::string, RecordCifrato> record;
    // Stays empty until the first upload or a call of metti, which is how a vault that was never
    // written looks to the merge.
    std::optional<IndiceSigillato> indice;

    // Returns copies, so a test may damage a snapshot without touching the server's own state.
    Fotografia fotografia() const {
        Fotografia f{indice, {}};
        for (const auto& [_, r] : record) f.record.push_back(r);
        return f;
    }
    // Records that the outcome does not name stay as they are, and a merge that uploads nothing
    // carries no index, so applying it changes nothing here.
    void applica(const EsitoFusione& esito) {
        for (const auto& r : esito.da_caricare) record[r.doc_id] = r;
        if (esito.indice) indice = esito.indice;
    }
    // Puts records in place directly, with an index that lists them.
    void metti(const ChiaviCassaforte& chiavi, std::uint64_t contatore, std::vector<RecordCifrato> nuovi) {
        Indice i{contatore, {}};
        // Starting from the stored index keeps the entries of earlier calls; only the counter is
        // then overwritten with the caller's.
        if (indice) i = *apri_indice(chiavi, *indice);
        i.contatore = contatore;
        for (auto& r : nuovi) {
            // The entry must be taken before the next line moves the record away, since it is
            // built from that record's fields.
            aggiorna_voce(i, r);
            record[r.doc_id] = std::move(r);
        }
        indice = *sigilla_indice(chiavi, i);
    }
};

// The kind is the same for each record made here, so under one set of keys the id alone decides
// the doc_id.
RecordChiaro rec(const std::string& id, nlohmann::json dati, std::int64_t ms = 10) {
    return {"snippet", id, ms, std::move(dati)};
}

RecordCifrato sigillato(const ChiaviCassaforte& c, const RecordChiaro& r, std::uint64_t rev) {
    // JSON null in the plaintext record stands for a deletion; it is passed on as an absent value
    // and so becomes a deletion marker.
    std::optional<nlohmann::json> dati;
    if (!r.dati.is_null()) dati = r.dati;
    return *sigilla_record(c, r.tipo, r.id, r.aggiornato_ms, dati, rev);
}

// Fills in what most tests don't care about: no base, no earlier checkpoint, and a fixed 999 as
// the time that the merge stamps on deletion markers.
Risultato<EsitoFusione, ErroreCassaforte> unisci(const ChiaviCassaforte& c, const Fotografia& f,
                                                 const std::vector<RecordChiaro>& locali, const MappaBase& base = {},
                                                 const std::optional<Visto>& visto = std::nullopt) {
    return unisci_fotografia(c, f, locali, base, visto, 999);
}

// With nothing on either side the merge must not create an index: the counter stays 0 and there is
// no checkpoint to remember.
TEST(Fusione, TuttoVuoto) {
    auto c = chiavi_prova();
    auto esito = unisci(c, {}, {});
    ASSERT_TRUE(esito.ha_valore());
    EXPECT_TRUE(esito->da_applicare.empty() && esito->da_rimuovere.empty() && esito->da_caricare.empty());
    EXPECT_EQ(esito->contatore, 0u);
    EXPECT_FALSE(esito->indice || esito->visto);
    EXPECT_TRUE(esito->base.empty());
}

TEST(Fusione, PrimoCaricamento) {
    auto c = chiavi_prova();
    std::vector<RecordChiaro> locali = {rec("a", {{"x", 1}}), rec("b", "testo")};
    auto esito = unisci(c, {}, locali);
    ASSERT_TRUE(esito.ha_valore()) << esito.errore();
    ASSERT_EQ(esito->da_caricare.size(), 2u);
    // Uploads come out sorted by doc_id, whatever the order of the local list.
    EXPECT_LT(esito->da_caricare[0].doc_id, esito->da_caricare[1].doc_id);
    for (const auto& r : esito->da_caricare) EXPECT_EQ(r.rev, 1u);
    EXPECT_EQ(esito->conta_caricati, 2u);
    ASSERT_TRUE(esito->indice);
    EXPECT_EQ(esito->indice->contatore, 1u);
    // After an upload the checkpoint describes the new index, by its counter and the fingerprint
    // of its seal, so that the next merge can recognise it.
    EXPECT_EQ(esito->visto, (Visto{1, impronta_sigillo(esito->indice->sigillo)}));
    // The outcome's own counter is that of the snapshot, 0 here for a missing index, while the new
    // index carries 0 + 1 = 1.
    EXPECT_EQ(esito->contatore, 0u);
    EXPECT_EQ(esito->base, (MappaBase{{calcola_doc_id(c, "snippet", "a"), impronta_dati(locali[0].dati)},
                                      {calcola_doc_id(c, "snippet", "b"), impronta_dati(locali[1].dati)}}));
    auto indice = apri_indice(c, *esito->indice);
    ASSERT_TRUE(indice.ha_valore());
    EXPECT_EQ(indice->voci.size(), 2u);
}

// The index is checked against itself and against the last checkpoint before records matter. A
// missing one is fine only for an empty vault that was never seen with a counter above 0; a lower
// counter, or the same counter under another seal, is refused.
TEST(Fusione, ControlliDellIndice) {
    auto c = chiavi_prova();
    auto vagante = sigillato(c, rec("a", 1), 1);
    Fotografia senza_indice{std::nullopt, {vagante}};
    EXPECT_EQ(unisci(c, senza_indice, {}).errore().tipo, Tipo::IndiceNonValido);
    // The checkpoint outranks the stray record: having seen counter 3, the device reports that the
    // index vanished, not that it is invalid.
    EXPECT_EQ(unisci(c, senza_indice, {}, {}, Visto{3, "x"}).errore().tipo, Tipo::IndiceSparito);
    EXPECT_EQ(unisci(c, {}, {}, {}, Visto{3, "x"}).errore().tipo, Tipo::IndiceSparito);
    // A checkpoint with counter 0 makes no claim that an index ever existed, so the empty vault is
    // accepted.
    EXPECT_TRUE(unisci(c, {}, {}, {}, Visto{0, "x"}).ha_valore());

    // Each call seals anew, so two indexes with the same counter and content still have different
    // seals.
    auto con_contatore = [&](std::uint64_t n) { return Fotografia{*sigilla_indice(c, Indice{n, {}}), {}}; };
    auto cinque = con_contatore(5);
    const Visto visto{5, impronta_sigillo(cinque.indice->sigillo)};
    EXPECT_EQ(unisci(c, con_contatore(4), {}, {}, visto).errore(), ErroreCassaforte::versione_vecchia(5, 4));
    // Counter 5 matches the checkpoint, but this index was sealed again and its fingerprint
    // differs: two histories reached the same number.
    EXPECT_EQ(unisci(c, con_contatore(5), {}, {}, visto).errore().tipo, Tipo::StoriaDiversa);
    auto stessa = unisci(c, cinque, {}, {}, visto);
    ASSERT_TRUE(stessa.ha_valore());
    EXPECT_EQ(stessa->visto, visto);
    // A higher counter passes with an entirely different seal, because the checkpoint only fixes
    // the lower bound and the index at that very counter.
    auto sei = unisci(c, con_contatore(6), {}, {}, visto);
    ASSERT_TRUE(sei.ha_valore());
    EXPECT_EQ(sei->contatore, 6u);
    EXPECT_FALSE(sei->indice);
    EXPECT_EQ(sei->visto->contatore, 6u);  // nothing uploaded: the snapshot's checkpoint

    auto alterato = cinque;
    // The outer counter is bound into the seal, so raising it from 5 to 6 makes the index fail to
    // open instead of passing as newer.
    alterato.indice->contatore = 6;
    EXPECT_EQ(unisci(c, alterato, {}).errore().tipo, Tipo::IndiceNonValido);
}

// Each record that the index lists must be present and match its entry in revision and seal; a
// record that is valid by itself is not enough.
TEST(Fusione, RecordElencatiControllati) {
    auto c = chiavi_prova();
    Server server;
    auto a = sigillato(c, rec("a", 1), 2);
    server.metti(c, 1, {a});
    auto foto = server.fotografia();

    auto mancante = foto;
    mancante.record.clear();
    EXPECT_EQ(unisci(c, mancante, {}).errore(), ErroreCassaforte::mancante(a.doc_id));

    auto rev_alto = foto;
    // This record opens correctly, but its revision 3 is not the 2 that the index lists.
    rev_alto.record[0] = sigillato(c, rec("a", 1), 3);
    EXPECT_EQ(unisci(c, rev_alto, {}).errore(), ErroreCassaforte::manomesso(a.doc_id));

    auto risigillato = foto;  // same rev and flag, another seal than the index lists
    risigillato.record[0] = sigillato(c, rec("a", 1), 2);
    EXPECT_EQ(unisci(c, risigillato, {}).errore(), ErroreCassaforte::manomesso(a.doc_id));

    // Of two records with one doc_id only the later counts; an unlisted record is ignored.
    auto doppio = foto;
    auto guasto = a;
    // Forty zero bytes in place of the sealed text, so this copy can't be opened and the merge
    // fails if it picks it.
    guasto.sigillo.testo.assign(40, 0);
    doppio.record = {guasto, sigillato(c, rec("zzz", 5), 1), a};
    auto esito = unisci(c, doppio, {});
    ASSERT_TRUE(esito.ha_valore()) << esito.errore();
    ASSERT_EQ(esito->da_applicare.size(), 1u);
    EXPECT_EQ(esito->da_applicare[0], rec("a", 1));
    // Same two copies in the other order: now the damaged one is last and counts, so the good copy
    // before it doesn't help.
    doppio.record = {a, guasto};
    EXPECT_EQ(unisci(c, doppio, {}).errore(), ErroreCassaforte::manomesso(a.doc_id));
}

// One document per row: base, local and remote states and the expected outcome.
TEST(Fusione, TabellaDecisioni) {
    auto c = chiavi_prova();
    // Three distinct contents, so comparing fingerprints with the base tells which side changed.
    const nlohmann::json vecchio = {{"v", 0}}, locale = {{"v", 1}}, remoto = {{"v", 2}};
    // In order: both sides agree, the remote version is taken, the local one is uploaded, the
    // local one is removed, a deletion marker is uploaded, or nothing happens.
    enum Esito { concorda, prendi, carica, rimuovi, segnale, niente };
    struct Caso {
        const char* nome;
        std::optional<nlohmann::json> base, l, r;  // r nullopt: absent; r null: deletion marker
        // Times decide only when both sides hold changed data. With 9 here and 1 there, an
        // untouched local record still gives way to the remote edit.
        std::int64_t ms_l, ms_r;
        Esito atteso;
    };
    // An optional that holds this null is not empty, so a marker stays distinct from an absent
    // document. As a local state it counts as no record at all, as the last two rows show.
    const nlohmann::json marcatore = nullptr;
    // An edit beats a deletion on either side, whatever the times. Between two edits the larger
    // time wins and a tie goes to the remote one: 5 against 5 takes the remote, 6 against 5
    // uploads, and -6 against -5 takes the remote.
    const Caso casi[] = {
        {"solo locale", std::nullopt, locale, std::nullopt, 1, 1, carica},
        {"locale, remoto senza documento, base", vecchio, vecchio, std::nullopt, 1, 1, carica},
        {"cancellato la, invariato qui", vecchio, vecchio, marcatore, 1, 1, rimuovi},
        {"cancellato la, cambiato qui", vecchio, locale, marcatore, 1, 1, carica},
        {"cancellato la, senza base", std::nullopt, locale, marcatore, 1, 1, carica},
        {"uguali", std::nullopt, locale, locale, 1, 5, concorda},
        {"cambiato solo la", vecchio, vecchio, remoto, 9, 1, prendi},
        {"cambiato solo qui", vecchio, locale, vecchio, 1, 9, carica},
        {"entrambi, stesso istante", vecchio, locale, remoto, 5, 5, prendi},
        {"entrambi, qui piu recente", vecchio, locale, remoto, 6, 5, carica},
        {"entrambi, la piu recente", std::nullopt, locale, remoto, -6, -5, prendi},
        {"cancellato qui, invariato la", vecchio, std::nullopt, vecchio, 1, 1, segnale},
        {"cancellato qui, cambiato la", vecchio, std::nullopt, remoto, 1, 1, prendi},
        {"nuovo la", std::nullopt, std::nullopt, remoto, 1, 1, prendi},
        {"cancellato ovunque", vecchio, std::nullopt, marcatore, 1, 1, niente},
        {"solo base", vecchio, std::nullopt, std::nullopt, 1, 1, niente},
        {"dati nulli qui, invariato la", vecchio, marcatore, vecchio, 1, 1, segnale},
        {"dati nulli qui, nulla la", std::nullopt, marcatore, std::nullopt, 1, 1, niente},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        Server server;
        const std::string doc_id = calcola_doc_id(c, "snippet", "d");
        // The remote side starts at index counter 3 and record revision 4, two different numbers,
        // so that mixing them up would show below.
        if (caso.r) server.metti(c, 3, {sigillato(c, rec("d", *caso.r, caso.ms_r), 4)});
        std::vector<RecordChiaro> locali;
        if (caso.l) locali.push_back(rec("d", *caso.l, caso.ms_l));
        MappaBase base;
        if (caso.base) base[doc_id] = impronta_dati(*caso.base);
        auto esito = unisci_fotografia(c, server.fotografia(), locali, base, std::nullopt, 777);
        ASSERT_TRUE(esito.ha_valore()) << esito.errore();
        // An upload continues from the remote revision, 4 + 1 = 5, also when it replaces a
        // deletion marker; without a remote record it starts at 1.
        const std::uint64_t rev = caso.r ? 5 : 1;
        const auto& e = *esito;
        EXPECT_EQ(e.conta_scaricati, caso.atteso == prendi ? 1u : 0u);
        EXPECT_EQ(e.conta_caricati, caso.atteso == carica ? 1u : 0u);
        EXPECT_EQ(e.conta_cancellati_qui, caso.atteso == rimuovi ? 1u : 0u);
        EXPECT_EQ(e.conta_cancellati_la, caso.atteso == segnale ? 1u : 0u);
        // A new index exists exactly when something is uploaded.
        EXPECT_EQ(e.da_caricare.empty(), !e.indice.has_value());
        switch (caso.atteso) {
            // Equal contents agree although their times are 1 and 5. Nothing is transferred, yet
            // the base must record the shared state, or a later deletion would look like a new
            // remote document.
            case concorda: EXPECT_EQ(e.base.at(doc_id), impronta_dati(*caso.l)); break;
            case prendi:
                EXPECT_EQ(e.da_applicare.at(0), rec("d", *caso.r, caso.ms_r));
                EXPECT_EQ(e.base.at(doc_id), impronta_dati(*caso.r));
                break;
            case carica: {
                ASSERT_EQ(e.da_caricare.size(), 1u);
                EXPECT_EQ(e.da_caricare[0].rev, rev);
                EXPECT_FALSE(e.da_caricare[0].cancellato);
                EXPECT_EQ(apri_record(c, e.da_caricare[0])->dati, caso.l);
                EXPECT_EQ(e.base.at(doc_id), impronta_dati(*caso.l));
                break;
            }
            case rimuovi:
                EXPECT_EQ(e.da_rimuovere.at(0), std::make_pair(std::string("snippet"), std::string("d")));
                EXPECT_FALSE(e.base.contains(doc_id));
                break;
            case segnale: {
                ASSERT_EQ(e.da_caricare.size(), 1u);
                EXPECT_EQ(e.da_caricare[0].rev, rev);
                EXPECT_TRUE(e.da_caricare[0].cancellato);
                auto aperto = apri_record(c, e.da_caricare[0]);
                ASSERT_TRUE(aperto.ha_valore());
                // The marker carries the time given to the merge, as the deleted local record has
                // none left to offer.
                EXPECT_EQ(aperto->aggiornato_ms, 777);
                EXPECT_FALSE(e.base.contains(doc_id));
                break;
            }
            case niente:
                EXPECT_TRUE(e.da_caricare.empty() && e.da_applicare.empty() && e.da_rimuovere.empty());
                // Once neither side has the document, its base entry goes as well.
                EXPECT_TRUE(e.base.empty());
                break;
        }
        if (e.indice) {
            // The new counter follows the snapshot's: 3 gives 4, and a server without an index,
            // counted as 0, gives 1.
            EXPECT_EQ(e.indice->contatore, e.contatore + 1);
            auto indice = apri_indice(c, *e.indice);
            ASSERT_TRUE(indice.ha_valore());
            // The index must list the seal that is really uploaded, or the next merge would reject
            // that record.
            EXPECT_EQ(indice->voci.at(doc_id).impronta, impronta_sigillo(e.da_caricare[0].sigillo));
        }
    }
}

// The string alone fills the limit, so the JSON around it pushes the record over. The small record
// beside it is not uploaded either: the call returns an error and no partial outcome.
TEST(Fusione, RecordTroppoGrandeFermaTutto) {
    auto c = chiavi_prova();
    auto esito = unisci(c, {}, {rec("a", 1), rec("b", std::string(massimo_record, 'x'))});
    EXPECT_EQ(esito.errore().tipo, Tipo::RecordTroppoGrande);
}

TEST(Fusione, DueDispositiviConvergono) {
    auto c = chiavi_prova();
    Server server;
    std::vector<RecordChiaro> primo = {rec("a", 1), rec("b", 2)}, secondo;
    MappaBase base_primo, base_secondo;
    std::optional<Visto> visto_primo, visto_secondo;
    // One full sync of a device. The server takes the uploads, the local list takes removals and
    // downloads, and only then are base and checkpoint replaced, so they describe the state that
    // both sides now share.
    auto passa = [&](std::vector<RecordChiaro>& locali, MappaBase& base, std::optional<Visto>& visto) {
        auto esito = unisci_fotografia(c, server.fotografia(), locali, base, visto, 50);
        // A failed ASSERT leaves only this lambda; the test body goes on with the device's state
        // unchanged.
        ASSERT_TRUE(esito.ha_valore()) << esito.errore();
        server.applica(*esito);
        for (const auto& [tipo, id] : esito->da_rimuovere)
            std::erase_if(locali, [&](const RecordChiaro& r) { return r.tipo == tipo && r.id == id; });
        for (const auto& r : esito->da_applicare) {
            // The old version goes out first, so a downloaded edit replaces it and doesn't leave
            // two records with one kind and id.
            std::erase_if(locali, [&](const RecordChiaro& x) { return x.tipo == r.tipo && x.id == r.id; });
            locali.push_back(r);
        }
        base = esito->base;
        visto = esito->visto;
    };
    passa(primo, base_primo, visto_primo);
    passa(secondo, base_secondo, visto_secondo);
    EXPECT_EQ(secondo.size(), 2u);
    // The second device deletes "a" locally but keeps its base entry, and that entry is what lets
    // the merge see a deletion and not a document it has yet to receive.
    std::erase_if(secondo, [](const RecordChiaro& r) { return r.id == "a"; });
    passa(secondo, base_secondo, visto_secondo);
    // The index went to counter 1 with the first upload and to 2 with the marker. This pass only
    // removes "a" and uploads nothing, so both devices end on the checkpoint of counter 2.
    passa(primo, base_primo, visto_primo);
    ASSERT_EQ(primo.size(), 1u);
    EXPECT_EQ(primo[0].id, "b");
    EXPECT_EQ(visto_primo, visto_secondo);
    EXPECT_EQ(base_primo, base_secondo);
}

// Random documents in every combination of base, local and remote state: after one merge both sides hold the
// same records, no edit is lost to an untouched side, and nothing deleted comes back.
TEST(Fusione, ProprietaNientePersoNienteRisorto) {
    auto c = chiavi_prova();
    // The fixed seed gives the same documents on each run, so a failure can be reproduced from the
    // round printed with it.
    std::mt19937 caso(12345);
    for (int giro = 0; giro < 40; ++giro) {
        Server server;
        std::vector<RecordCifrato> remoti;
        std::vector<RecordChiaro> locali;
        MappaBase base;
        std::map<std::string, std::optional<nlohmann::json>> atteso;  // doc_id -> final content, nullopt deleted
        for (int d = 0; d < 12; ++d) {
            const std::string id = "r" + std::to_string(d);
            const std::string doc_id = calcola_doc_id(c, "snippet", id);
            const nlohmann::json v0 = {{"v", 0}, {"d", d}}, v1 = {{"v", 1}, {"d", d}}, v2 = {{"v", 2}, {"d", d}};
            const bool con_base = caso() % 2;
            // Local v0 means unchanged since the base, so it is drawn only when there is a base.
            const int stato_l = static_cast<int>(caso() % (con_base ? 3 : 2));  // missing, v1, v0
            const int stato_r = static_cast<int>(caso() % 3);  // with base: marker, v2, v0; without: missing, marker, v2
            // Times from 0 to 2 make ties frequent, which exercises the rule that the remote side
            // wins them.
            const std::int64_t ms_l = caso() % 3, ms_r = caso() % 3;

            std::optional<nlohmann::json> b, l, r;
            if (con_base) {
                b = v0;
                base[doc_id] = impronta_dati(v0);
            }
            if (stato_l == 1) l = v1;
            if (stato_l == 2) l = v0;
            if (l) locali.push_back(rec(id, *l, ms_l));
            bool marcatore = con_base ? stato_r == 0 : stato_r == 1;
            if (con_base ? stato_r == 1 : stato_r == 2) r = v2;
            if (con_base && stato_r == 2) r = v0;
            // A marker is sealed from a null document; a document missing on the server gets no
            // record and no index entry.
            if (r || marcatore) remoti.push_back(sigillato(c, rec(id, r ? *r : nlohmann::json(), ms_r), 3));

            // Two empty optionals are equal, so a marker for a document without a base counts as
            // unchanged and can't suppress a new local record.
            const bool cambiato_l = l != b, cambiato_r = r != b;
            std::optional<nlohmann::json> finale = b;
            if (cambiato_l && !cambiato_r) finale = l;
            if (cambiato_r && !cambiato_l) finale = r;
            // Both sides changed: a deletion yields to the other side's edit, and if both deleted,
            // the result is empty. Otherwise the later time wins, so v1 at 2 against v2 at 2 ends
            // as v2.
            if (cambiato_l && cambiato_r) finale = !l ? r : !r ? l : (ms_r >= ms_l ? r : l);
            atteso[doc_id] = finale;
        }
        server.metti(c, 7, remoti);
        auto esito = unisci(c, server.fotografia(), locali, base);
        ASSERT_TRUE(esito.ha_valore()) << esito.errore();

        std::map<std::string, std::optional<nlohmann::json>> qui, la;
        // Replays on the device what the merge ordered: start from the local records, drop the
        // removals, then overwrite with the downloads.
        for (const auto& [doc_id, r] : indicizza_locali(c, locali)) qui[doc_id] = r->dati;
        for (const auto& [tipo, id] : esito->da_rimuovere) qui.erase(calcola_doc_id(c, tipo, id));
        for (const auto& r : esito->da_applicare) qui[calcola_doc_id(c, r.tipo, r.id)] = r.dati;
        server.applica(*esito);
        auto indice = apri_indice(c, *server.indice);
        ASSERT_TRUE(indice.ha_valore());
        // Reads the server through its index, as a device would, so a listed record that is
        // missing or can't be opened fails the test.
        for (const auto& [doc_id, voce] : indice->voci) {
            auto aperto = apri_record(c, server.record.at(doc_id));
            ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
            // Markers are left out, so a deleted document and one that never existed both read as
            // empty in the comparison below.
            if (aperto->dati) la[doc_id] = aperto->dati;
        }
        for (const auto& [doc_id, finale] : atteso) {
            auto in = [&](const auto& m) { return m.contains(doc_id) ? m.at(doc_id) : std::optional<nlohmann::json>(); };
            EXPECT_EQ(in(qui), finale) << "giro " << giro << " " << doc_id;
            EXPECT_EQ(in(la), finale) << "giro " << giro << " " << doc_id;
            // The base must cover the surviving documents and no others, since a leftover entry
            // would make a later remote document look deleted here.
            EXPECT_EQ(esito->base.contains(doc_id), finale.has_value());
            if (finale) {
                EXPECT_EQ(esito->base.at(doc_id), impronta_dati(*finale));
            }
        }
    }
}

}  // namespace
}  // namespace tessivar::cassaforte
