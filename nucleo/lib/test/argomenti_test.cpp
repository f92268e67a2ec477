/*
 * Checks how one command argument is read out of the page's JSON, how a secret text leaves the
 * argument store, and what the command table holds. The reading tests go through leggi_argomento,
 * whose result is either a value or an error text, and compare that text character for character.
 * The secret test inspects the memory left behind in Argomenti. The table test pins counts, name
 * lengths and exact lookup, so adding a command means updating its numbers.
 */
#include "nucleo/lib/argomenti.hpp"
#include "nucleo/lib/comandi.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessivar::nucleo {
namespace {

using nlohmann::json;

// Reduces a read to its error text, with an empty string standing for success, so that one table
// column can hold both outcomes. The value itself is dropped.
std::string errore_di(const json& argomenti, std::string_view comando, std::string_view chiave, TipoArgomento tipo) {
    auto letto = leggi_argomento(argomenti, comando, chiave, tipo);
    if (auto* e = std::get_if<std::string>(&letto)) return *e;
    return "";
}

TEST(Argomenti, ReadersAcceptOrRefuseWithTheShellTexts) {
    using T = TipoArgomento;
    // Two kinds of refusal are kept apart: an integer out of range is an invalid value (65536 for
    // u16, where 65535 passes), while another JSON type is an invalid type, even 22.0 or 1e3,
    // which is reported as 1000.0. An empty array counts as a missing key, whereas a string,
    // number or boolean in place of the object is refused as not a map. Null is accepted by
    // TestoOpzionale and Json, yet Json still needs the key to be present.
    const struct {
        const char* argomenti;
        const char* comando;
        const char* chiave;
        T tipo;
        const char* errore;  // empty: accepted
    } casi[] = {
        {R"({"host":"h","porta":22})", "host_dimentica", "porta", T::U16, ""},
        {R"({"porta":65535})", "host_dimentica", "porta", T::U16, ""},
        {R"({"porta":65536})", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid value: integer `65536`, expected u16"},
        {R"({"porta":-1})", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid value: integer `-1`, expected u16"},
        {R"({"porta":22.0})", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid type: floating point `22.0`, expected u16"},
        {R"({"porta":"22"})", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid type: string \"22\", expected u16"},
        {R"({"host":"h"})", "host_dimentica", "porta", T::U16, "command host_dimentica missing required key porta"},
        {R"("h")", "host_dimentica", "host", T::Testo,
         "invalid args `host` for command `host_dimentica`: invalid type: string \"h\", expected a map"},
        {R"(7)", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid type: integer `7`, expected a map"},
        {R"(true)", "chiave_importa", "passphrase", T::TestoOpzionale,
         "invalid args `passphrase` for command `chiave_importa`: invalid type: boolean `true`, expected a map"},
        {R"([])", "host_dimentica", "porta", T::U16, "command host_dimentica missing required key porta"},
        {R"({"porta":null})", "host_dimentica", "porta", T::U16,
         "invalid args `porta` for command `host_dimentica`: invalid type: null, expected u16"},
        {R"({"righe":-3})", "term_scorri", "righe", T::I32, ""},
        {R"({"righe":-2147483648})", "term_scorri", "righe", T::I32, ""},
        {R"({"righe":2147483648})", "term_scorri", "righe", T::I32,
         "invalid args `righe` for command `term_scorri`: invalid value: integer `2147483648`, expected i32"},
        {R"({"id":4294967295})", "term_chiudi", "id", T::U32, ""},
        {R"({"id":4294967296})", "term_chiudi", "id", T::U32,
         "invalid args `id` for command `term_chiudi`: invalid value: integer `4294967296`, expected u32"},
        {R"({"id":1e3})", "term_chiudi", "id", T::U32,
         "invalid args `id` for command `term_chiudi`: invalid type: floating point `1000.0`, expected u32"},
        {R"({})", "chiave_importa", "passphrase", T::TestoOpzionale, ""},
        {R"({"passphrase":null})", "chiave_importa", "passphrase", T::TestoOpzionale, ""},
        {R"({"passphrase":3})", "chiave_importa", "passphrase", T::TestoOpzionale,
         "invalid args `passphrase` for command `chiave_importa`: invalid type: integer `3`, expected a string"},
        {R"({"nome":"k"})", "chiave_importa", "testo", T::Testo, "command chiave_importa missing required key testo"},
        {R"({"forza":1})", "dati_altro_account_cancella", "forza", T::Booleano,
         "invalid args `forza` for command `dati_altro_account_cancella`: invalid type: integer `1`, expected a boolean"},
        {R"({"m":null})", "locale_salva", "m", T::Json, ""},
        {R"({})", "locale_salva", "m", T::Json, "command locale_salva missing required key m"},
    };
    for (const auto& c : casi)
        EXPECT_EQ(errore_di(json::parse(c.argomenti), c.comando, c.chiave, c.tipo), c.errore) << c.argomenti;
}

// The table above only shows that these inputs are accepted; here the value must also be an absent
// optional, so that an omitted passphrase can't turn into an empty one.
TEST(Argomenti, OptionalTextMissingOrNullReadsNoValue) {
    for (const char* testo : {R"({})", R"({"passphrase":null})"}) {
        auto letto = leggi_argomento(json::parse(testo), "chiave_importa", "passphrase", TipoArgomento::TestoOpzionale);
        ASSERT_TRUE(std::holds_alternative<ValoreArgomento>(letto));
        EXPECT_FALSE(std::get<std::optional<std::string>>(std::get<ValoreArgomento>(letto)).has_value());
    }
}

// A secret taken out of the arguments leaves none of its bytes there, short (kept inside the string) or long.
TEST(Argomenti, UnTestoPresoNonLasciaCopie) {
    for (const std::string segreto : {"breve pw", "una password ben piu lunga di quindici byte"}) {
        Argomenti a;
        a.metti("password", segreto);
        EXPECT_EQ(a.prendi_testo("password"), segreto);
        const auto& resto = a.testo("password");
        // The view spans the capacity, since the emptied string has size zero and would hide
        // leftovers. The search skips the first character because emptying a string writes a
        // terminator over its first byte: for `breve pw`, a surviving copy would show up as `reve
        // pw`.
        EXPECT_EQ(std::string_view(resto.data(), resto.capacity()).find(segreto.substr(1)), std::string_view::npos);
    }
}

TEST(TabellaComandi, FortySevenNamesTwentyTwoSynchronous) {
    std::set<std::string_view> nomi;
    int sincroni = 0;
    for (const auto& d : tabella_comandi()) {
        // The set collapses duplicates, so 47 counts distinct names and two rows sharing a name
        // count once.
        nomi.insert(d.nome);
        sincroni += d.modo == Modo::Sincrono;
        EXPECT_GE(d.nome.size(), 5u);
        EXPECT_LE(d.nome.size(), 27u);
    }
    EXPECT_EQ(nomi.size(), 47u);
    EXPECT_EQ(sincroni, 22);
    EXPECT_EQ(cerca_comando("chiave_importa")->modo, Modo::Sincrono);
    // Lookup is exact: a capital letter or a trailing space gives null, not the nearest command.
    EXPECT_EQ(cerca_comando("Avvio"), nullptr);
    EXPECT_EQ(cerca_comando("avvio "), nullptr);
}

}  // namespace
}  // namespace tessivar::nucleo
