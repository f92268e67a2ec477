/*
 * Pins the canonical JSON text byte for byte, along with the fingerprint computed from it. Equal
 * values must give equal text whatever order their keys were inserted in, and a change in number
 * format, escaping or key order would change the fingerprints too. The tests go through a small
 * helper that returns the text as a string, and the last ones hash values directly.
 */
#include "motori/cassaforte/canonico.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessivar::cassaforte {
namespace {

std::string canonico(const nlohmann::json& valore) {
    std::string testo;
    scrivi_json_canonico(valore, testo);
    return testo;
}

TEST(Canonico, NumeriComeDallaTabella) {
    struct Caso {
        nlohmann::json valore;
        const char* atteso;
    };
    // Integers print as they are, doubles keep a ".0" or an exponent. Plain notation runs from
    // 0.00001 up to below 1e16; outside it the exponent carries an explicit sign. Digits are the
    // fewest that read back to the same double: 1234567890123456.7 is stored as
    // 1234567890123456.75 and prints ending in .8.
    const Caso casi[] = {
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00000015, "1.5e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {1.2345e20, "1.2345e+20"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.00012, "0.00012"},
    };
    for (const auto& caso : casi) EXPECT_EQ(canonico(caso.valore), caso.atteso) << caso.valore.dump();
}

TEST(Canonico, NumeriLettiDalTesto) {
    // The reader decides integer or double; the writer keeps that nature.
    EXPECT_EQ(canonico(nlohmann::json::parse("[1,1.0,-0,-0.0,1e2,18446744073709551616]")),
              "[1,1.0,0,-0.0,100.0,1.8446744073709552e+19]");
}

TEST(Canonico, EsempioSvolto) {
    nlohmann::json oggetto = nlohmann::json::object();
    oggetto["b"] = nlohmann::json::array({2, "x/y"});
    oggetto["a"] = nullptr;
    oggetto["A"] = 1.5;
    // Upper case sorts before lower case because 'A' is 0x41 and 'a' is 0x61. A null member is
    // written out, not dropped, and the slash is not escaped.
    EXPECT_EQ(canonico(oggetto), R"({"A":1.5,"a":null,"b":[2,"x/y"]})");
}

TEST(Canonico, StringheEscape) {
    struct Caso {
        std::string testo;
        const char* atteso;
    };
    const Caso casi[] = {
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"è/€", "\"è/€\""},
        {"", R"("")"},
    };
    for (const auto& caso : casi) EXPECT_EQ(canonico(caso.testo), caso.atteso);
}

TEST(Canonico, OrdineDelleChiavi) {
    nlohmann::json primo = nlohmann::json::object();
    primo["zeta"] = 1;
    // A braced list whose elements are pairs starting with a string becomes an object, so this
    // also covers key order in a nested object.
    primo["ab"] = {{"y", true}, {"x", false}};
    primo["a"] = nlohmann::json::array();
    primo["B"] = nlohmann::json::object();
    primo["é"] = 0;
    nlohmann::json secondo = nlohmann::json::object();
    secondo["é"] = 0;
    secondo["B"] = nlohmann::json::object();
    secondo["a"] = nlohmann::json::array();
    secondo["ab"] = {{"x", false}, {"y", true}};
    secondo["zeta"] = 1;
    // Keys follow the order of their UTF-8 bytes: "a" comes before the longer "ab", and "é" comes
    // last since its first byte is 0xc3.
    const char* atteso = R"({"B":{},"a":[],"ab":{"x":false,"y":true},"zeta":1,"é":0})";
    EXPECT_EQ(canonico(primo), atteso);
    EXPECT_EQ(canonico(secondo), atteso);
    EXPECT_EQ(impronta_dati(primo), impronta_dati(secondo));
}

TEST(Canonico, Impronte) {
    // The hash covers the canonical text, quotes included, so this is not the familiar SHA-256 of
    // the bare letters abc.
    EXPECT_EQ(impronta_dati("abc"), "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25");
    // SHA-256 of the four bytes "null": a deleted record still has a fingerprint.
    EXPECT_EQ(impronta_dati(nullptr), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    // The texts are "1" and "1.0", so numerically equal values of different nature have different
    // fingerprints.
    EXPECT_NE(impronta_dati(1), impronta_dati(1.0));
    for (const auto& valore : {nlohmann::json(""), nlohmann::json::array(), nlohmann::json::object()}) {
        auto impronta = impronta_dati(valore);
        EXPECT_EQ(impronta.size(), 64u);
        EXPECT_EQ(impronta.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessivar::cassaforte
