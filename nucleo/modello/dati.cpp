/*
 * Carries out the interface's commands on the archive's content, from listing and preferences to
 * machines, snippets, local entries, known hosts and the full reset, plus the two clipboard
 * commands. Most changes go through `cambia`, which takes a callback that edits the content and
 * returns the JSON answer or a refusal. Its flag says whether synchronised records are touched and
 * so whether the synchronisation loop is woken. The reset and the removal of another account's
 * data follow their own sequences, because they replace the services or clear the account state.
 */
#include "nucleo/modello/dati.hpp"

#include "nucleo/lib/comandi.hpp"
#include "nucleo/modello/modello.hpp"
#include "nucleo/lib/moduli.hpp"
#include "nucleo/lib/stato.hpp"

namespace tessivar::nucleo {

using nlohmann::json;

// The detail is the archive's own message, such as "disco: <reason>", under the single code
// "archivio".
ErroreComando errore_archivio(const ErroreArchivio& errore) {
    return errore_con_dettaglio("archivio", errore.messaggio());
}

namespace {

using Cambio = EsitoComando<json>;

// One change of the archive: under the lock, change the content and write the whole file; after the lock is
// released, wake the synchronisation loop when synchronised records changed and the write succeeded. A refused
// change writes nothing; a failed write keeps the change in memory for the next save.
template <class F>
Esito cambia(StatoApp& s, bool sincronizzati, F&& cambio) {
    auto presi = prendi_servizi(s);
    if (!presi) return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    Esito esito = servizi->archivio->con([&](Archivio& a) -> Esito {
        Cambio risposta = cambio(a);
        if (!risposta) return std::move(risposta.errore());
        // This also fails on an archive retired by `archivio_azzera`, so a command still holding
        // the old services gets an error instead of writing the file.
        if (auto salvato = salva_archivio(a); !salvato) return errore_archivio(salvato.errore());
        return std::move(*risposta);
    });
    if (sincronizzati && esito.ha_valore()) servizi->avviso_modifiche->notifica_uno();
    return esito;
}

Cambio id_o_errore(EsitoComando<std::string> r) {
    if (!r) return std::move(r.errore());
    return json(std::move(*r));
}

Esito elenco(Contesto& ctx) {
    auto presi = prendi_servizi(ctx.s);
    if (!presi) return std::move(presi.errore());
    // `con` returns by value, so the list is built under the lock and no reference to the content
    // leaves it.
    return (*presi)->archivio->con([](const Archivio& a) { return elenco_archivio(a); });
}

Esito preferenza(Contesto& ctx) {
    const auto& chiave = ctx.argomenti.testo("chiave");
    const auto& valore = ctx.argomenti.testo("valore");
    // Only these two settings can be written, and the limit counts bytes, not characters.
    if ((chiave != "app.themeMode" && chiave != "app.accento") || valore.size() > limite_valore_preferenza)
        return nuovo_errore("modulo");
    return cambia(ctx.s, true, [&](Archivio& a) -> Cambio {
        // The setting's name serves as the record id and as the one key of its data: "app.accento"
        // with value "x" is stored as {"app.accento": "x"}.
        inserisci_record(a, {"setting", chiave, ora_ms(), json{{chiave, valore}}});
        return json(nullptr);
    });
}

template <class Modulo, class Salva>
Esito salva_modulo(Contesto& ctx, Salva salva) {
    const auto& modulo = ctx.argomenti.modulo<Modulo>("m");
    // The saver runs inside the lock and answers the record's id; an error from it makes `cambia`
    // return before the write.
    return cambia(ctx.s, true, [&](Archivio& a) { return id_o_errore(salva(a, modulo)); });
}

Esito cancella_record(Contesto& ctx, const char* tipo) {
    const auto& id = ctx.argomenti.testo("id");
    // The answer is null whether or not a record had this id, and the archive is written in both
    // cases.
    return cambia(ctx.s, true, [&](Archivio& a) -> Cambio {
        trattieni_record(a, tipo, id);
        return json(nullptr);
    });
}

Esito locale_salva(Contesto& ctx) {
    // The form is checked before the lock is taken, so a refused entry costs no archive access.
    auto entrata = entrata_locale(ctx.argomenti.json("m"));
    if (!entrata) return std::move(entrata.errore());
    json nuova = std::move(*entrata);
    return cambia(ctx.s, false, [&](Archivio& a) -> Cambio {
        // Copied first, because `nuova` is moved into the list below and the id is still needed
        // for the comparison and the answer.
        const json id = nuova["id"];
        auto& lista = a.contenuto.solo_qui;
        auto stessa = std::ranges::find_if(lista, [&](const json& e) {
            return e.is_object() && e.contains("id") && e["id"] == id;
        });
        // An entry with the same id is replaced in place and keeps its position; a new one goes to
        // the end.
        if (stessa != lista.end())
            *stessa = std::move(nuova);
        else
            lista.push_back(std::move(nuova));
        return id;
    });
}

Esito locale_cancella(Contesto& ctx) {
    const auto& id = ctx.argomenti.testo("id");
    return cambia(ctx.s, false, [&](Archivio& a) -> Cambio {
        std::erase_if(a.contenuto.solo_qui, [&](const json& e) {
            if (!e.is_object()) return false;
            const auto it = e.find("id");
            // Entries without a text id are kept, and the type test must come before get_ref,
            // which throws on another type.
            return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == id;
        });
        return json(nullptr);
    });
}

Esito host_dimentica(Contesto& ctx) {
    const auto& host = ctx.argomenti.testo("host");
    const auto porta = ctx.argomenti.u16("porta");
    return cambia(ctx.s, true, [&](Archivio& a) -> Cambio {
        // Ids are collected first because removing a record changes the list being walked. Several
        // records may match one host and port, and all of them are removed in a single write.
        std::vector<std::string> ids;
        for (const auto& r : a.contenuto.record)
            if (r.tipo == "knownHost" && stesso_host(r, host, porta)) ids.push_back(r.id);
        for (const auto& id : ids) trattieni_record(a, "knownHost", id);
        return json(nullptr);
    });
}

Esito benvenuto_visto(Contesto& ctx) {
    return cambia(ctx.s, false, [](Archivio& a) -> Cambio {
        a.contenuto.benvenuto = true;
        return json(nullptr);
    });
}

// The old archive is retired before its file and key are set aside, so that no holder of the old services
// (a command still running, a connection storing a host key) can write the file again under the old key once
// the new archive exists. A failed set-aside gives it back; once it is done, the old services' synchronisation
// stops, since the state it served is gone (it would otherwise keep a second device streaming, and forget that
// device, and the vault key with it, when the server refuses it).
Esito archivio_azzera(Contesto& ctx) {
    StatoApp& s = ctx.s;
    // May be empty, in which case there is nothing to retire or stop and the reset still goes on
    // to create new services.
    const auto vecchi = s.servizi.copia();
    auto dismetti = [&](bool si) {
        if (vecchi) vecchi->archivio->con([si](Archivio& a) { a.dismesso = si; });
    };
    // Setting the flag takes the archive lock, so a change already under way finishes its write
    // first and later saves are refused.
    dismetti(true);
    if (auto accantonato = accantona_archivio(s.percorso_archivio, *s.portachiavi_sistema); !accantonato) {
        dismetti(false);
        return errore_archivio(accantonato.errore());
    }
    if (vecchi) ferma_servizi(*vecchi);
    auto nuovi = crea_servizi(s, ctx.app);
    if (!nuovi) return errore_archivio(nuovi.errore());
    s.servizi.sostituisci(std::move(*nuovi));
    // Cleared only once the new services are in place, so a failed creation leaves the recorded
    // startup error visible.
    s.errore_avvio.sostituisci(std::nullopt);
    return json(nullptr);
}

Esito dati_altro_account_cancella(Contesto& ctx) {
    auto presi = prendi_servizi(ctx.s);
    if (!presi) return std::move(presi.errore());
    const auto servizi = std::move(*presi);
    if (auto tolti = togli_dati_altro_account(*servizi->archivio, ctx.argomenti.booleano("forza")); !tolti)
        return errore_da_sync(tolti.errore());
    return json(nullptr);
}

// The clipboard commands do not ask for the services, so they do not depend on the archive being
// open.
Esito appunti_scrivi(Contesto& ctx) {
    if (auto scritto = ctx.app.scrivi_appunti(ctx.argomenti.testo("testo")); !scritto)
        return errore_appunti("appunti", scritto.errore().testo);
    return json(nullptr);
}

Esito appunti_leggi(Contesto& ctx) {
    auto letto = ctx.app.leggi_appunti();
    if (!letto) return errore_appunti("appunti", letto.errore().testo);
    return json(std::move(*letto));
}

}  // namespace

EsitoSyncVuoto togli_dati_altro_account(ArchivioCondiviso& archivio, bool forza) {
    return archivio.con([forza](Archivio& a) -> EsitoSyncVuoto {
        auto& c = a.contenuto;
        // An archive bound to no account skips the check, and `forza` skips it too. Refusing here,
        // before the first clear, leaves the content whole.
        if (!forza && c.legato_a && modifiche_non_inviate(a, *c.legato_a)) return ErroreSync::non_inviati;
        c.record.clear();
        c.legato_a.reset();
        // The accounts stay in the map, but what they remember about the removed records and the
        // server's copy is reset, so it cannot be compared with the now empty list. `solo_qui` and
        // `benvenuto` are not touched.
        for (auto& [uid, stato] : c.conti) {
            stato.base.clear();
            stato.visto.reset();
            stato.etag.reset();
            stato.impronta_chiave.reset();
        }
        if (!salva_archivio(a)) return ErroreSync::archivio;
        return runtime::Vuoto{};
    });
}

void registra_comandi_dati(GestoreComandi& g) {
    g.registra("elenco", CorpoSincrono(elenco));
    g.registra("preferenza", CorpoSincrono(preferenza));
    g.registra("macchina_salva", CorpoSincrono([](Contesto& c) { return salva_modulo<ModuloMacchina>(c, salva_macchina); }));
    // The `tipo` given here must match the one the records are stored under: machines are
    // "profile" records.
    g.registra("macchina_cancella", CorpoSincrono([](Contesto& c) { return cancella_record(c, "profile"); }));
    g.registra("snippet_salva", CorpoSincrono([](Contesto& c) { return salva_modulo<ModuloSnippet>(c, salva_snippet); }));
    g.registra("snippet_cancella", CorpoSincrono([](Contesto& c) { return cancella_record(c, "snippet"); }));
    g.registra("locale_salva", CorpoSincrono(locale_salva));
    g.registra("locale_cancella", CorpoSincrono(locale_cancella));
    g.registra("host_dimentica", CorpoSincrono(host_dimentica));
    g.registra("benvenuto_visto", CorpoSincrono(benvenuto_visto));
    g.registra("archivio_azzera", CorpoSincrono(archivio_azzera));
    g.registra("dati_altro_account_cancella", CorpoSincrono(dati_altro_account_cancella));
    g.registra("appunti_scrivi", CorpoSincrono(appunti_scrivi));
    g.registra("appunti_leggi", CorpoSincrono(appunti_leggi));
}

}  // namespace tessivar::nucleo
