/*
 * Judges the bytes of one HTTP request on the loopback listener and holds the fixed answers to it.
 * esamina_richiesta repairs the bytes to UTF-8, cuts out the request line, has libcurl split its
 * target into path and query, and reads the parameters through parametro_query. The path and then
 * the state are compared before error or code is looked at, so a request without the expected
 * state cannot end the sign-in. EsameRichiesta::risposta turns the verdict into one of three
 * constants. Nothing here does I/O or keeps state between calls.
 */
#include "nucleo/account/ritorno.hpp"

#include <curl/curl.h>
#include <unicode/utf8.h>

#include <memory>

namespace tessivar::nucleo {

namespace {

constexpr std::string_view corpo_successo =
    "<!doctype html><meta charset=utf-8><title>Tessivar</title>"
    "<body style=\"font:16px system-ui;background:#0A0F10;color:#E4EDEC;display:grid;place-items:center;height:90vh\">"
    "<p>Puoi tornare a Tessivar. &middot; You can go back to Tessivar.</p>";
// testo_successo repeats this page literally and gives 238 as its Content-Length, so an edit has
// to change both literals and both numbers.
static_assert(corpo_successo.size() == 238);

constexpr std::string_view testo_successo =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 238\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>Tessivar</title>"
    "<body style=\"font:16px system-ui;background:#0A0F10;color:#E4EDEC;display:grid;place-items:center;height:90vh\">"
    "<p>Puoi tornare a Tessivar. &middot; You can go back to Tessivar.</p>";

int cifra(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' as a space, then percent escapes as bytes (a '%' without two hex digits stays), then UTF-8.
std::string decodifica_modulo(std::string_view testo) {
    std::string byte;
    byte.reserve(testo.size());
    for (std::size_t i = 0; i < testo.size(); ++i) {
        const char c = testo[i];
        if (c == '+') {
            byte.push_back(' ');
        } else if (c == '%' && i + 2 < testo.size() && cifra(testo[i + 1]) >= 0 && cifra(testo[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a '+'. It goes straight into the output, so it is not
            // taken for a space.
            byte.push_back(static_cast<char>(cifra(testo[i + 1]) * 16 + cifra(testo[i + 2])));
            i += 2;
        } else {
            byte.push_back(c);
        }
    }
    // Decoded after the loop, not per escape: "%C3%A9" is two bytes that make a character only
    // together.
    return decodifica_utf8(byte);
}

struct ParteUrl {
    std::string percorso;
    std::string query;
};

// The path and the raw query of "http://127.0.0.1" + target, or nothing when that is no URL.
std::optional<ParteUrl> analizza_bersaglio(std::string_view bersaglio) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return std::nullopt;
    const std::string url = "http://127.0.0.1" + std::string(bersaglio);
    if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
    ParteUrl parti;
    char* p = nullptr;
    if (curl_url_get(h.get(), CURLUPART_PATH, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    parti.percorso = p;
    curl_free(p);
    char* q = nullptr;
    // Flags 0 leave the escapes in place, since parametro_query must split at '&' and '=' before
    // decoding; a decoded %26 would cut a value short. A target without a query is no failure: the
    // query stays empty.
    const auto rc = curl_url_get(h.get(), CURLUPART_QUERY, &q, 0);
    if (rc == CURLUE_OK && q) parti.query = q;
    curl_free(q);
    return parti;
}

}  // namespace

const std::string_view risposta_successo = testo_successo;
const std::string_view risposta_rifiuto = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string_view risposta_non_trovato = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string decodifica_utf8(std::string_view byte) {
    std::string testo;
    testo.reserve(byte.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(byte.data());
    const auto n = static_cast<std::int32_t>(byte.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t inizio = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // A negative c marks an ill-formed sequence, which i has already passed.
        if (c < 0)
            testo += "\xEF\xBF\xBD";
        else
            testo.append(byte.substr(static_cast<std::size_t>(inizio), static_cast<std::size_t>(i - inizio)));
    }
    return testo;
}

std::optional<std::string> parametro_query(std::string_view query, std::string_view nome) {
    while (!query.empty()) {
        const auto e = query.find('&');
        const auto coppia = query.substr(0, e);
        // The last pair needs the npos case: npos + 1 wraps to 0, and the loop would read the same
        // pair for ever.
        query = e == std::string_view::npos ? std::string_view() : query.substr(e + 1);
        if (coppia.empty()) continue;
        const auto uguale = coppia.find('=');
        if (decodifica_modulo(coppia.substr(0, uguale)) != nome) continue;
        // A name without '=' is present with an empty value, which callers can tell from an absent
        // one.
        return uguale == std::string_view::npos ? std::string() : decodifica_modulo(coppia.substr(uguale + 1));
    }
    return std::nullopt;
}

// A terminator split over two reads is found only when the bytes gathered so far are passed
// together.
bool testa_completa(std::string_view byte) { return byte.find("\r\n\r\n") != std::string_view::npos; }

std::string_view EsameRichiesta::risposta() const {
    switch (tipo) {
        // Concluso covers errors too, so a sign-in declined in the browser also gets this page.
        case Tipo::Concluso: return risposta_successo;
        case Tipo::Rifiutato: return risposta_rifiuto;
        case Tipo::NonTrovato: break;
    }
    return risposta_non_trovato;
}

EsameRichiesta esamina_richiesta(std::string_view byte, std::string_view stato, std::string_view emittente) {
    using T = EsameRichiesta::Tipo;
    const std::string testo = decodifica_utf8(byte);
    std::string_view riga = testo;
    if (const auto lf = riga.find('\n'); lf != std::string_view::npos) {
        riga = riga.substr(0, lf);
        if (riga.ends_with('\r')) riga.remove_suffix(1);
    }
    std::string_view bersaglio;
    // Without a second space the target runs to the end of the line, so a request cut at the
    // buffer is still read.
    if (riga.starts_with("GET ")) bersaglio = riga.substr(4, riga.substr(4).find(' '));
    const auto parti = analizza_bersaglio(bersaglio);
    if (!parti || parti->percorso != "/oauth") return {T::NonTrovato, {}};
    // A missing state compares unequal to any expected text, so it is refused like a wrong one.
    if (parametro_query(parti->query, "state") != stato) return {T::Rifiutato, {}};
    // The issuer parameter is optional: its absence is accepted, a different value is not.
    if (const auto iss = parametro_query(parti->query, "iss"); iss && *iss != emittente) return {T::Rifiutato, {}};
    auto codice = parametro_query(parti->query, "code");
    const auto errore = parametro_query(parti->query, "error");
    // An error wins over a code sent with it; access_denied is the user's refusal and becomes a
    // cancellation.
    if (errore == "access_denied") return {T::Concluso, ErroreAccount{ErroreAccount::Tipo::Annullato, {}}};
    if (errore) return {T::Concluso, ErroreAccount{ErroreAccount::Tipo::Login, *errore}};
    if (!codice) return {T::Concluso, ErroreAccount{ErroreAccount::Tipo::Login, "risposta senza codice"}};
    return {T::Concluso, std::move(*codice)};
}

}  // namespace tessivar::nucleo
