#include "nucleo/sincro/cassaforte.hpp"

#include "motori/cassaforte/formati.hpp"
#include "motori/runtime/se_completato.hpp"
#include "nucleo/sincro/dispositivi.hpp"

namespace tessivar::nucleo {

namespace asio = boost::asio;
using cassaforte::ChiaviCassaforte;
using cassaforte::ErroreCassaforte;

asio::awaitable<std::variant<StatoCassaforte, ErroreSync>> stato_cassaforte(Sincro& s) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return StatoCassaforte::fuori;
    const std::string uid = *utente;
    if (dati_di_altro_account(s, uid)) co_return StatoCassaforte::altro_account;
    const auto stato = leggi_stato_dispositivo(s, uid);
    if (stato.allarme) co_return StatoCassaforte::allarme;
    auto letta = co_await chiave_dal_portachiavi(s, uid);
    if (auto* e = std::get_if<ErroreSync>(&letta)) co_return *e;
    if (std::get<std::optional<Segreto>>(letta)) {
        s.cliente->imposta_dispositivo(stato.dispositivo);
        co_return StatoCassaforte::pronta;
    }
    if (!stato.dispositivo && stato.revocato) co_return StatoCassaforte::serve_dispositivo;
    auto registrato = co_await registra_dispositivo(s, uid, false);
    if (registrato) {
        const auto* r = std::get_if<ErroreRichiesta>(&*registrato);
        const auto* server = r ? std::get_if<ErroreServer>(r) : nullptr;
        if (server && server->stato == 401 && server->codice == "login_recente") co_return StatoCassaforte::serve_dispositivo;
        co_return co_await errore_sync(std::move(*registrato), s, uid);
    }
    auto cassaforte = co_await leggi_cassaforte_server(*s.cliente);
    if (auto* e = std::get_if<ErroreRichiesta>(&cassaforte)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    co_return std::get<std::optional<CassaforteServer>>(cassaforte) ? StatoCassaforte::bloccata : StatoCassaforte::da_creare;
}

namespace {

using Creata = std::optional<cassaforte::Risultato<cassaforte::CassaforteNuova, ErroreCassaforte>>;
using Aperta = std::optional<cassaforte::Risultato<ChiaviCassaforte, ErroreCassaforte>>;

// Argon2id on the blocking pool; the job owns the secret and wipes it. Nothing when the job did not complete.
asio::awaitable<Creata> lavoro_creazione(Sincro& s, std::string uid, Segreto password) {
    auto segreto = std::make_shared<Segreto>(std::move(password));
    auto lavoro = [uid = std::move(uid), segreto]() -> Creata {
        auto esito = cassaforte::crea_cassaforte(cassaforte::byte_di(uid), segreto->byte(), cassaforte::kdf_predefinito());
        *segreto = Segreto();
        return esito;
    };
    return runtime::se_completato(runtime::in_bloccante(s.bloccante, std::move(lavoro)), Creata{});
}

asio::awaitable<Aperta> lavoro_apertura(Sincro& s, std::string uid, cassaforte::Buste buste, Segreto segreto,
                                        ModoApertura modo) {
    auto condiviso = std::make_shared<Segreto>(std::move(segreto));
    auto lavoro = [uid = std::move(uid), buste = std::move(buste), condiviso, modo]() -> Aperta {
        auto esito = modo == ModoApertura::Password
                         ? cassaforte::sblocca_con_password(cassaforte::byte_di(uid), buste, condiviso->byte())
                         : cassaforte::sblocca_con_recupero(cassaforte::byte_di(uid), buste, condiviso->testo());
        *condiviso = Segreto();
        return esito;
    };
    return runtime::se_completato(runtime::in_bloccante(s.bloccante, std::move(lavoro)), Aperta{});
}

}  // namespace

asio::awaitable<std::variant<std::string, ErroreSync>> cassaforte_prepara(Sincro& s, Segreto password) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(s, uid)) co_return ErroreSync::altro_account;
    auto registrato = co_await registra_dispositivo(s, uid, true);
    if (registrato) co_return co_await errore_sync(std::move(*registrato), s, uid);
    auto letta = co_await leggi_cassaforte_server(*s.cliente);
    if (auto* e = std::get_if<ErroreRichiesta>(&letta)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    if (std::get<std::optional<CassaforteServer>>(letta)) co_return ErroreSync::gia_creata;
    auto creata = co_await lavoro_creazione(s, uid, std::move(password));
    if (!creata) co_return ErroreSync::ignoto;
    if (!*creata) {
        ErroreSincro fallito{creata->errore()};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    auto& nuova = **creata;
    s.metti_cassaforte_aperta({std::move(nuova.chiavi), cassaforte::scrivi_buste(nuova.buste)});
    co_return std::string(nuova.codice_recupero.testo());
}

asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> cassaforte_conferma(Sincro& s) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(s, uid)) co_return ErroreSync::altro_account;
    const auto generazione = s.generazione_sync.load();
    auto copia = s.copia_cassaforte_aperta();
    if (!copia) co_return ErroreSync::serve_login;
    auto creata = co_await crea_cassaforte_server(*s.cliente, copia->buste);
    if (std::holds_alternative<GiaCreata>(creata)) co_return ErroreSync::gia_creata;
    if (auto* e = std::get_if<ErroreRichiesta>(&creata)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    if (azzera_storia_sync(s, uid)) co_return ErroreSync::archivio;
    auto conservata = co_await conserva_chiave(s, uid, std::move(copia->master), std::get<std::string>(std::move(creata)),
                                               generazione);
    if (conservata) co_return *conservata;
    s.svuota_cassaforte_aperta();
    auto giro = co_await sincronizza_ora(s);
    if (auto* e = std::get_if<ErroreSync>(&giro); e && *e != ErroreSync::revocato && *e != ErroreSync::sicurezza)
        co_return RiepilogoSync{};
    co_return giro;
}

asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> apri_cassaforte(Sincro& s, Segreto segreto, ModoApertura modo) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (dati_di_altro_account(s, uid)) co_return ErroreSync::altro_account;
    const auto generazione = s.generazione_sync.load();
    auto registrato = co_await registra_dispositivo(s, uid, true);
    if (registrato) co_return co_await errore_sync(std::move(*registrato), s, uid);
    auto letta = co_await leggi_cassaforte_server(*s.cliente);
    if (auto* e = std::get_if<ErroreRichiesta>(&letta)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    auto& cassaforte = std::get<std::optional<CassaforteServer>>(letta);
    if (!cassaforte) co_return ErroreSync::spenta;
    auto buste = cassaforte::leggi_buste(cassaforte->corpo);
    if (!buste) co_return ErroreSync::ignoto;
    auto aperta = co_await lavoro_apertura(s, uid, std::move(*buste), std::move(segreto), modo);
    if (!aperta) co_return ErroreSync::ignoto;
    if (!*aperta) {
        using T = ErroreCassaforte::Tipo;
        const auto tipo = aperta->errore().tipo;
        if (tipo == T::SegretoSbagliato || tipo == T::RecuperoNonValido)
            co_return modo == ModoApertura::Password ? ErroreSync::password_sbagliata : ErroreSync::recupero_sbagliato;
        ErroreSincro fallito{aperta->errore()};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    if (ha_allarme(s, uid) && (azzera_storia_sync(s, uid) || togli_allarme(s, uid))) co_return ErroreSync::archivio;
    auto conservata = co_await conserva_chiave(s, uid, (**aperta).master.copia(), std::move(cassaforte->etag), generazione);
    if (conservata) co_return *conservata;
    co_return co_await sincronizza_ora(s);
}

}  // namespace tessivar::nucleo
