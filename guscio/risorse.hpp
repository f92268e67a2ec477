#pragma once
// The embedded page: the asset table made from ui/ when the program is built, the content security policy, and
// the serving of one asset request (fallbacks, decompression, policy header, content type).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::guscio {

// One file of ui/, compressed as one brotli stream.
struct Risorsa {
    std::string_view nome;  // its path in ui/ with a leading "/"
    const std::uint8_t* dati;
    std::size_t lunghezza;
};

// The hash sources of the inline scripts of one HTML page.
struct HashPagina {
    std::string_view nome;
    std::span<const std::string_view> hash;
};

// Generated at build time.
std::span<const Risorsa> tabella_risorse();
// "'sha256-<base64>'" of every script of ui/, in name order.
std::span<const std::string_view> hash_script();
std::span<const HashPagina> hash_pagine();
// The bridge script the shell puts into every page before the page's own scripts run.
std::string_view script_ponte();

// The origin the page is served from inside the window, and the one its bridge answers to.
inline constexpr std::string_view schema_risorse = "tessivar";
inline constexpr std::string_view origine_pagina = "tessivar://localhost";

// The policy's six directives with the bridge's origin in connect-src.
std::string politica_base(std::string_view origine_ponte);
// The policy sent with an HTML page: script-src gains every script hash source and the page's inline hashes.
std::string politica_pagina(std::string_view nome, std::string_view origine_ponte);

struct Risposta {
    std::string nome;  // the asset that answered, after the fallbacks
    std::vector<std::uint8_t> corpo;
    std::string tipo;                     // content type
    std::optional<std::string> politica;  // content-security-policy header, HTML only
};

// Serves one request path ("/", "/app.js", "/fonts/", "/x%20y"). Nothing when not even "/index.html" exists or a
// stream cannot be decompressed.
std::optional<Risposta> servi(std::string_view percorso, std::string_view origine_ponte);

// The lookup steps alone: the name of the asset that answers the path.
std::optional<std::string> risolvi_percorso(std::string_view percorso);
std::string tipo_contenuto(std::string_view nome);

}  // namespace tessivar::guscio
