#pragma once
// Reading requests off a connection: heads and bodies within their bounds and deadlines, a large body's bytes taken
// in only as room is made for them in the server's budgets, and the answers to framing that went past a bound.
#include "servizio/blocco.hpp"
#include "servizio/connessioni.hpp"
#include "servizio/corpo_in_arrivo.hpp"

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::servizio {

inline constexpr std::size_t intestazioni_massime = 16 * 1024;  // the request line and header fields together
// The connection's read buffer, which has to hold a whole chunk-size line with its extensions, or the last chunk with
// the trailer (the parser takes chunk data as it comes, so nothing else stays in it).
inline constexpr std::size_t lettura_massima = 64 * 1024;
inline constexpr std::chrono::seconds attesa_lettura{60};  // a body's bytes, and a request's first byte
inline constexpr std::chrono::seconds attesa_memoria{2};   // room in the memory budget not found by then: 503
inline constexpr std::size_t analisi_per_byte = 5;  // an upload's body and its parse peak at some 4.5 times its size

using Parser = http::request_parser<http::string_body>;

// Room of `r` for `byte` of `impegno`'s request: at once, or once freed for it within `attesa_memoria`, sleeping
// meanwhile in the budget's queue (see bilanci.hpp); none when there was no room by then, or the request was ended
// for others.
asio::awaitable<Permesso> attendi_posto(Impegno& impegno, Risorsa r, std::size_t byte);

// A large body being received (see CorpoInArrivo): room is made for its bytes before they are taken in, waiting a
// little for the memory budget when needed. Its `impegno` may be ended for others until the body is whole: its
// connection's read is then cancelled, and it finds no more room.
class Ricezione {
public:
    Ricezione(Impegno& impegno, std::size_t capienza) : impegno_(impegno), corpo_(impegno, capienza) {}

    // Room for `n` more bytes; false when none was found in time, or it was ended for others.
    asio::awaitable<bool> fai_posto(std::size_t n);
    bool aggiungi(std::string_view pezzo) { return corpo_.aggiungi(pezzo); }
    CorpoInArrivo& corpo() { return corpo_; }

private:
    Impegno& impegno_;
    CorpoInArrivo corpo_;
};

// Feeds the parser from the connection until it has the head (`solo_testa`) or the whole message. Past a bound:
// http::error::header_limit for a head, buffer_overflow for a chunk-size line or a trailer. A head's first byte
// starts its deadline, and its bound counts every byte of it; a body keeps the minimum rate of `scadenza_corpo`.
// A body in chunks with `grande` goes there as it comes (errc::not_enough_memory when no room was found for it).
asio::awaitable<boost::system::error_code> leggi(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                 bool solo_testa, Ricezione* grande = nullptr);

// The body of a request let in on its headers and within its path's cap: into `grande` as it comes when given, else
// into `corpo`. Errors of `grande`: errc::not_enough_memory when no room was found, errc::no_space_on_device when its
// file failed and it could not move to memory.
asio::awaitable<boost::system::error_code> corpo_ammesso(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                        Parser& parser, std::size_t corpo_massimo, Blocco& corpo,
                                                        Ricezione* grande);

// The answer to a request whose body comes in a transfer coding other than plain chunked (RFC 9112, 6.1: 501).
std::optional<Risposta> rifiuto_di_codifica(const Parser& parser);

// The answer to a request whose framing went past a bound or broke; none for other errors (the peer left, a
// deadline passed, a malformed request: the connection just closes).
std::optional<Risposta> rifiuto_di_cornice(boost::system::error_code errore, const beast::flat_buffer& buffer,
                                           const Parser& parser);

}  // namespace tessivar::servizio
