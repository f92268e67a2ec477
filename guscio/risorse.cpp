/*
 * Turns a request path into the bytes, content type and policy of an embedded asset. `servi` leads
 * the way: `risolvi_percorso` picks a name that exists in the table, `decomprimi` unpacks its
 * brotli stream, and HTML names also get a policy built from the base text and the script hashes.
 * Nothing is cached, so each request decompresses its asset again. There is no mutable shared
 * state here.
 */
#include "guscio/risorse.hpp"

#include <brotli/decode.h>

namespace tessivar::guscio {

namespace {

const Risorsa* trova(std::string_view nome) {
    for (const auto& r : tabella_risorse())
        if (r.nome == nome) return &r;
    return nullptr;
}

int cifra_esadecimale(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed escape stays as it was written.
std::string decodifica_percento(std::string_view testo) {
    std::string uscita;
    uscita.reserve(testo.size());
    for (std::size_t i = 0; i < testo.size(); ++i) {
        // Both digits must be present, so "%4" at the end is copied as it is. "%41" gives 4 * 16 +
        // 1 = 65, the letter A. Decoded text is not scanned again: "%2541" becomes "%41".
        if (testo[i] == '%' && i + 2 < testo.size()) {
            const int alta = cifra_esadecimale(testo[i + 1]);
            const int bassa = cifra_esadecimale(testo[i + 2]);
            if (alta >= 0 && bassa >= 0) {
                uscita.push_back(static_cast<char>(alta * 16 + bassa));
                i += 2;
                continue;
            }
        }
        uscita.push_back(testo[i]);
    }
    return uscita;
}

bool finisce_con(std::string_view testo, std::string_view coda) {
    return testo.size() >= coda.size() && testo.substr(testo.size() - coda.size()) == coda;
}

std::optional<std::vector<std::uint8_t>> decomprimi(const Risorsa& r) {
    BrotliDecoderState* stato = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!stato) return std::nullopt;
    std::vector<std::uint8_t> uscita;
    std::size_t disponibili = r.lunghezza;
    const std::uint8_t* prossimo = r.dati;
    BrotliDecoderResult esito = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (esito == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t blocco[64 * 1024];
        std::size_t libero = sizeof blocco;
        std::uint8_t* scrittura = blocco;
        esito = BrotliDecoderDecompressStream(stato, &disponibili, &prossimo, &libero, &scrittura, nullptr);
        // The decoder has moved `scrittura` past the last byte it wrote, so only the filled part
        // of the block is appended.
        uscita.insert(uscita.end(), blocco, scrittura);
    }
    BrotliDecoderDestroyInstance(stato);
    // A truncated stream leaves the loop asking for more input, and bytes left after the end of
    // the stream show a wrong length; both count as failure.
    if (esito != BROTLI_DECODER_RESULT_SUCCESS || disponibili != 0) return std::nullopt;
    return uscita;
}

}  // namespace

std::string politica_base(std::string_view origine_ponte) {
    return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
           "script-src 'self'; connect-src ipc: " +
           std::string(origine_ponte);
}

std::string politica_pagina(std::string_view nome, std::string_view origine_ponte) {
    std::string sorgenti = "'self'";
    for (auto h : hash_script()) sorgenti += " " + std::string(h);
    for (const auto& p : hash_pagine())
        if (p.nome == nome)
            for (auto h : p.hash) sorgenti += " " + std::string(h);
    std::string politica = politica_base(origine_ponte);
    // Must match the text in `politica_base` exactly: if it were not found, `replace` would throw.
    const std::string_view segnaposto = "script-src 'self'";
    politica.replace(politica.find(segnaposto), segnaposto.size(), "script-src " + sorgenti);
    return politica;
}

std::optional<std::string> risolvi_percorso(std::string_view percorso) {
    // The query is cut before decoding, so an encoded "%3F" remains part of the name.
    if (const auto q = percorso.find_first_of("?#"); q != std::string_view::npos) percorso = percorso.substr(0, q);
    if (!percorso.empty() && percorso.back() == '/') percorso.remove_suffix(1);
    std::string nome = decodifica_percento(percorso);
    if (nome.empty())
        nome = "index.html";
    else if (nome.front() == '/')
        nome.erase(0, 1);
    // The first existing name wins. "/fonts/" tries "/fonts", "/fonts.html", "/fonts/index.html"
    // and finally "/index.html", so an unknown path gets the main page.
    for (const std::string& candidato :
         {"/" + nome, "/" + nome + ".html", "/" + nome + "/index.html", std::string("/index.html")})
        if (trova(candidato)) return candidato;
    return std::nullopt;
}

std::string tipo_contenuto(std::string_view nome) {
    struct Tipo {
        std::string_view estensione, tipo;
    };
    static constexpr Tipo tipi[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".ttf", "font/ttf"},       {".txt", "text/plain"},
    };
    for (const auto& t : tipi)
        if (finisce_con(nome, t.estensione)) return std::string(t.tipo);
    return "application/octet-stream";
}

std::optional<Risposta> servi(std::string_view percorso, std::string_view origine_ponte) {
    const auto nome = risolvi_percorso(percorso);
    if (!nome) return std::nullopt;
    // The lookup cannot return null here, because `risolvi_percorso` returns only names it has
    // found in the table.
    auto corpo = decomprimi(*trova(*nome));
    if (!corpo) return std::nullopt;
    Risposta r{*nome, std::move(*corpo), tipo_contenuto(*nome), std::nullopt};
    if (finisce_con(*nome, ".html")) r.politica = politica_pagina(*nome, origine_ponte);
    return r;
}

}  // namespace tessivar::guscio
