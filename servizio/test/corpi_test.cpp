// The request-body readers: what the server accepts and refuses, and the texts it keeps.
#include "servizio/corpi.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::servizio {
namespace {

// The texts here have their keys in order and no spaces, so the upload test can compare what the
// reader kept with them byte for byte.
const std::string sigillo = R"({"nonce":"AAAA","testo":"AAAA"})";
const std::string indice = R"({"contatore":2,"sigillo":)" + sigillo + "}";
// One upload record around the shared sigillo. Only doc_id varies, so two records in a body can be
// told apart by it.
std::string record(const std::string& doc_id) {
    return R"({"cancellato":false,"doc_id":")" + doc_id + R"(","rev":1,"sigillo":)" + sigillo + "}";
}

TEST(CorpoDispositivo, AcceptsTheTwoTextsAndRefusesEverythingElse) {
    struct Caso {
        std::string corpo;
        bool accettato;
    };
    // The second case passes although its keys are swapped, an unknown nested one is added and
    // spaces surround the object. The refusals cover a missing key, a repeated one, an array, a
    // number for a text, a second value after the first, a name one byte past
    // nome_dispositivo_massimo and an empty body.
    const Caso casi[] = {
        {R"({"nome":"pc","piattaforma":"linux"})", true},
        {R"( {"piattaforma":"linux","nome":"pc","altro":[1,{"x":2}]} )", true},
        {R"({"nome":"pc"})", false},
        {R"({"nome":"pc","nome":"pc2","piattaforma":"linux"})", false},
        {R"(["pc","linux"])", false},
        {R"({"nome":1,"piattaforma":"linux"})", false},
        {R"({"nome":"pc","piattaforma":"linux"} {})", false},
        {R"({"nome":")" + std::string(nome_dispositivo_massimo + 1, 'x') + R"(","piattaforma":"linux"})", false},
        {"", false},
    };
    for (const auto& c : casi) {
        std::string motivo;
        EXPECT_EQ(leggi_corpo_dispositivo(c.corpo, motivo).has_value(), c.accettato) << c.corpo;
    }
}

TEST(CorpoSincronizza, KeepsRecordsAsTheirWrittenTextsAndReadsTheCounters) {
    // The spaces around the index and the records must not end up in the kept texts, and "b"
    // stands before "a" so that a reader that sorted the records would fail.
    std::string corpo = R"({ "indice": )" + indice + R"(, "contatore_atteso": 1, "carica": [ )" + record("b") + " , " +
                        record("a") + " ] }";
    std::string motivo;
    auto letto = leggi_corpo_sincronizza(corpo, motivo);
    ASSERT_TRUE(letto) << motivo;
    EXPECT_EQ(letto->contatore_atteso, 1u);
    EXPECT_EQ(letto->contatore, 2u);
    EXPECT_EQ(letto->indice, indice);
    ASSERT_EQ(letto->carica.size(), 2u);
    EXPECT_EQ(letto->carica[0].doc_id, "b");
    EXPECT_EQ(letto->carica[0].testo, record("b"));
    EXPECT_EQ(letto->carica[1].testo, record("a"));
}

TEST(CorpoSincronizza, RefusesWhatIsNotOneUpload) {
    // The counter is tried as -1 and as 1.0, since only a whole, non-negative number will do.
    // Other cases break the shape: a null or repeated carica, a record with nothing but its
    // doc_id, text after the object.
    const std::string casi[] = {
        R"({"carica":[],"contatore_atteso":1})",
        R"({"carica":[],"contatore_atteso":-1,"indice":)" + indice + "}",
        R"({"carica":[],"contatore_atteso":1.0,"indice":)" + indice + "}",
        R"({"carica":null,"contatore_atteso":1,"indice":)" + indice + "}",
        R"({"carica":[],"carica":[],"contatore_atteso":1,"indice":)" + indice + "}",
        R"({"carica":[{"doc_id":"a"}],"contatore_atteso":1,"indice":)" + indice + "}",
        R"({"carica":[],"contatore_atteso":1,"indice":{"contatore":2,"sigillo":{"nonce":"AAA","testo":""}}})",
        R"({"carica":[],"contatore_atteso":1,"indice":)" + indice + "} trailing",
        R"([[],1,)" + indice + "]",
    };
    for (const auto& corpo : casi) {
        std::string motivo;
        EXPECT_FALSE(leggi_corpo_sincronizza(corpo, motivo)) << corpo;
        // A refusal has to come with a reason as well.
        EXPECT_FALSE(motivo.empty());
    }
}

}  // namespace
}  // namespace tessivar::servizio
