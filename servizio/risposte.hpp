#pragma once
// Writing answers on a connection: from memory, or a large one from its file by the kernel.
#include "servizio/fotografie.hpp"
#include "servizio/servizio.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace tessivar::servizio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds attesa_scrittura{30};  // without a byte taken by the reader, the connection closes

// The answer, with `corpo` as its body (written from there, no copy made), as the reader takes it: the deadline is
// for each piece the socket accepts, so a slow reader is served and one that stops reading is closed. False when
// the answer could not be written whole.
asio::awaitable<bool> scrivi(beast::tcp_stream& stream, const Risposta& risposta, std::string_view corpo,
                             unsigned versione, bool resta);
asio::awaitable<bool> scrivi(beast::tcp_stream& stream, const Risposta& risposta, unsigned versione, bool resta);
// The same with the body in `file`, sent by the kernel.
asio::awaitable<bool> scrivi_file(beast::tcp_stream& stream, const Risposta& risposta, const FileTemporaneo& file,
                                  unsigned versione, bool resta);

}  // namespace tessivar::servizio
