#pragma once
// The fields of each key type as the openssh-key-v1 private section lays them out, and the two ways between them
// and an OpenSSL key. Every key that leaves a reader passes through here, so that a key whose public and
// private halves disagree is refused in one place, and every key comes out in one canonical encoding.
#include "motori/ssh/chiavi.hpp"
#include "motori/ssh/chiavi_filo.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::ssh {

struct LiberaEvp {
    void operator()(EVP_PKEY* chiave) const { EVP_PKEY_free(chiave); }
};
using Evp = std::unique_ptr<EVP_PKEY, LiberaEvp>;

// Largest RSA modulus and largest number of RSA bits accepted: what OpenSSH accepts.
inline constexpr int bit_rsa_massimi = 16384;

bool tipo_noto(std::string_view tipo);
bool tipo_sicurezza(std::string_view tipo);

// Reads the fields of `tipo` (strings as they stand, mpints as magnitudes, the flag byte as one byte); nothing
// for an unknown type or a field that does not fit.
std::optional<std::vector<Byte>> leggi_campi(std::string_view tipo, Lettore& lettore);

// Checks the fields (the private half against the public half, and against `dichiarata`, the public blob the
// container states, when there is one) and answers the key with its fields in canonical form.
EsitoChiave<ChiavePrivata> chiave_da_campi(std::string_view tipo, Byte campi, std::string commento,
                                      std::optional<Byte> dichiarata);

// The key of an OpenSSL key pair, after OpenSSL's own pairwise check.
EsitoChiave<ChiavePrivata> chiave_da_evp(EVP_PKEY* chiave, std::string commento);

// `contesto` followed by OpenSSL's reason for the last error of this thread; the error queue is emptied.
std::string errore_openssl(std::string_view contesto);

// A type name fit to show the user: unprintable or overlong names are not repeated.
std::string tipo_da_mostrare(std::string_view tipo);

}  // namespace tessivar::ssh
