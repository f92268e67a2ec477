#pragma once
// Fixed byte strings bound into every key derivation and sealed blob of the vault. Every stored envelope, record
// and index depends on them: once a vault exists they can never change. Golden vectors in the tests pin them.
#include <string_view>

namespace tessivar::cassaforte::etichette {

// HKDF-Extract salt of the working keys.
inline constexpr std::string_view sale_hkdf = "qpzl/trmx/v7";
// First piece of the associated data of the two envelopes.
inline constexpr std::string_view busta_password = "tessivar.busta.pass.v1";
inline constexpr std::string_view busta_recupero = "tessivar.busta.recu.v1";
// First piece of the HMAC input of a record identifier.
inline constexpr std::string_view prefisso_doc_id = "tessivar.id";
// First piece of the associated data of a sealed record and of the sealed index.
inline constexpr std::string_view record = "tessivar.rec.1";
inline constexpr std::string_view indice = "tessivar.ind.1";

static_assert(sale_hkdf.size() == 12);
static_assert(busta_password.size() == 22 && busta_recupero.size() == 22);
static_assert(prefisso_doc_id.size() == 11);
static_assert(record.size() == 14 && indice.size() == 14);

}  // namespace tessivar::cassaforte::etichette
