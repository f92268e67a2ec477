/*
 * Pins the exact JSON text of a command error and the codes that sync and account failures turn
 * into. Comparing dumped strings rather than parsed values also fixes the key order and shows
 * which optional fields are left out. An error is built by the helpers, filled field by field
 * where needed, and passed to to_json_valore.
 */
#include "nucleo/lib/errore_comando.hpp"

#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

ErroreComando host_sconosciuto(bool salto, std::vector<std::string> noti) {
    ErroreComando e = nuovo_errore("host_sconosciuto");
    e.host = "example.org:22";
    e.impronta = "SHA256:abc";
    // One pair fills two JSON keys, `tipo` from its first half and `noti` from its second, so they
    // appear or stay out together.
    e.tipo_noti = {{"ssh-ed25519", std::move(noti)}};
    e.salto = salto;
    return e;
}

TEST(ErroreComando, JsonKeysSortedAndOptionsLeftOut) {
    ErroreComando cambiata = nuovo_errore("chiave_cambiata");
    cambiata.host = "h:2222";
    cambiata.impronta = "SHA256:x";
    ErroreComando cambiata_salto = cambiata;
    cambiata_salto.salto = true;

    // A field that is unset disappears, but one that is set and empty stays: an empty detail gives
    // "dettaglio":"" and an empty list gives "noti":[]. `salto` is written only when true.
    const struct {
        ErroreComando errore;
        std::string json;
    } casi[] = {
        {nuovo_errore("modulo"), R"({"codice":"modulo"})"},
        {errore_con_dettaglio("sessione", ""), R"({"codice":"sessione","dettaglio":""})"},
        {errore_con_dettaglio("seriale", "sessione chiusa"), R"({"codice":"seriale","dettaglio":"sessione chiusa"})"},
        {cambiata, R"({"codice":"chiave_cambiata","host":"h:2222","impronta":"SHA256:x"})"},
        {cambiata_salto, R"({"codice":"chiave_cambiata","host":"h:2222","impronta":"SHA256:x","salto":true})"},
        {host_sconosciuto(false, {}),
         R"({"codice":"host_sconosciuto","host":"example.org:22","impronta":"SHA256:abc","noti":[],"tipo":"ssh-ed25519"})"},
        {host_sconosciuto(true, {"ssh-rsa", "ecdsa-sha2-nistp256"}),
         R"({"codice":"host_sconosciuto","host":"example.org:22","impronta":"SHA256:abc","noti":["ssh-rsa","ecdsa-sha2-nistp256"],"salto":true,"tipo":"ssh-ed25519"})"},
    };
    for (const auto& c : casi) EXPECT_EQ(to_json_valore(c.errore).dump(), c.json);
}

TEST(ErroreComando, SyncAndAccountMappings) {
    EXPECT_EQ(errore_da_sync(ErroreSync::password_sbagliata).codice, "sync_password_sbagliata");
    EXPECT_EQ(errore_da_sync(ErroreSync::rete).codice, "sync_rete");
    EXPECT_EQ(errore_da_sync(ErroreSync::ignoto).codice, "sync_ignoto");
    EXPECT_EQ(nlohmann::json(ErroreSync::troppi_dispositivi).dump(), R"("troppi_dispositivi")");
    EXPECT_EQ(nlohmann::json(StatoCassaforte::serve_dispositivo).dump(), R"("serve_dispositivo")");
    EXPECT_EQ(nlohmann::json(StatoCassaforte::allarme).dump(), R"("allarme")");

    using T = ErroreAccount::Tipo;
    // Five kinds become a bare sync_ code without detail; Login and Portachiavi have codes of
    // their own and pass the text on as `dettaglio`.
    const struct {
        ErroreAccount errore;
        std::string json;
    } casi[] = {
        {{T::Rete, ""}, R"({"codice":"sync_rete"})"},
        {{T::Annullato, ""}, R"({"codice":"sync_annullato"})"},
        {{T::PortaLogin, ""}, R"({"codice":"sync_porta_login"})"},
        {{T::AccountDiverso, ""}, R"({"codice":"sync_account_diverso"})"},
        {{T::ServeLogin, ""}, R"({"codice":"sync_serve_login"})"},
        {{T::Login, "invalid_grant"}, R"({"codice":"login","dettaglio":"invalid_grant"})"},
        {{T::Portachiavi, "locked"}, R"({"codice":"portachiavi","dettaglio":"locked"})"},
    };
    for (const auto& c : casi) EXPECT_EQ(to_json_valore(errore_da_account(c.errore)).dump(), c.json);
}

}  // namespace
}  // namespace tessivar::nucleo
