#include "nucleo/modello/chiavi.hpp"

#include <gtest/gtest.h>

namespace tessivar::nucleo {
namespace {

TEST(TipoChiave, DallaRigaPubblica) {
    const std::string b500(500, 'A'), b501(501, 'A');
    const std::vector<std::pair<std::string, std::string>> casi = {
        {"ssh-rsa " + b500, "rsa2048"},
        {"ssh-rsa " + b501, "rsa4096"},
        {"ssh-rsa " + b501 + " commento", "rsa4096"},
        {"ssh-rsa", "rsa2048"},
        {"ssh-rsa   ", "rsa2048"},
        {"   ssh-rsa " + b501, "rsa4096"},
        {"\u3000ssh-rsa\u2028" + b501, "rsa4096"},  // ideographic space and line separator are White_Space
        {"ssh-rsa\u200b" + b501, "ed25519"},        // a zero-width space is not: one token
        {"SSH-RSA " + b501, "ed25519"},
        {"ecdsa-sha2-nistp256 AAAA", "ed25519"},
        {"ssh-dss AAAA", "ed25519"},
        {"ssh-ed25519 AAAA tessivar", "ed25519"},
        {"", "ed25519"},
        {" \t\n", "ed25519"},
        {"ssh-rsa \xff" + b500, "rsa4096"},  // a stray byte stays inside its token
    };
    for (const auto& [riga, atteso] : casi) EXPECT_EQ(tipo_chiave(riga), atteso) << riga.substr(0, 30);
}

}  // namespace
}  // namespace tessivar::nucleo
