/*
 * Pins the text form of plaintext records and the strictness of the JSON reader beneath it. A list
 * is written to text and read back, and tables of single inputs then run through leggi_con, which
 * hands a reader over the text to a small step and returns either its value or an error with
 * message, line and column. The later tests call that reader directly, or through a record, for
 * nesting depth, number ranges and base64.
 */
#include "motori/cassaforte/record_chiaro.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tessivar::cassaforte {
namespace {

using ::testing::HasSubstr;

// The four outer keys come in a fixed order, while keys inside `dati` are sorted: "z" is inserted
// first but written after "a". The small number must appear as 0.00001, without an exponent, and
// the slash unescaped.
TEST(RecordChiaro, ScritturaConChiaviDichiarateEDatiOrdinati) {
    nlohmann::json dati = nlohmann::json::object();
    dati["z"] = 1;
    dati["a"] = {{"y", 0.00001}, {"b", "x/\"y\""}};
    std::vector<RecordChiaro> lista = {{"profile", "p1", -5, dati}, {"key", "k", 7, nullptr}};
    std::string testo;
    scrivi_record_chiari(lista, testo);
    EXPECT_EQ(testo,
              R"([{"tipo":"profile","id":"p1","aggiornato_ms":-5,"dati":{"a":{"b":"x/\"y\"","y":0.00001},"z":1}},)"
              R"({"tipo":"key","id":"k","aggiornato_ms":7,"dati":null}])");
    auto letti = leggi_record_chiari(testo);
    ASSERT_TRUE(letti.ha_valore()) << letti.errore().what();
    EXPECT_EQ(*letti, lista);
}

// Keys may come in any order, unknown ones are skipped with their whole value, and an array of
// four works by position. Both ends of the signed 64-bit range must survive exactly.
TEST(RecordChiaro, LettureAccettate) {
    struct Caso {
        const char* testo;
        RecordChiaro atteso;
    };
    const Caso casi[] = {
        {R"({"tipo":"a","id":"b","aggiornato_ms":-1,"dati":null})", {"a", "b", -1, nullptr}},
        {R"({"dati":[1,"x"],"aggiornato_ms":9223372036854775807,"id":"b","tipo":"a"})",
         {"a", "b", INT64_MAX, nlohmann::json::array({1, "x"})}},
        {R"({"tipo":"a","extra":{"q":[1,2,{}]},"id":"b","aggiornato_ms":-9223372036854775808,"dati":"s"})",
         {"a", "b", INT64_MIN, "s"}},
        {R"( ["a","b",3,{"k":true}] )", {"a", "b", 3, {{"k", true}}}},
        {R"({"tipo":"\u00e8\ud83d\ude00","id":"\n","aggiornato_ms":0,"dati":1.0})", {"è😀", "\n", 0, 1.0}},
    };
    for (const auto& caso : casi) {
        auto letto = leggi_con<RecordChiaro>(caso.testo, [](LettoreJson& l) { return leggi_record_chiaro(l); });
        ASSERT_TRUE(letto.ha_valore()) << caso.testo << ": " << letto.errore().what();
        EXPECT_EQ(*letto, caso.atteso) << caso.testo;
        // nlohmann's comparison treats 1 and 1.0 as equal, so the type is compared too, to catch a
        // float that was read as an integer.
        EXPECT_EQ(letto->dati.type(), caso.atteso.dati.type()) << caso.testo;
    }
}

TEST(RecordChiaro, LettureRifiutate) {
    struct Caso {
        const char* testo;
        const char* messaggio;
    };
    // Integers must be written as integers, so 1.0 and 1e3 are refused although their values are
    // whole. Key names are case-sensitive: "Tipo" is skipped as unknown, and the error then names
    // the missing `tipo`.
    const Caso casi[] = {
        {R"({"tipo":"a","id":"b","aggiornato_ms":1})", "missing field `dati`"},
        {R"({"tipo":"a","id":"b","dati":1})", "missing field `aggiornato_ms`"},
        {R"({"tipo":"a","tipo":"a","id":"b","aggiornato_ms":1,"dati":1})", "duplicate field `tipo`"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":9223372036854775808,"dati":1})", "expected i64"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":1.0,"dati":1})", "expected i64"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":1e3,"dati":1})", "expected i64"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":"1","dati":1})", "expected i64"},
        {R"({"tipo":1,"id":"b","aggiornato_ms":1,"dati":1})", "expected a string"},
        {R"({"Tipo":"a","id":"b","aggiornato_ms":1,"dati":1})", "missing field `tipo`"},
        {R"(["a","b",1])", "invalid length 3, expected struct RecordChiaro with 4 elements"},
        {R"(["a","b",1,null,2])", "trailing characters"},
        {R"("record")", "expected struct RecordChiaro"},
        {R"(null)", "expected struct RecordChiaro"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":1,"dati":nul})", "expected value"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":1,"dati":1} x)", "trailing characters"},
        {R"({"tipo":"a","id":"b","aggiornato_ms":1,"dati":01})", ""},
        {"{\"tipo\":\"a\x01\",\"id\":\"b\",\"aggiornato_ms\":1,\"dati\":1}", "control character"},
        {"{\"tipo\":\"\xff\",\"id\":\"b\",\"aggiornato_ms\":1,\"dati\":1}", "unicode"},
        {R"({"tipo":"\ud800","id":"b","aggiornato_ms":1,"dati":1})", "hex escape"},
        {"", "EOF"},
    };
    for (const auto& caso : casi) {
        auto letto = leggi_con<RecordChiaro>(caso.testo, [](LettoreJson& l) { return leggi_record_chiaro(l); });
        ASSERT_FALSE(letto.ha_valore()) << caso.testo;
        // Only a part of the message is compared, so position details around it may change freely.
        EXPECT_THAT(letto.errore().messaggio, HasSubstr(caso.messaggio)) << caso.testo;
    }
}

TEST(RecordChiaro, ErroreConRigaEColonna) {
    auto letto = leggi_record_chiari("[\n  {\"tipo\":\"a\",\"tipo\":\"b\"}]");
    ASSERT_FALSE(letto.ha_valore());
    EXPECT_EQ(letto.errore().riga, 2u);
    EXPECT_GT(letto.errore().colonna, 10u);
    // A null is not an empty list, whereas brackets with only spaces in and around them are.
    EXPECT_FALSE(leggi_record_chiari("null").ha_valore());
    EXPECT_TRUE(leggi_record_chiari(" [ ] ").ha_valore());
}

TEST(LettoreJson, ProfonditaMassima) {
    auto annidato = [](std::size_t livelli) {
        // The record's own object counts as the first level, so `livelli` levels need one array
        // fewer: for 3, `dati` is [[]].
        return R"({"tipo":"a","id":"b","aggiornato_ms":1,"dati":)" + std::string(livelli - 1, '[') +
               std::string(livelli - 1, ']') + "}";
    };
    auto leggi = [](const std::string& testo) {
        return leggi_con<RecordChiaro>(testo, [](LettoreJson& l) { return leggi_record_chiaro(l); });
    };
    // The limit itself is still allowed; one level more is the first to fail.
    EXPECT_TRUE(leggi(annidato(profondita_massima)).ha_valore());
    auto troppo = leggi(annidato(profondita_massima + 1));
    ASSERT_FALSE(troppo.ha_valore());
    EXPECT_THAT(troppo.errore().messaggio, HasSubstr("recursion limit"));
    EXPECT_FALSE(leggi(std::string(100000, '[')).ha_valore());
}

TEST(LettoreJson, NumeriFuoriScala) {
    auto leggi = [](std::string_view t) {
        return leggi_con<nlohmann::json>(t, [](LettoreJson& l) { return l.leggi_valore(); });
    };
    // The value counts, not the exponent alone: 1000e306 and 0.0001e313 both come to 1e309, above
    // the largest double.
    for (const char* troppo : {"1e400", "-1e400", "1000e306", "0.0001e313"}) {
        auto letto = leggi(troppo);
        ASSERT_FALSE(letto.ha_valore()) << troppo;
        EXPECT_THAT(letto.errore().messaggio, HasSubstr("out of range"));
    }
    struct Caso {
        const char* testo;
        double valore;
    };
    // Too small a number becomes zero where too large a one is an error, and a zero mantissa stays
    // zero even with exponent 400.
    const Caso piccoli[] = {{"1e-400", 0.0}, {"-1e-400", -0.0}, {"0.00000e400", 0.0}, {"1e308", 1e308}};
    for (const auto& caso : piccoli) {
        auto letto = leggi(caso.testo);
        ASSERT_TRUE(letto.ha_valore()) << caso.testo;
        ASSERT_TRUE(letto->is_number_float()) << caso.testo;
        EXPECT_EQ(letto->get<double>(), caso.valore) << caso.testo;
        // -0.0 equals 0.0, so only the sign bit shows that "-1e-400" kept its sign.
        EXPECT_EQ(std::signbit(letto->get<double>()), std::signbit(caso.valore)) << caso.testo;
    }
}

TEST(LettoreJson, InteriSenzaSegnoEsatti) {
    struct Caso {
        const char* testo;
        bool accettato;
        std::uint64_t valore;
    };
    // The largest value must be read exactly; a detour through double would round it up to 2^64.
    // One more is refused, as are signs (even on zero), fractions, exponents and leading zeros.
    const Caso casi[] = {
        {"0", true, 0},           {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0}, {"-1", false, 0}, {"-0", false, 0}, {"1.0", false, 0},
        {"3e0", false, 0},        {"\"3\"", false, 0}, {"true", false, 0}, {"null", false, 0}, {"00", false, 0},
    };
    for (const auto& caso : casi) {
        auto letto = leggi_con<std::uint64_t>(caso.testo, [](LettoreJson& l) { return l.leggi_u64(); });
        EXPECT_EQ(letto.ha_valore(), caso.accettato) << caso.testo;
        if (letto.ha_valore()) {
            EXPECT_EQ(*letto, caso.valore);
        }
    }
    // The 32-bit reader must refuse 2^32, not wrap it around to 0.
    EXPECT_FALSE((leggi_con<std::uint32_t>("4294967296", [](LettoreJson& l) { return l.leggi_u32(); }).ha_valore()));
    EXPECT_TRUE((leggi_con<std::uint32_t>("4294967295", [](LettoreJson& l) { return l.leggi_u32(); }).ha_valore()));
}

TEST(LettoreJson, Base64Rigoroso) {
    struct Caso {
        const char* testo;
        bool accettato;
        std::vector<std::uint8_t> byte;
    };
    // In "QQ==" two symbols carry 12 bits, 8 for the byte and 4 spare ones that must be zero; R
    // ends in 0001, so "QR==" is refused. With one fill sign 2 bits are spare, which is why "QUI="
    // passes and "QUJ=" doesn't.
    const Caso casi[] = {
        {"", true, {}},
        {"QQ==", true, {0x41}},
        {"QR==", false, {}},   // low bits of the last symbol not zero
        {"QQ", false, {}},     // fill missing
        {"QUI=", true, {0x41, 0x42}},
        {"QUJ=", false, {}},
        {"QUJD", true, {0x41, 0x42, 0x43}},
        {"QU JD", false, {}},
        {"QUJD\n", false, {}},
        {"-_-_", false, {}},
        {"+/+/", true, {0xfb, 0xff, 0xbf}},
        {"Q===", false, {}},
        {"====", false, {}},
        {"QQ==QQ==", false, {}},
    };
    for (const auto& caso : casi) {
        std::vector<std::uint8_t> byte;
        std::string errore;
        EXPECT_EQ(da_base64(caso.testo, byte, errore), caso.accettato) << caso.testo;
        if (caso.accettato) {
            EXPECT_EQ(byte, caso.byte) << caso.testo;
            // Encoding gives back the very same text, so each byte string has just one accepted
            // form.
            EXPECT_EQ(base64(byte), caso.testo);
        }
    }
    std::vector<std::uint8_t> nonce(24, 0xff), sale(16, 0);
    // 24 bytes are 8 full groups of three, giving 8 * 4 = 32 symbols without fill. 16 bytes are 5
    // groups and one byte over, so 6 * 4 = 24 symbols that end in two fill signs.
    EXPECT_EQ(base64(nonce).size(), 32u);
    EXPECT_EQ(base64(sale).size(), 24u);
    EXPECT_EQ(base64(sale).substr(22), "==");
}

}  // namespace
}  // namespace tessivar::cassaforte
