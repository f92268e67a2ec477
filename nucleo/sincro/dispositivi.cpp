#include "nucleo/sincro/dispositivi.hpp"

#include "motori/rete/json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace tessivar::nucleo {

namespace asio = boost::asio;

bool uuid_accettabile(std::string_view id) {
    const auto esadecimale = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (id.size() == 32) return std::all_of(id.begin(), id.end(), esadecimale);
    if (id.size() == 45) {
        std::string prefisso(id.substr(0, 9));
        std::transform(prefisso.begin(), prefisso.end(), prefisso.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (prefisso != "urn:uuid:") return false;
        id.remove_prefix(9);
    } else if (id.size() == 38) {
        if (id.front() != '{' || id.back() != '}') return false;
        id = id.substr(1, 36);
    }
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool trattino = i == 8 || i == 13 || i == 18 || i == 23;
        if (trattino ? id[i] != '-' : !esadecimale(id[i])) return false;
    }
    return true;
}

asio::awaitable<std::variant<nlohmann::json, ErroreSync>> elenca_dispositivi(Sincro& s) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    auto registrato = co_await registra_dispositivo(s, uid, true);
    if (registrato) co_return co_await errore_sync(std::move(*registrato), s, uid);
    RichiestaServer richiesta{RichiestaServer::Metodo::Get, "/v1/dispositivi", std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(*s.cliente, richiesta, true, true);
    if (auto* e = std::get_if<ErroreRichiesta>(&esito)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    const auto& risposta = std::get<RispostaServer>(esito);
    if (risposta.stato != 200) {
        ErroreSincro fallito{ErroreRichiesta{errore_dal_server(risposta)}};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    auto elenco = rete::leggi_json_limitato(risposta.corpo);
    if (elenco.is_discarded()) co_return ErroreSync::rete;
    const auto questo = s.cliente->id_dispositivo();
    co_return nlohmann::json{{"elenco", std::move(elenco)}, {"questo", questo ? nlohmann::json(*questo) : nlohmann::json()}};
}

asio::awaitable<std::optional<ErroreSync>> collega_dispositivo(Sincro& s) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    if (annulla_revoca(s, uid)) co_return ErroreSync::archivio;
    auto registrato = co_await registra_dispositivo(s, uid, true);
    if (registrato) co_return co_await errore_sync(std::move(*registrato), s, uid);
    co_return std::nullopt;
}

asio::awaitable<std::optional<ErroreSync>> revoca_dispositivo(Sincro& s, std::string id) {
    const auto utente = s.account->uid_corrente();
    if (!utente) co_return ErroreSync::serve_login;
    const std::string uid = *utente;
    auto registrato = co_await registra_dispositivo(s, uid, true);
    if (registrato) co_return co_await errore_sync(std::move(*registrato), s, uid);
    const bool questo = s.cliente->id_dispositivo() == id;
    if (!uuid_accettabile(id)) co_return codice_da_risposta({400, "richiesta", std::nullopt});
    RichiestaServer richiesta{RichiestaServer::Metodo::Delete, "/v1/dispositivi/" + id, std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(*s.cliente, richiesta, true, true);
    if (auto* e = std::get_if<ErroreRichiesta>(&esito)) {
        ErroreSincro fallito{std::move(*e)};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    const auto& risposta = std::get<RispostaServer>(esito);
    if (risposta.stato != 204) {
        ErroreSincro fallito{ErroreRichiesta{errore_dal_server(risposta)}};
        co_return co_await errore_sync(std::move(fallito), s, uid);
    }
    if (questo) co_await dimentica_dispositivo(s, uid);
    co_return std::nullopt;
}

void su_novita(Sincro& s, const std::string& uid, std::uint64_t contatore) {
    const bool da_inviare = s.archivio->con([&](Archivio& a) { return modifiche_non_inviate(a, uid); });
    if (!da_inviare && leggi_contatore_visto(s, uid) == contatore) return;
    s.avviso_modifiche->notifica_uno();
}

namespace {

constexpr auto pausa_dopo_modifica = std::chrono::milliseconds(1200);  // gathers a burst of edits into one pass

// A pass of the background loop: the same pass as a sync the user asks for, only its error is told.
asio::awaitable<std::optional<ErroreSync>> un_giro_di_fondo(Sincro& s) {
    auto esito = co_await sincronizza_ora(s);
    if (auto* e = std::get_if<ErroreSync>(&esito)) co_return *e;
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> ciclo_sync(std::shared_ptr<Sincro> s, EmettiSync emetti) {
    while (!s->fermato()) {
        co_await s->avviso_modifiche->attendi();
        if (s->fermato()) break;
        asio::steady_timer pausa(co_await asio::this_coro::executor, pausa_dopo_modifica);
        co_await pausa.async_wait(asio::use_awaitable);
        if (s->fermato()) break;
        auto stato = co_await stato_cassaforte(*s);
        const auto* pronta = std::get_if<StatoCassaforte>(&stato);
        if (!pronta || *pronta != StatoCassaforte::pronta) continue;
        auto errore = co_await un_giro_di_fondo(*s);
        try {
            emetti(nlohmann::json{{"errore", errore ? nlohmann::json(std::string("sync_") + nome(*errore)) : nlohmann::json()}});
        } catch (const std::exception&) {
        }
    }
}

}  // namespace tessivar::nucleo
