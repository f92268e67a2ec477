#include "nucleo/lib/stato.hpp"

#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

TEST(NomeDispositivo, SourcesInOrderCleanedAndTrimmed) {
    const std::string settanta(70, 'a');
    const std::string sessantaquattro(64, 'b');
    const struct {
        std::optional<std::string> computername, hostname, file;
        std::string sistema;
        std::string atteso;
    } casi[] = {
        {"pc-01", "altro", "file", "sys", "pc-01"},
        {std::nullopt, "host-2", "file", "sys", "host-2"},
        {std::nullopt, std::nullopt, "  macchina\n", "sys", "macchina"},
        {settanta, {}, {}, "", std::string(64, 'a')},
        {"\tabc\n", {}, {}, "", "abc"},
        {"  " + sessantaquattro, {}, {}, "", std::string(62, 'b')},  // spaces count towards the 64 before trimming
        {"\xC2\xA0nome\xE3\x80\x80", {}, {}, "", "nome"},           // NBSP and ideographic space are White_Space
        {"a\xC2\x85" "b", {}, {}, "", "ab"},                         // U+0085 is a control character
        // An empty first source wins over the later ones; only an empty result falls back to the system name.
        {"", "host-2", "file", "sistema", "sistema"},
        {std::nullopt, std::nullopt, std::nullopt, "", "linux"},
        {" \t ", std::nullopt, std::nullopt, "\n", "linux"},
    };
    for (const auto& c : casi)
        EXPECT_EQ(nome_dispositivo_da(c.computername, c.hostname, c.file, c.sistema), c.atteso)
            << c.computername.value_or("<none>");
}

TEST(CartellaDati, XdgDataHomeThenHome) {
    ::setenv("XDG_DATA_HOME", "/tmp/dati", 1);
    EXPECT_EQ(cartella_dati_applicazione(), std::filesystem::path("/tmp/dati/eu.varn.tessivar.desktop"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/casa/utente", 1);
    EXPECT_EQ(cartella_dati_applicazione(), std::filesystem::path("/casa/utente/.local/share/eu.varn.tessivar.desktop"));
}

}  // namespace
}  // namespace tessivar::nucleo
