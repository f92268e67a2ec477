#include "servizio/risposte.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tessivar::servizio {

namespace {
constexpr auto senza_eccezioni = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Writes the answer from `corpo` itself, no copy of it made, as the reader takes it: the deadline is for each piece
// the socket accepts, so a slow reader is served and one that stops reading is closed.
asio::awaitable<bool> scrivi(beast::tcp_stream& stream, const Risposta& risposta, std::string_view corpo,
                             unsigned versione, bool resta) {
    http::response<http::span_body<const char>> res{static_cast<http::status>(risposta.stato), versione};
    res.set(http::field::server, "tessivar-sync");
    res.set(http::field::cache_control, "no-store");
    if (!corpo.empty()) res.set(http::field::content_type, "application/json");
    if (!risposta.etag.empty()) res.set(http::field::etag, risposta.etag);
    if (risposta.stato == 429 || risposta.stato == 503) res.set(http::field::retry_after, "1");
    res.keep_alive(resta);
    res.body() = {corpo.data(), corpo.size()};
    res.prepare_payload();
    http::response_serializer<http::span_body<const char>> serializzatore{res};
    while (!serializzatore.is_done()) {
        stream.expires_after(attesa_scrittura);
        auto [errore, _] = co_await http::async_write_some(stream, serializzatore, senza_eccezioni);
        if (errore) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> scrivi(beast::tcp_stream& stream, const Risposta& risposta, unsigned versione, bool resta) {
    co_return co_await scrivi(stream, risposta, risposta.corpo, versione, resta);
}

// Until the socket takes more bytes, or `attesa_scrittura` without: false then, or when the socket failed.
namespace {

asio::awaitable<bool> scrivibile(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer scadenza(co_await asio::this_coro::executor, attesa_scrittura);
    auto esito = co_await (socket.async_wait(tcp::socket::wait_write, senza_eccezioni) ||
                           scadenza.async_wait(senza_eccezioni));
    co_return esito.index() == 0 && !std::get<0>(std::get<0>(esito));
}

}  // namespace

// A large answer sent by the kernel from its file as the reader takes it, with the head `scrivi` would write; the
// deadline is for each piece the socket accepts, so a slow reader is served and one that stops reading is closed.
asio::awaitable<bool> scrivi_file(beast::tcp_stream& stream, const Risposta& risposta, const FileTemporaneo& file,
                                  unsigned versione, bool resta) {
    http::response<http::empty_body> res{static_cast<http::status>(risposta.stato), versione};
    res.set(http::field::server, "tessivar-sync");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "application/json");
    if (!risposta.etag.empty()) res.set(http::field::etag, risposta.etag);
    res.keep_alive(resta);
    res.content_length(file.dimensione());
    http::response_serializer<http::empty_body> serializzatore{res};
    stream.expires_after(attesa_scrittura);
    auto [errore, _] = co_await http::async_write_header(stream, serializzatore, senza_eccezioni);
    if (errore) co_return false;
    auto& socket = stream.socket();
    socket.native_non_blocking(true, errore);
    if (errore) co_return false;
    off_t inviati = 0;
    const auto dimensione = static_cast<off_t>(file.dimensione());
    while (inviati < dimensione) {
        auto n = ::sendfile(socket.native_handle(), file.descrittore(), &inviati,
                            static_cast<std::size_t>(std::min<off_t>(dimensione - inviati, 1 << 20)));
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && co_await scrivibile(socket)) continue;
        co_return false;  // the reader is gone, stalled past the deadline, or the file cannot be read
    }
    co_return true;
}

}  // namespace tessivar::servizio
