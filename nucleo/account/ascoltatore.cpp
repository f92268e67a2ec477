// The wait for the browser's redirect on the bound loopback listener. The deadlines race each read with a timer
// on the sign-in's strand: a connection that sends nothing must still get its 404 before it is closed, which a
// stream that closes itself on expiry (Beast's tcp_stream) cannot do.
#include "nucleo/account/ritorno.hpp"

#include "motori/runtime/attese.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace tessivar::nucleo {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Orologio = std::chrono::steady_clock;

// Reads until the head is complete, the buffer is full, the peer ends, a read fails or a deadline passes: each
// read waits at most attesa_lettura, the whole connection at most scadenza_connessione.
asio::awaitable<std::size_t> leggi_testa(tcp::socket& presa, std::array<char, buffer_richiesta>& buffer,
                                         Orologio::time_point scadenza) {
    std::size_t letti = 0;
    while (letti < buffer.size() && !testa_completa(std::string_view(buffer.data(), letti))) {
        const auto ora = Orologio::now();
        if (ora >= scadenza) break;
        const auto attesa = std::min<Orologio::duration>(attesa_lettura, scadenza - ora);
        auto lettura = [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
            boost::system::error_code ec;
            const std::size_t n = co_await presa.async_read_some(
                asio::buffer(buffer.data() + letti, buffer.size() - letti), asio::redirect_error(asio::use_awaitable, ec));
            co_return std::pair{ec, n};
        };
        const auto esito = co_await runtime::con_scadenza(lettura(), attesa);
        if (!esito) break;
        letti += esito->second;
        if (esito->first || esito->second == 0) break;
    }
    co_return letti;
}

// Writes the whole answer; a failure is as if it had been written.
asio::awaitable<void> scrivi(tcp::socket& presa, std::string_view risposta) {
    auto scrittura = [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(presa, asio::buffer(risposta.data(), risposta.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    };
    (void)co_await runtime::con_scadenza(scrittura(), attesa_lettura);
}

}  // namespace

asio::awaitable<EsitoAccount<std::string>> attendi_redirect(tcp::acceptor& ascoltatore, std::string stato,
                                                                           std::string emittente) {
    std::array<char, buffer_richiesta> buffer{};
    while (true) {
        boost::system::error_code ec;
        tcp::socket presa = co_await ascoltatore.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            ascoltatore.close(ec);
            co_return ErroreAccount{ErroreAccount::Tipo::Rete, {}};
        }
        const auto scadenza = Orologio::now() + scadenza_connessione;
        std::fill(buffer.begin(), buffer.end(), '\0');
        const std::size_t letti = co_await leggi_testa(presa, buffer, scadenza);
        auto esame = esamina_richiesta(std::string_view(buffer.data(), letti), stato, emittente);
        co_await scrivi(presa, esame.risposta());
        if (esame.tipo != EsameRichiesta::Tipo::Concluso) {
            presa.close(ec);
            continue;
        }
        presa.shutdown(tcp::socket::shutdown_send, ec);
        presa.close(ec);
        ascoltatore.close(ec);
        std::fill(buffer.begin(), buffer.end(), '\0');
        co_return std::move(esame.esito);
    }
}

}  // namespace tessivar::nucleo
