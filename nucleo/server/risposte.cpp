/*
 * Sends authorised requests to the sync server and sorts its answers into values and typed errors.
 * Both vault calls build a request and pass it to the authorised sender, which may resend it once
 * after a 401. A 200 must then carry an etag to count as success, while other statuses are read as
 * an error body, where one particular refusal can still become an ordinary result. Failures that
 * came with no answer to read are passed up unchanged.
 */
#include "nucleo/server/server.hpp"

#include "motori/rete/json.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::nucleo {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t stato_non_autorizzato = 401;
constexpr std::string_view codice_login_recente = "login_recente";

}  // namespace

// The status survives whatever the body holds; the two fields are optional and read independently.
// A body that does not read as an object leaves both empty, and a field of the wrong type is
// skipped: `{"errore":5,"contatore":7}` gives no code and the counter 7.
ErroreServer errore_dal_server(const RispostaServer& risposta) {
    ErroreServer errore{risposta.stato, std::nullopt, std::nullopt};
    const auto documento = rete::leggi_json_limitato(risposta.corpo);
    if (!documento.is_object()) return errore;
    if (const auto codice = documento.find("errore"); codice != documento.end() && codice->is_string())
        errore.codice = codice->get<std::string>();
    // The unsigned test refuses -1 and 7.0, so the conversion below cannot wrap or truncate.
    if (const auto contatore = documento.find("contatore");
        contatore != documento.end() && contatore->is_number_unsigned())
        errore.contatore = contatore->get<std::uint64_t>();
    return errore;
}

// A missing etag becomes an error that keeps the answer's own status, so a caller can meet
// ErroreServer with stato 200 and codice "etag".
runtime::Risultato<std::string, ErroreServer> corpo_con_etag(RispostaServer risposta) {
    if (risposta.etag) return std::move(*risposta.etag);
    return ErroreServer{risposta.stato, "etag", std::nullopt};
}

asio::awaitable<EsitoRichiesta<RispostaServer>> richiesta_autorizzata(ClienteServer& client,
                                                                      const RichiestaServer& richiesta,
                                                                      bool con_dispositivo, bool interattivo) {
    auto primo = co_await invia_richiesta(client, richiesta, con_dispositivo, false);
    if (!primo || primo->stato != stato_non_autorizzato) co_return primo;
    // A 401 has two cures. The recent-login code calls for a new sign-in, which needs the user and
    // so an interactive caller; other 401s are resent with `forza` set. Either way the second
    // answer is returned as it is, even another 401, so there is no loop.
    const auto codice = errore_dal_server(*primo).codice;
    if (codice && *codice == codice_login_recente) {
        if (!interattivo) co_return primo;
        auto fresco = co_await client.account().riaccedi();
        if (!fresco) co_return ErroreRichiesta{std::move(fresco.errore())};
        co_return co_await invia_richiesta(client, richiesta, con_dispositivo, false);
    }
    co_return co_await invia_richiesta(client, richiesta, con_dispositivo, true);
}

asio::awaitable<EsitoRichiesta<std::optional<CassaforteServer>>> leggi_cassaforte_server(ClienteServer& client) {
    RichiestaServer richiesta{RichiestaServer::Metodo::Get, "/v1/cassaforte", std::nullopt, {}};
    auto esito = co_await richiesta_autorizzata(client, richiesta, true, true);
    if (!esito) co_return std::move(esito.errore());
    auto risposta = std::move(*esito);
    if (risposta.stato == 200) {
        // Copied before `risposta` is moved away, because corpo_con_etag hands back the etag
        // alone.
        std::string corpo = risposta.corpo;
        auto etag = corpo_con_etag(std::move(risposta));
        if (!etag) co_return ErroreRichiesta{std::move(etag.errore())};
        co_return std::optional<CassaforteServer>(CassaforteServer{std::move(corpo), std::move(*etag)});
    }
    auto errore = errore_dal_server(risposta);
    // Only the server's own word that the account has no vault counts as none: any other 404 (a proxy, a wrong
    // path) must never make the caller drop the vault key or the local records.
    if (errore.stato == 404 && errore.codice == "cassaforte") co_return std::optional<CassaforteServer>();
    co_return ErroreRichiesta{std::move(errore)};
}

asio::awaitable<EsitoRichiesta<std::variant<std::string, GiaCreata>>> crea_cassaforte_server(ClienteServer& client,
                                                                                            std::string buste) {
    // `If-None-Match: *` makes the write conditional on nothing being stored yet, so an existing
    // vault is not overwritten; the refusal is the 412 handled below.
    RichiestaServer richiesta{RichiestaServer::Metodo::Put, "/v1/cassaforte", std::move(buste), {{"If-None-Match", "*"}}};
    auto esito = co_await richiesta_autorizzata(client, richiesta, true, true);
    if (!esito) co_return std::move(esito.errore());
    auto risposta = std::move(*esito);
    if (risposta.stato == 200) {
        auto etag = corpo_con_etag(std::move(risposta));
        if (!etag) co_return ErroreRichiesta{std::move(etag.errore())};
        co_return std::variant<std::string, GiaCreata>(std::move(*etag));
    }
    auto errore = errore_dal_server(risposta);
    if (errore.stato == 412) co_return std::variant<std::string, GiaCreata>(GiaCreata{});
    co_return ErroreRichiesta{std::move(errore)};
}

}  // namespace tessivar::nucleo
