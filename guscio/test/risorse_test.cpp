/*
 * Checks the page's files as the shell serves them: how a path finds its file, that the bytes
 * equal those in the source folder, and which type and content policy go with them. Most tests
 * walk tabella_risorse and fetch each body through servi. The order of that table matters beyond
 * the listing, since hash_script follows the order of the scripts in it and the page's policy
 * repeats those hashes in turn.
 */
#include "guscio/risorse.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tessivar::guscio {
namespace {

// An absent answer and an empty body both come back as an empty string.
std::string contenuto(std::string_view nome) {
    const auto r = servi(nome, origine_pagina);
    return r ? std::string(r->corpo.begin(), r->corpo.end()) : std::string();
}

std::vector<std::string> parole(const std::string& testo) {
    std::istringstream s(testo);
    std::vector<std::string> uscita;
    for (std::string p; s >> p;) uscita.push_back(p);
    return uscita;
}

TEST(Risorse, PercorsiConRicadute) {
    struct Caso {
        std::string_view percorso, atteso;
    };
    // The query and a trailing slash are dropped, %2E is decoded, and "/index" finds its .html.
    // What still matches no file gets the index: a folder, a bad escape, and "/../app.js", which
    // is not folded into "/app.js".
    const Caso casi[] = {
        {"", "/index.html"},           {"/", "/index.html"},       {"/index.html", "/index.html"},
        {"/index", "/index.html"},     {"/app.js", "/app.js"},     {"/app.js/", "/app.js"},
        {"/app%2Ejs", "/app.js"},      {"/app.js?v=1", "/app.js"}, {"/fonts/", "/index.html"},
        {"/manca.png", "/index.html"}, {"/%zz", "/index.html"},    {"/../app.js", "/index.html"},
    };
    for (const auto& c : casi) EXPECT_EQ(risolvi_percorso(c.percorso), std::string(c.atteso)) << c.percorso;
}

TEST(Risorse, LaPaginaEQuattordiciFileConQuattroScript) {
    // The comparison covers order as well as names: byte order puts '-' before 'M', so
    // IBMPlex-OFL.txt precedes the Mono fonts. A new file needs its line at the sorted place, and
    // a new script also changes the count of 4 below.
    const std::vector<std::string_view> attesi = {
        "/accenti.js",
        "/app.js",
        "/fonts/IBMPlex-OFL.txt",
        "/fonts/IBMPlexMono-Medium.ttf",
        "/fonts/IBMPlexMono-Regular.ttf",
        "/fonts/IBMPlexSans-Medium.ttf",
        "/fonts/IBMPlexSans-Regular.ttf",
        "/fonts/IBMPlexSans-SemiBold.ttf",
        "/index.html",
        "/lingue.js",
        "/logo.svg",
        "/stile.css",
        "/terminale.js",
        "/tokens.css",
    };
    std::vector<std::string_view> nomi;
    for (const auto& r : tabella_risorse()) nomi.push_back(r.nome);
    EXPECT_EQ(nomi, attesi);
    EXPECT_EQ(hash_script().size(), 4u);

    // The page loads the one entry script; the other three arrive as its imports, never as the modules they
    // are built from.
    const auto indice = contenuto("/index.html");
    EXPECT_NE(indice.find("<script type=\"module\" src=\"app.js\"></script>"), std::string::npos);
    for (std::string_view nome : {"/app.js", "/terminale.js", "/lingue.js", "/accenti.js"}) {
        const auto testo = contenuto(nome);
        // The searched text is six characters long, so the path starts at p + 6. With a match at
        // 10 and the closing quote at 24, the length is 24 - 10 - 6 = 8, which is "./app.js".
        for (std::size_t p = 0; (p = testo.find("from \"", p)) != std::string::npos; ++p) {
            const auto fine = testo.find('"', p + 6);
            const auto origine = testo.substr(p + 6, fine - p - 6);
            EXPECT_TRUE(origine == "./app.js" || origine == "./terminale.js" || origine == "./lingue.js" ||
                        origine == "./accenti.js")
                << nome << " imports " << origine;
        }
    }
    const auto terminale = contenuto("/terminale.js");
    // Each name must be followed by a comma and a line break, so joining that list onto one line
    // would fail here.
    for (std::string_view nome : {"codificaTasto", "preparaIncolla", "codificaMouse"})
        EXPECT_NE(terminale.find(std::string(nome) + ",\n"), std::string::npos) << nome;
}

TEST(Risorse, OgniFileDellaPaginaTornaIntatto) {
    for (const auto& r : tabella_risorse()) {
        // The names begin with a slash, so the folder is joined to them without a separator.
        std::ifstream f(std::string(TESSIVAR_UI) + std::string(r.nome), std::ios::binary);
        std::ostringstream atteso;
        atteso << f.rdbuf();
        ASSERT_TRUE(f) << r.nome;
        EXPECT_EQ(contenuto(r.nome), atteso.str()) << r.nome;
        // The length in the table may exceed the file's own by 15 bytes at most.
        EXPECT_LT(r.lunghezza, atteso.str().size() + 16) << r.nome;
    }
}

TEST(Risorse, PoliticaDellaPagina) {
    const auto r = servi("/", origine_pagina);
    ASSERT_TRUE(r && r->politica);
    EXPECT_EQ(r->tipo, "text/html");

    std::vector<std::string> direttive;
    std::string resto = *r->politica;
    // Each turn cuts one directive and its two-character separator off the front. The last
    // directive has no separator after it and is added below.
    for (std::size_t p; (p = resto.find("; ")) != std::string::npos; resto.erase(0, p + 2))
        direttive.push_back(resto.substr(0, p));
    direttive.push_back(resto);
    ASSERT_EQ(direttive.size(), 6u);
    EXPECT_EQ(direttive[0], "default-src 'self'");
    EXPECT_EQ(direttive[1], "img-src 'self' data:");
    EXPECT_EQ(direttive[2], "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(direttive[3], "font-src 'self'");
    EXPECT_EQ(direttive[5], "connect-src ipc: tessivar://localhost");

    auto script_src = parole(direttive[4]);
    // The directive's name and 'self' come first, then one hash per script: six words for four
    // scripts.
    ASSERT_EQ(script_src.size(), 2 + hash_script().size());
    EXPECT_EQ(script_src[0], "script-src");
    EXPECT_EQ(script_src[1], "'self'");
    for (std::size_t i = 0; i < hash_script().size(); ++i) EXPECT_EQ(script_src[2 + i], hash_script()[i]);
}

TEST(Risorse, HashDegliScriptNellOrdineDeiNomi) {
    // sodium_init gives 1 when the library was already set up, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    std::vector<std::string_view> script;
    for (const auto& r : tabella_risorse())
        if (r.nome.ends_with(".js")) script.push_back(r.nome);
    ASSERT_GE(script.size(), 3u);
    ASSERT_EQ(hash_script().size(), std::size(script));
    for (std::size_t i = 0; i < std::size(script); ++i) {
        const std::string testo = contenuto(script[i]);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(testo.data()), testo.size());
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        EXPECT_EQ(hash_script()[i], "'sha256-" + std::string(b64) + "'") << script[i];
        // A 32-byte digest makes 44 base64 characters, padding included; with 8 before them and
        // the closing quote that is 53.
        EXPECT_EQ(hash_script()[i].size(), 53u);
    }
}

TEST(Risorse, TipiESoloLHtmlPortaLaPolitica) {
    struct Caso {
        std::string_view nome, tipo;
    };
    // None of these names is in the table: the type comes from the ending alone, with a general
    // one for endings it does not know.
    const Caso casi[] = {{"a.html", "text/html"},
                         {"a.js", "text/javascript"},
                         {"a.css", "text/css"},
                         {"a.svg", "image/svg+xml"},
                         {"a.ttf", "font/ttf"},
                         {"a.txt", "text/plain"},
                         {"a.bin", "application/octet-stream"}};
    for (const auto& c : casi) EXPECT_EQ(tipo_contenuto(c.nome), c.tipo) << c.nome;
    for (const auto& r : tabella_risorse()) {
        const auto risposta = servi(r.nome, origine_pagina);
        ASSERT_TRUE(risposta);
        EXPECT_EQ(risposta->politica.has_value(), r.nome.ends_with(".html")) << r.nome;
    }
}

TEST(Risorse, PoliticaNominaLOrigineDelPonte) {
    // The given origin goes after ipc: in connect-src, and script-src has no hashes at this stage.
    EXPECT_EQ(politica_base("ws://127.0.0.1:4000"),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "script-src 'self'; connect-src ipc: ws://127.0.0.1:4000");
}

}  // namespace
}  // namespace tessivar::guscio

#include "guscio/contesto.hpp"

TEST(ContestoApplicazione, BuiltFromTheEmbeddedIndexWithItsPolicy) {
    std::string errore;
    auto contesto = tessivar::guscio::costruisci_contesto(errore);
    ASSERT_TRUE(contesto) << errore;
    // The search text stops after 'self', so hashes may follow it in the policy.
    EXPECT_NE(contesto->politica_indice.find("script-src 'self'"), std::string::npos);
}
