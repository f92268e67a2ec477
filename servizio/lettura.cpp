#include "servizio/lettura.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tessivar::servizio {
namespace {

constexpr std::chrono::seconds attesa_testa{10};  // a request's whole head, from its first byte
// Past its first seconds a body has to keep coming at a minimum rate: a second more for every 500 bytes, as the
// web servers people trust give it, and never more than `attesa_lettura` in all.
constexpr std::chrono::seconds grazia_corpo{10};
constexpr std::size_t ritmo_minimo_corpo = 500;  // bytes a second
const auto senza_posto = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
const auto disco_guasto = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);

// The deadline of a body begun at `inizio` of which `letti` bytes have come: its first seconds, and one more for
// every `ritmo_minimo_corpo` bytes, never more than `attesa_lettura` in all.
std::chrono::steady_clock::time_point scadenza_corpo(std::chrono::steady_clock::time_point inizio, std::size_t letti) {
    auto concessa = std::chrono::seconds(grazia_corpo) + std::chrono::seconds(letti / ritmo_minimo_corpo);
    return inizio + std::min<std::chrono::seconds>(concessa, attesa_lettura);
}

// A body of known length read straight into one block sized for it at once: first what the header read left over,
// then the rest in reads as large as the socket gives, with no copy after.
asio::awaitable<boost::system::error_code> leggi_corpo(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       std::size_t lunghezza, Blocco& corpo) {
    corpo = Blocco(lunghezza);
    std::size_t letti = asio::buffer_copy(asio::buffer(corpo.dati(), lunghezza), buffer.data());
    buffer.consume(letti);
    auto inizio = std::chrono::steady_clock::now();
    while (letti < lunghezza) {
        stream.expires_at(scadenza_corpo(inizio, letti));
        auto [errore, n] = co_await stream.async_read_some(asio::buffer(corpo.dati() + letti, lunghezza - letti),
                                                           senza_eccezioni);
        letti += n;
        if (errore) co_return errore;
    }
    co_return boost::system::error_code{};
}

// A large body of known length, through the connection's buffer into `grande`: room made for what the buffer
// holds of it before it is taken in, never reading past the body.
asio::awaitable<boost::system::error_code> leggi_grande(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        std::size_t lunghezza, Ricezione& grande) {
    std::size_t letti = 0;
    boost::system::error_code errore;
    auto inizio = std::chrono::steady_clock::now();
    for (;;) {
        if (auto n = std::min(buffer.size(), lunghezza - letti); n > 0) {
            bool posto = co_await grande.fai_posto(n);
            if (!posto) co_return senza_posto;
            if (!grande.aggiungi({static_cast<const char*>(buffer.data().data()), n})) co_return disco_guasto;
            buffer.consume(n);
            letti += n;
        }
        if (letti == lunghezza) co_return boost::system::error_code{};
        if (errore) co_return errore;
        stream.expires_at(scadenza_corpo(inizio, letti));
        auto spazio = std::min(buffer.max_size() - buffer.size(), lunghezza - letti);
        std::size_t n;
        std::tie(errore, n) = co_await stream.async_read_some(buffer.prepare(spazio), senza_eccezioni);
        buffer.commit(n);
    }
}

// Whether the unparsed rest of a chunked body is its last chunk with the trailer (else it is a chunk-size line).
bool e_coda(std::string_view resto) {
    if (resto.starts_with("\r\n")) resto.remove_prefix(2);  // the end of the chunk before
    auto fine = resto.find("\r\n");
    if (fine == std::string_view::npos) return false;
    auto riga = resto.substr(0, fine);
    auto dopo_zeri = riga.find_first_not_of('0');
    return dopo_zeri != 0 && (dopo_zeri == std::string_view::npos || riga.find_first_of(";\t ") == dopo_zeri);
}

}  // namespace

asio::awaitable<Permesso> attendi_posto(Impegno& impegno, Risorsa r, std::size_t byte) {
    if (auto posto = impegno.prendi(r, byte)) co_return posto;
    auto risveglio = std::make_shared<Risveglio>(co_await asio::this_coro::executor);
    auto attesa = impegno.accoda(r, byte, risveglio->sveglia());
    auto fine = std::chrono::steady_clock::now() + attesa_memoria;
    while (!attesa->finita && std::chrono::steady_clock::now() < fine) co_await risveglio->dormi(fine);
    co_return impegno.lascia(r, attesa);
}

asio::awaitable<bool> Ricezione::fai_posto(std::size_t n) {
    // Ended for others: the read its end cancels may have completed just before, so every piece asks, not only
    // those that need more room; else the body would go on to its next read and hold its room until its deadline.
    if (impegno_.revocato()) co_return false;
    while (!corpo_.fai_posto(n)) {
        if (corpo_.guasto() || impegno_.revocato()) co_return false;
        auto passo = co_await attendi_posto(impegno_, Risorsa::memoria, passo_corpo);
        if (!passo) co_return false;
        corpo_.dai_passo(std::move(passo));
    }
    co_return true;
}

asio::awaitable<boost::system::error_code> leggi(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                 bool solo_testa, Ricezione* grande) {
    bool avviata = !solo_testa;
    std::size_t testa = 0;     // bytes of the head the parser has taken
    std::size_t ricevuti = 0;  // bytes of the body read from the socket
    auto inizio = std::chrono::steady_clock::now();
    for (;;) {
        if (!avviata && buffer.size() > 0) {
            stream.expires_after(attesa_testa);
            avviata = true;
        }
        if (buffer.size() > 0) {
            // Room for whatever of the body the buffer may hold, before the parser hands it over.
            if (grande && parser.is_header_done()) {
                bool posto = co_await grande->fai_posto(buffer.size());
                if (!posto) co_return senza_posto;
            }
            boost::system::error_code errore;
            auto usati = parser.put(buffer.data(), errore);
            buffer.consume(usati);
            if (errore && errore != http::error::need_more) co_return errore;
            testa += usati;
            if (solo_testa && testa + (parser.is_header_done() ? 0 : buffer.size()) > intestazioni_massime) {
                co_return http::error::header_limit;
            }
            if (solo_testa ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
            if (!errore && usati > 0) continue;
            // What stays unparsed in a body is a chunk-size line or the last chunk with its trailer, never data.
            if (parser.is_header_done() && buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
        }
        auto spazio = buffer.max_size() - buffer.size();
        if (spazio == 0) co_return http::error::buffer_overflow;
        // A body is read in large pieces; a head in small ones, so that idle connections hold little.
        spazio = std::min(spazio, solo_testa ? std::max<std::size_t>(4096, buffer.capacity() - buffer.size())
                                             : std::size_t{64 * 1024});
        if (!solo_testa) stream.expires_at(scadenza_corpo(inizio, ricevuti));
        auto [errore, n] = co_await stream.async_read_some(buffer.prepare(spazio), senza_eccezioni);
        buffer.commit(n);
        ricevuti += n;
        if (errore == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(errore);
            co_return errore ? errore : boost::system::error_code(http::error::partial_message);
        }
        if (errore) co_return errore;
    }
}

asio::awaitable<boost::system::error_code> corpo_ammesso(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        Parser& parser, std::size_t corpo_massimo, Blocco& corpo,
                                                        Ricezione* grande) {
    auto lunghezza = parser.content_length();
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // libcurl asks before sending a body over 1 KiB and would otherwise wait a second for this.
        http::response<http::empty_body> avanti{http::status::continue_, parser.get().version()};
        auto [errore, _] = co_await http::async_write(stream, avanti, senza_eccezioni);
        if (errore) co_return errore;
    }
    if (lunghezza && grande) co_return co_await leggi_grande(stream, buffer, static_cast<std::size_t>(*lunghezza), *grande);
    if (lunghezza) co_return co_await leggi_corpo(stream, buffer, static_cast<std::size_t>(*lunghezza), corpo);
    parser.body_limit(corpo_massimo);  // chunked
    parser.eager(true);
    if (!grande) {
        auto errore = co_await leggi(stream, buffer, parser, false);
        if (!errore) corpo = Blocco(std::string_view(parser.get().body()));
        co_return errore;
    }
    bool guasto = false;
    auto accogli = [grande, &guasto](std::uint64_t, std::string_view pezzo, boost::system::error_code& errore) {
        if (!grande->aggiungi(pezzo)) {
            guasto = true;
            errore = disco_guasto;
        }
        return pezzo.size();
    };
    parser.on_chunk_body(accogli);  // the parser keeps no byte of the body then
    auto errore = co_await leggi(stream, buffer, parser, false, grande);
    co_return guasto ? disco_guasto : errore;
}

std::optional<Risposta> rifiuto_di_codifica(const Parser& parser) {
    auto codifica = parser.get().find(http::field::transfer_encoding);
    if (codifica == parser.get().end() || beast::iequals(codifica->value(), "chunked")) return std::nullopt;
    return Risposta{501, "{\"errore\":\"richiesta\"}", {}};
}

std::optional<Risposta> rifiuto_di_cornice(boost::system::error_code errore, const beast::flat_buffer& buffer,
                                           const Parser& parser) {
    std::string_view resto(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (errore == http::error::header_limit) {
        // A request line that alone fills the bound (the parser has no target yet) has a target too long to take
        // (RFC 9112, 3); else the header fields are too large.
        bool riga_lunga = parser.get().target().empty();
        return Risposta{riga_lunga ? 414u : 431u, "{\"errore\":\"richiesta\"}", {}};
    }
    if (errore == http::error::buffer_overflow) {
        return Risposta{e_coda(resto) ? 431u : 400u, "{\"errore\":\"richiesta\"}", {}};
    }
    return std::nullopt;
}

}  // namespace tessivar::servizio
