#pragma once
// The user's private keys: decoding a pasted key file in any common form (OpenSSH, PKCS#8, PKCS#1, SEC1, PPK),
// making an Ed25519 key from a seed, and writing a key out as unencrypted OpenSSH private text and a public line.
// Every failure is the text of an error of kind `Chiave`; secret bytes live only in wiping buffers.
#include "motori/runtime/risultato.hpp"
#include "motori/runtime/segreto.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::ssh {

// Why a private key is unusable: the text an `ErroreSsh` of kind `Chiave` carries.
struct ErroreChiave {
    std::string testo;
    bool operator==(const ErroreChiave&) const = default;
};

// What a key without a passphrase answers when it is protected; the page asks for a passphrase on this word.
inline constexpr std::string_view testo_cifrata = "The key is encrypted";
inline constexpr std::string_view testo_fido2 =
    "chiave FIDO2 (YubiKey): il file ha solo il riferimento alla chiave fisica. Caricala nell'agent (ssh-add) e "
    "scegli «Agent SSH»: quando ti colleghi tocchi la chiave";

// A decoded private key: its type name, its public blob in SSH wire form, its private fields laid out as the
// openssh-key-v1 private section lays them after the type name, and its comment.
struct ChiavePrivata {
    std::string tipo;
    std::vector<std::uint8_t> pubblica;
    Segreto campi;
    std::string commento;
};

struct InfoChiave {
    std::string testo_privato;  // openssh-key-v1, cipher "none", 70-column armour, LF endings
    std::string riga_pubblica;  // "type base64[ comment]", no line end
    std::string impronta;       // "SHA256:" and the unpadded base64 of the blob's digest
};

template <class T>
using EsitoChiave = runtime::Risultato<T, ErroreChiave>;  // the value, or why the key is unusable

// Decodes `testo` (white space around it and CRLF endings are accepted), refuses security keys and answers the
// key's two texts. An empty passphrase counts as none.
EsitoChiave<InfoChiave> importa_chiave(std::string_view testo, const std::optional<Segreto>& passphrase);

// The decoding step alone, for callers that authenticate with the key instead of storing it.
EsitoChiave<ChiavePrivata> decodifica_chiave(std::string_view testo, const std::optional<Segreto>& passphrase);

// An Ed25519 key whose private key is `seme` (exactly 32 bytes).
EsitoChiave<InfoChiave> genera_chiave(std::span<const std::uint8_t> seme, std::string_view commento);

EsitoChiave<InfoChiave> info_chiave(ChiavePrivata chiave);

// Security-key ("sk-") files hold only a reference to a hardware token: they are refused here.
EsitoChiave<ChiavePrivata> rifiuta_fido2(ChiavePrivata chiave);

// The public line and fingerprint of a public blob.
std::string riga_pubblica(std::string_view tipo, std::span<const std::uint8_t> pubblica, std::string_view commento);
std::string impronta_sha256(std::span<const std::uint8_t> pubblica);

}  // namespace tessivar::ssh
