#pragma once
// An outside signer: a P-256 key whose private half lives elsewhere (a phone, a chip). The connection hands it the
// data to sign and waits for a DER ECDSA signature (SHA-256 over the data is the signer's own work).
#include "motori/runtime/risultato.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::ssh {

// What the signer answers once: the DER signature, or the text of why it did not sign.
using EsitoFirma = runtime::Risultato<std::vector<std::uint8_t>, std::string>;

// The signer's way back, callable from any thread, once. Dropped without an answer, it counts as the signer's
// channel closing before answering.
class RispostaFirma {
public:
    explicit RispostaFirma(std::function<void(std::optional<EsitoFirma>)> destinazione)
        : destinazione_(std::move(destinazione)) {}
    RispostaFirma(RispostaFirma&& altra) noexcept : destinazione_(std::exchange(altra.destinazione_, nullptr)) {}
    RispostaFirma& operator=(RispostaFirma&&) = delete;
    RispostaFirma(const RispostaFirma&) = delete;
    ~RispostaFirma() {
        if (destinazione_) destinazione_(std::nullopt);
    }
    void operator()(EsitoFirma esito) {
        if (auto d = std::exchange(destinazione_, nullptr)) d(std::move(esito));
    }

private:
    std::function<void(std::optional<EsitoFirma>)> destinazione_;
};

class FirmatarioEsterno {
public:
    virtual ~FirmatarioEsterno() = default;
    // `dati` is the signer's own copy; the answer may come later, from another thread.
    virtual void firma(std::vector<std::uint8_t> dati, RispostaFirma risposta) = 0;
};

}  // namespace tessivar::ssh
