/*
 * Runs a synchronisation pass between the local records and the encrypted vault on the server, and
 * repeats such passes in the background when notified. sincronizza_ora takes the lock, giro_sync
 * checks the preconditions and derives the keys, and un_tentativo downloads the snapshot, merges,
 * uploads and applies the result. Downloaded changes reach the archive only after any upload was
 * accepted, and a 409 starts the attempt again. The session is checked again after network waits,
 * because the user may have left meanwhile. Merge errors that speak against the server's history
 * store an alarm, which blocks later passes.
 */
#include "nucleo/sincro/giro.hpp"
#include "nucleo/sincro/sincro.hpp"

#include "motori/cassaforte/canonico.hpp"
#include "motori/cassaforte/formati.hpp"
#include "motori/rete/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessivar::nucleo {

namespace asio = boost::asio;
using cassaforte::ErroreCassaforte;

nlohmann::json json_riepilogo(const RiepilogoSync& r) {
    return {{"cancellatiLa", r.cancellati_la}, {"cancellatiQui", r.cancellati_qui}, {"caricati", r.caricati},
            {"scaricati", r.scaricati}};
}

// Records the state the merge worked from, keyed by type and id. record_intatto later compares the
// archive with it to find edits made during the pass.
MappaImpronte mappa_impronte(const std::vector<RecordChiaro>& record) {
    MappaImpronte mappa;
    for (const auto& r : record) mappa[{r.tipo, r.id}] = cassaforte::impronta_dati(r.dati);
    return mappa;
}

// True when the record is as it was in the copy: present with the same fingerprint, or absent both
// then and now. A record missing from the copy but present now was created during the pass and
// gives false, as does one deleted or edited since.
bool record_intatto(const MappaImpronte& mappa, const ListaRecord& attuali, const std::string& tipo, const std::string& id) {
    std::optional<std::string> attuale;
    for (const auto& r : attuali)
        if (r.tipo == tipo && r.id == id) {
            attuale = cassaforte::impronta_dati(r.dati);
            break;
        }
    const auto voce = mappa.find({tipo, id});
    if (voce == mappa.end()) return !attuale;
    return attuale && *attuale == voce->second;
}

// With no remembered etag there is nothing to compare, so the vault does not count as changed.
bool etag_cambiato(const std::optional<std::string>& ricordato, const std::string& server) {
    return ricordato && *ricordato != server;
}

// Writes the merge result into the archive but passes over records touched while the network was
// busy, so a local edit is not overwritten. The base still becomes that of the merge, and the next
// pass compares the edited record with it.
EsitoSyncVuoto Sincro::applica_scaricati(const std::string& uid, std::uint64_t generazione,
                                         const cassaforte::EsitoFusione& esito, const std::vector<RecordChiaro>& copia) {
    const auto mappa = mappa_impronte(copia);
    return archivio_->con([&](Archivio& a) -> EsitoSyncVuoto {
        // Checked inside the callback, with no await between this and the save, so the changes are
        // not made on the strength of a check from before the network waits.
        if (auto valida = sessione_valida(uid, generazione); !valida) return valida;
        for (const auto& r : esito.da_applicare)
            if (record_intatto(mappa, a.contenuto.record, r.tipo, r.id)) inserisci_record(a, r);
        for (const auto& [tipo, id] : esito.da_rimuovere)
            if (record_intatto(mappa, a.contenuto.record, tipo, id)) trattieni_record(a, tipo, id);
        auto& conto = inserisci_voce_mappa(a, uid);
        conto.base = esito.base;
        // A merge that yields no new checkpoint leaves the earlier one in place; clearing it would
        // send the next attempt through controlla_buste.
        if (esito.visto) conto.visto = esito.visto;
        if (!salva_archivio(a)) return ErroreSync::archivio;
        return runtime::Vuoto{};
    });
}

namespace {

using Esito = runtime::Risultato<RiepilogoSync, ErroreSincro>;

// The kinds for which errore_fusione stores the alarm without first asking the server about the
// vault.
bool errore_di_storia(ErroreCassaforte::Tipo t) {
    using T = ErroreCassaforte::Tipo;
    return t == T::Manomesso || t == T::VersioneVecchia || t == T::StoriaDiversa || t == T::Mancante;
}

}  // namespace

// The vault on the server when no checkpoint vouches for it: gone (spenta) or replaced (password_cambiata)
// forget the key and the history; otherwise nothing.
asio::awaitable<EsitoSincroVuoto> Sincro::controlla_buste(const std::string& uid, std::uint64_t generazione,
                                                           std::optional<std::string> ricordato) {
    auto letta = co_await leggi_cassaforte_server(*cliente_);
    if (!letta) co_return ErroreSincro{std::move(letta.errore())};
    // The request above may have outlasted the session, and what follows deletes the key and the
    // history of uid.
    if (auto valida = sessione_valida(uid, generazione); !valida) co_return ErroreSincro{valida.errore()};
    const auto& cassaforte = *letta;
    if (cassaforte && !etag_cambiato(ricordato, cassaforte->etag)) co_return runtime::Vuoto{};
    auto dimenticata = co_await dimentica_chiave_e_storia(uid);
    if (!dimenticata) co_return ErroreSincro{dimenticata.errore()};
    co_return ErroreSincro{cassaforte ? ErroreSync::password_cambiata : ErroreSync::spenta};
}

// Each path returns an error, and un_tentativo depends on it: it takes e.errore() without testing
// for success.
asio::awaitable<EsitoSincroVuoto> Sincro::errore_fusione(const std::string& uid, std::uint64_t generazione,
                                                          const ErroreCassaforte& errore) {
    using T = ErroreCassaforte::Tipo;
    // An invalid or vanished index is also what a replaced or removed vault looks like.
    // controlla_buste then returns its own error and no alarm is stored; the alarm follows only if
    // the vault is still there with no sign of a changed etag.
    if (errore.tipo == T::IndiceNonValido || errore.tipo == T::IndiceSparito) {
        auto buste = co_await controlla_buste(uid, generazione, leggi_etag(uid));
        if (!buste) co_return buste;
    } else if (!errore_di_storia(errore.tipo)) {
        co_return ErroreSincro{errore};
    }
    // Stored before the error is returned, so that giro_sync finds the alarm through ha_allarme
    // and refuses the next pass at its start.
    if (auto salvato = salva_allarme(uid, generazione, errore.testo()); !salvato) co_return ErroreSincro{salvato.errore()};
    co_return ErroreSincro{ErroreSync::sicurezza};
}

asio::awaitable<runtime::Risultato<cassaforte::Fotografia, ErroreSincro>> Sincro::leggi_fotografia_server() {
    RichiestaServer richiesta{RichiestaServer::Metodo::Get, "/v1/fotografia", std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(*cliente_, richiesta, true, true);
    if (!esito) co_return ErroreSincro{std::move(esito.errore())};
    const auto& risposta = *esito;
    if (risposta.stato != 200) co_return ErroreSincro{ErroreRichiesta{errore_dal_server(risposta)}};
    auto fotografia = cassaforte::leggi_fotografia(risposta.corpo);
    // A snapshot that does not parse ends as ignoto, unlike an upload's answer without a counter,
    // which counts as a network error.
    if (!fotografia) co_return ErroreSincro{ErroreSync::ignoto};
    co_return std::move(*fotografia);
}

// The upload; nothing when the server took it, DiNuovo after a 409.
asio::awaitable<std::variant<std::monostate, ErroreSincro, Sincro::DiNuovo>> Sincro::carica(
    const std::string& uid, std::uint64_t generazione, const cassaforte::EsitoFusione& esito) {
    if (auto valida = sessione_valida(uid, generazione); !valida) co_return ErroreSincro{valida.errore()};
    // Records, index and expected counter travel in one request. esito.indice is dereferenced
    // here, so this may be called only when it is set, as un_tentativo makes sure.
    const nlohmann::json corpo = {{"carica", cassaforte::valore_record_cifrati(esito.da_caricare)},
                                  {"contatore_atteso", esito.contatore},
                                  {"indice", cassaforte::valore_indice_sigillato(*esito.indice)}};
    RichiestaServer richiesta{RichiestaServer::Metodo::Post, "/v1/sincronizza", corpo.dump(), {}};
    auto inviata = co_await richiesta_autorizzata(*cliente_, richiesta, true, true);
    if (!inviata) co_return ErroreSincro{std::move(inviata.errore())};
    const auto& risposta = *inviata;
    if (risposta.stato == 200) {
        const auto letto = rete::leggi_json_limitato(risposta.corpo);
        // A 200 without an unsigned counter is not taken as a confirmation: the pass ends with a
        // network error before anything is applied locally.
        const bool ha_contatore = letto.is_object() && letto.contains("contatore") && letto["contatore"].is_number_unsigned();
        if (!ha_contatore) co_return ErroreSincro{ErroreRichiesta{ErroreRete{}}};
        co_return std::monostate{};
    }
    // Not an error for the caller: un_tentativo hands DiNuovo up, and giro_sync begins again with
    // a new snapshot.
    if (risposta.stato == 409) co_return DiNuovo{};
    auto errore = errore_dal_server(risposta);
    // Only this pair of status and code says that the vault is gone. Another 404 goes to the
    // general error below and leaves the key alone.
    if (errore.stato == 404 && errore.codice == "cassaforte") {
        if (auto valida = sessione_valida(uid, generazione); !valida) co_return ErroreSincro{valida.errore()};
        auto dimenticata = co_await dimentica_chiave_e_storia(uid);
        if (!dimenticata) co_return ErroreSincro{dimenticata.errore()};
        co_return ErroreSincro{ErroreSync::spenta};
    }
    co_return ErroreSincro{ErroreRichiesta{std::move(errore)}};
}

asio::awaitable<Sincro::EsitoTentativo> Sincro::un_tentativo(const std::string& uid, std::uint64_t generazione,
                                                             const cassaforte::ChiaviCassaforte& chiavi) {
    if (auto valida = sessione_valida(uid, generazione); !valida) co_return ErroreSincro{valida.errore()};
    auto [visto, etag] = leggi_visto_ed_etag(uid);
    // Without a checkpoint the merge has no earlier state of the server to hold the snapshot
    // against, so the vault's etag is looked at first. A vault that was replaced or removed ends
    // the attempt here.
    if (!visto) {
        auto buste = co_await controlla_buste(uid, generazione, etag);
        if (!buste) co_return std::move(buste.errore());
    }
    auto fotografia = co_await leggi_fotografia_server();
    if (!fotografia) co_return std::move(fotografia.errore());
    if (auto valida = sessione_valida(uid, generazione); !valida) co_return ErroreSincro{valida.errore()};
    // Copies the base and the records out, so the merge and the upload run outside the archive's
    // callback. Edits made from here on are found by record_intatto.
    auto [base, copia] = archivio_->con([&](Archivio& a) {
        const auto& conto = inserisci_voce_mappa(a, uid);
        return std::pair(conto.base, std::vector<RecordChiaro>(a.contenuto.record.begin(), a.contenuto.record.end()));
    });
    auto fusione = cassaforte::unisci_fotografia(chiavi, *fotografia, copia, base,
                                                 visto, ora_ms());
    if (!fusione) {
        auto e = co_await errore_fusione(uid, generazione, fusione.errore());
        co_return std::move(e.errore());
    }
    const auto& esito = *fusione;
    // No index means there is nothing to upload; downloaded changes are still applied below.
    if (esito.indice) {
        auto caricato = co_await carica(uid, generazione, esito);
        if (auto* e = std::get_if<ErroreSincro>(&caricato)) co_return std::move(*e);
        if (std::holds_alternative<DiNuovo>(caricato)) co_return DiNuovo{};
    }
    // Must stay after the upload: when that fails or meets a 409, the local records and the base
    // are still those the attempt started from, and it can be repeated.
    if (auto applicati = applica_scaricati(uid, generazione, esito, copia); !applicati)
        co_return ErroreSincro{applicati.errore()};
    // Remembers the etag as it stands after the pass, for the later comparison in controlla_buste.
    // If the server reports no vault, the earlier etag stays and the pass still succeeds.
    auto letta = co_await leggi_cassaforte_server(*cliente_);
    if (!letta) co_return ErroreSincro{std::move(letta.errore())};
    if (auto& cassaforte = *letta)
        if (auto salvato = salva_etag(uid, generazione, std::move(cassaforte->etag)); !salvato)
            co_return ErroreSincro{salvato.errore()};
    co_return RiepilogoSync{esito.conta_scaricati, esito.conta_caricati, esito.conta_cancellati_qui,
                            esito.conta_cancellati_la};
}

// Foreign records, a stored alarm and a missing key are ruled out before any request is sent. The
// function returns its error unconverted; sincronizza_ora passes it through errore_sync.
asio::awaitable<Esito> Sincro::giro_sync(std::string uid, std::uint64_t generazione) {
    if (dati_di_altro_account(uid)) co_return ErroreSincro{ErroreSync::altro_account};
    if (ha_allarme(uid)) co_return ErroreSincro{ErroreSync::sicurezza};
    auto letta = co_await chiave_dal_portachiavi(uid);
    if (!letta) co_return ErroreSincro{letta.errore()};
    auto& chiave = *letta;
    // Guarantees deriva_chiavi a key of 32 bytes. A missing key and one of another length give the
    // same code.
    if (!chiave || chiave->size() != 32) co_return ErroreSincro{ErroreSync::ignoto};  // the key wipes itself
    auto registrato = co_await registra_dispositivo(uid, false);
    if (!registrato) co_return std::move(registrato.errore());
    // Derived once for all attempts, since the result depends on the user id and the stored key
    // and not on the snapshot.
    const auto chiavi = cassaforte::deriva_chiavi(cassaforte::byte_di(uid), *chiave);
    // Only DiNuovo leads to another turn; a summary or an error returns at once. When
    // tentativi_giro attempts in a row met a 409, the pass gives up with ignoto.
    for (int n = 0; n < tentativi_giro; ++n) {
        auto esito = co_await un_tentativo(uid, generazione, chiavi);
        if (auto* r = std::get_if<RiepilogoSync>(&esito)) co_return *r;
        if (auto* e = std::get_if<ErroreSincro>(&esito)) co_return std::move(*e);
    }
    co_return ErroreSincro{ErroreSync::ignoto};
}

asio::awaitable<EsitoSync<RiepilogoSync>> Sincro::sincronizza_ora() {
    // Held until the coroutine ends, error handling included, so that a pass the user asks for and
    // one from the background loop do not overlap.
    auto blocco = co_await blocco_sync_.blocca();
    const auto uid = account_->uid_corrente();
    if (!uid) co_return ErroreSync::serve_login;
    // The generation is read after the lock was obtained; a number taken before a long wait could
    // be out of date by now.
    auto esito = co_await giro_sync(*uid, generazione_sync_.load());
    if (esito) co_return *esito;
    co_return co_await errore_sync(std::move(esito.errore()), *uid);
}

// Skips the pass when neither side has anything new. With 7 as the counter last seen, an announced
// 7 is ignored and an 8 wakes the loop; unsent local changes wake it in both cases.
void Sincro::su_novita(const std::string& uid, std::uint64_t contatore) {
    const bool da_inviare = archivio_->con([&](Archivio& a) { return modifiche_non_inviate(a, uid); });
    if (!da_inviare && leggi_contatore_visto(uid) == contatore) return;
    // This is called from the transfer's thread, so it only signals; the pass itself runs in
    // ciclo_sync.
    avviso_modifiche_->notifica_uno();
}

namespace {

constexpr auto pausa_dopo_modifica = std::chrono::milliseconds(1200);  // gathers a burst of edits into one pass

}  // namespace

// A pass of the background loop: the same pass as a sync the user asks for, only its error is told.
asio::awaitable<EsitoSyncVuoto> Sincro::un_giro_di_fondo() {
    auto esito = co_await sincronizza_ora();
    if (!esito) co_return esito.errore();
    co_return runtime::Vuoto{};
}

asio::awaitable<void> Sincro::ciclo_sync(std::shared_ptr<Sincro> s, EmettiSync emetti) {
    while (!s->fermato()) {
        co_await s->avviso_modifiche_->attendi();
        // The wait may have ended because the engine is stopping, so the stop is looked at after
        // this wait and again after the pause.
        if (s->fermato()) break;
        asio::steady_timer pausa(co_await asio::this_coro::executor, pausa_dopo_modifica);
        co_await pausa.async_wait(asio::use_awaitable);
        if (s->fermato()) break;
        auto stato = co_await s->stato_cassaforte();
        // A vault that is not ready, or whose state cannot be told, skips the pass without a
        // "sync" message, and the loop waits for the next notice.
        if (!stato || *stato != StatoCassaforte::pronta) continue;
        auto giro = co_await s->un_giro_di_fondo();
        // A failure while building or sending the message must not leave the loop, as background
        // synchronisation would end with it.
        try {
            // errore is null after a successful pass, which is therefore announced too; otherwise
            // it is the code's name behind "sync_".
            emetti(nlohmann::json{{"errore", giro ? nlohmann::json() : nlohmann::json(std::string("sync_") + nome(giro.errore()))}});
        } catch (const std::exception&) {
        }
    }
}

}  // namespace tessivar::nucleo
