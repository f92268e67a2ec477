/*
 * Fixes the JSON forms exchanged and stored: which bytes the writers produce, what the strict
 * readers accept and which message a refusal carries. Structures may arrive as objects or as
 * positional arrays, and both shapes go through the same readers. The tests concern shape and type
 * alone; lengths, parameter limits and seals are not judged at this level, which is why empty
 * nonces and texts are accepted here.
 */
#include "motori/cassaforte/formati.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessivar::cassaforte {
namespace {

using ::testing::HasSubstr;

// Fills nonce and text with different values, seme and seme + 1, so a writer or reader that
// swapped the two fields would break the round trip.
Sigillo sigillo_prova(std::uint8_t seme) { return {Byte(24, seme), Byte(17, static_cast<std::uint8_t>(seme + 1))}; }

TEST(Formati, BusteScritteInOrdineDichiaratoERilette) {
    Buste buste{1, {65536, 3, 1}, Byte(16, 0), sigillo_prova(1), sigillo_prova(2)};
    auto testo = scrivi_buste(buste);
    // Sixteen zero bytes encode to 22 letters A and two padding signs. The prefix pins the order
    // of the fields, which follows the declaration and not the alphabet.
    const std::string inizio =
        R"({"formato":1,"kdf":{"m_kib":65536,"t":3,"p":1},"sale":"AAAAAAAAAAAAAAAAAAAAAA==","da_password":{"nonce":)";
    EXPECT_EQ(testo.substr(0, inizio.size()), inizio);
    EXPECT_LT(testo.find("da_password"), testo.find("da_recupero"));
    EXPECT_EQ(testo.find(' '), std::string::npos);
    // White space after the value is allowed, but a second value after it is refused below.
    auto letto = leggi_buste(testo + " \n\t");
    ASSERT_TRUE(letto.ha_valore()) << letto.errore().what();
    EXPECT_EQ(*letto, buste);
    auto seguito = leggi_buste(testo + " {}");
    ASSERT_FALSE(seguito.ha_valore());
    EXPECT_THAT(seguito.errore().messaggio, HasSubstr("trailing"));
}

TEST(Formati, RecordCifratoComeValoreConChiaviOrdinate) {
    // The largest revision must come out exact, without passing through a double. The byte 0xfb
    // encodes to "+w==", which shows the standard base64 alphabet with padding, where the URL-safe
    // one would give a minus sign.
    RecordCifrato record{"ab", UINT64_MAX, true, {Byte{0xfb}, Byte{}}};
    EXPECT_EQ(valore_record_cifrati({record}).dump(),
              R"([{"cancellato":true,"doc_id":"ab","rev":18446744073709551615,"sigillo":{"nonce":"+w==","testo":""}}])");
    EXPECT_EQ(valore_indice_sigillato({7, {Byte{}, Byte{}}}).dump(),
              R"({"contatore":7,"sigillo":{"nonce":"","testo":""}})");
}

TEST(Formati, FotografiaAccettata) {
    struct Caso {
        const char* testo;
        bool con_indice;
        std::size_t quanti;
    };
    // The index may be absent or null in an object, but a positional array needs the null to hold
    // its place. Unknown fields such as ts, creato and z are skipped, even when their value is an
    // array. The last case mixes an object record and an array record in one list.
    const Caso casi[] = {
        {R"({"record":[]})", false, 0},
        {R"({"indice":null,"record":[]})", false, 0},
        {R"([null,[]])", false, 0},
        {R"({"indice":{"contatore":3,"sigillo":["",""],"ts":1},"record":[)"
         R"({"doc_id":"d","rev":18446744073709551615,"cancellato":false,"creato":"x","sigillo":{"nonce":"","testo":"","z":[]}},)"
         R"(["e",1,true,{"nonce":"QQ==","testo":""}]]})",
         true, 2},
    };
    for (const auto& caso : casi) {
        auto letta = leggi_fotografia(caso.testo);
        ASSERT_TRUE(letta.ha_valore()) << caso.testo << ": " << letta.errore().what();
        EXPECT_EQ(letta->indice.has_value(), caso.con_indice) << caso.testo;
        EXPECT_EQ(letta->record.size(), caso.quanti) << caso.testo;
    }
}

TEST(Formati, FotografiaRifiutata) {
    struct Caso {
        const char* testo;
        const char* messaggio;
    };
    // Nothing is converted: 1.0 and "1" are not integers, 0 is not a boolean, and "QQ" lacks the
    // padding that "QQ==" has above. Repeated known fields are refused, not overwritten. An array
    // that is too short names the structure and the number of elements expected, while one that is
    // too long reports trailing characters.
    const Caso casi[] = {
        {R"({})", "missing field `record`"},
        {R"({"indice":null})", "missing field `record`"},
        {R"({"record":null})", "expected a sequence"},
        {R"({"indice":nul,"record":[]})", "expected value"},
        {R"({"indice":"x","record":[]})", "expected struct IndiceSigillato"},
        {R"({"record":[],"record":[]})", "duplicate field `record`"},
        {R"({"record":[{"doc_id":"d","rev":-1,"cancellato":false,"sigillo":["",""]}]})", "expected u64"},
        {R"({"record":[{"doc_id":"d","rev":1.0,"cancellato":false,"sigillo":["",""]}]})", "expected u64"},
        {R"({"record":[{"doc_id":"d","rev":"1","cancellato":false,"sigillo":["",""]}]})", "expected u64"},
        {R"({"record":[{"doc_id":"d","rev":1,"cancellato":0,"sigillo":["",""]}]})", "expected a boolean"},
        {R"({"record":[{"doc_id":"d","rev":1,"cancellato":true,"sigillo":[""]}]})",
         "invalid length 1, expected struct Sigillo with 2 elements"},
        {R"({"record":[{"doc_id":"d","rev":1,"cancellato":true,"sigillo":["","",""]}]})", "trailing characters"},
        {R"({"record":[{"doc_id":"d","rev":1,"cancellato":true,"sigillo":{"nonce":"QQ","testo":""}}]})", "base64"},
        {R"({"record":[{"doc_id":"d","rev":1,"cancellato":true,"sigillo":{"nonce":"","nonce":"","testo":""}}]})",
         "duplicate field `nonce`"},
        {R"({"record":[["d",1,true]]})", "struct RecordCifrato with 4 elements"},
        {R"([null])", "struct Fotografia with 2 elements"},
        {R"(7)", "expected struct Fotografia"},
        {R"({"record":[]} [])", "trailing characters"},
    };
    for (const auto& caso : casi) {
        auto letta = leggi_fotografia(caso.testo);
        ASSERT_FALSE(letta.ha_valore()) << caso.testo;
        EXPECT_THAT(letta.errore().messaggio, HasSubstr(caso.messaggio)) << caso.testo;
    }
}

TEST(Formati, ErroriDiTipoNominanoLaStruttura) {
    struct Caso {
        const char* testo;
        const char* messaggio;
    };
    // The number 4294967296 is 2^32, one above the largest u32, and must be refused, not wrapped
    // round to 0. In the fourth case the inner [1,2,3] is a complete Kdf, so the complaint
    // concerns the outer array, which stops after three of five elements.
    const Caso casi[] = {
        {R"({"formato":1,"kdf":[1,2],"sale":"","da_password":["",""],"da_recupero":["",""]})",
         "struct Kdf with 3 elements"},
        {R"({"formato":1,"kdf":true,"sale":"","da_password":["",""],"da_recupero":["",""]})", "struct Kdf"},
        {R"({"formato":1,"kdf":[1,2,4294967296],"sale":"","da_password":["",""],"da_recupero":["",""]})", "u32"},
        {R"([1,[1,2,3],""])", "struct Buste with 5 elements"},
        {R"("buste")", "struct Buste"},
    };
    for (const auto& caso : casi) {
        auto lette = leggi_buste(caso.testo);
        ASSERT_FALSE(lette.ha_valore()) << caso.testo;
        EXPECT_THAT(lette.errore().messaggio, HasSubstr(caso.messaggio)) << caso.testo;
    }
}

TEST(Formati, VistoFacoltativo) {
    std::string testo;
    scrivi_visto(std::nullopt, testo);
    EXPECT_EQ(testo, "null");
    testo.clear();
    Visto visto{18446744073709551615u, "ab"};
    scrivi_visto(visto, testo);
    EXPECT_EQ(testo, R"({"contatore":18446744073709551615,"impronta":"ab"})");
    // Runs leggi_visto through leggi_con so that the text is read as a complete document, which is
    // what makes leftovers after the value an error.
    auto leggi = [](std::string_view t) {
        return leggi_con<std::optional<Visto>>(t, [](LettoreJson& l) { return leggi_visto(l); });
    };
    EXPECT_EQ(*leggi(testo), visto);
    // A successful read that holds no value: absence is a valid answer, distinct from the failures
    // below.
    EXPECT_EQ(*leggi(" null"), std::nullopt);
    // Starts with a valid null, but the letters left over make the whole text invalid.
    EXPECT_FALSE(leggi("nulla").ha_valore());
    EXPECT_FALSE(leggi(R"({"contatore":1})").ha_valore());
    auto breve = leggi("[1]");
    ASSERT_FALSE(breve.ha_valore());
    EXPECT_THAT(breve.errore().messaggio, HasSubstr("struct Visto with 2 elements"));
}

}  // namespace
}  // namespace tessivar::cassaforte
