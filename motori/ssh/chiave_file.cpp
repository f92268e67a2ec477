#include "motori/ssh/autenticazioni.hpp"

#include "motori/ssh/chiave_chip.hpp"
#include "motori/ssh/chiave_libssh.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tessivar::ssh::interno {

namespace {

constexpr std::size_t file_chiave_massimo = 1 << 20;  // key files are a few KiB; a larger file is no key

Esito<Segreto> leggi_file_chiave(const std::filesystem::path& percorso) {
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return ErroreSsh::chiave(percorso.string() + ": " + std::strerror(errno));
    std::string testo;
    // Room for the whole file at once: a string that grows leaves copies of the key behind in freed memory.
    std::error_code errore;
    const auto dimensione = std::filesystem::file_size(percorso, errore);
    testo.reserve(!errore && dimensione <= file_chiave_massimo ? dimensione + 1 : file_chiave_massimo + 1);
    char blocco[4096];
    while (f.read(blocco, sizeof blocco) || f.gcount() > 0) {
        testo.append(blocco, static_cast<std::size_t>(f.gcount()));
        if (testo.size() > file_chiave_massimo) {
            cancella(testo);
            return ErroreSsh::chiave(percorso.string() + ": file troppo grande per una chiave");
        }
    }
    std::memset(blocco, 0, sizeof blocco);
    if (f.bad()) {
        cancella(testo);
        return ErroreSsh::chiave(percorso.string() + ": lettura non riuscita");
    }
    return Segreto::da_testo(std::move(testo));
}

class AutenticaChiaveFile final : public PassoAutenticazione {
public:
    AutenticaChiaveFile(AutChiaveFile materiale, std::string rifiuto)
        : materiale_(std::move(materiale)), rifiuto_(std::move(rifiuto)) {}

    // With a certificate beside the file, the key goes first with it; a server that refuses the certificate (a CA
    // it does not trust, an expired one) is then asked once more with the bare key, which authorized_keys may list.
    std::optional<EsitoVuoto> passo(SessioneLib& s) override {
        if (!chiave_) {
            auto testo = leggi_file_chiave(materiale_.percorso);
            if (!testo) return EsitoVuoto(testo.errore());
            auto chiave = chiave_per_libssh(*testo, materiale_.passphrase);
            if (!chiave) return EsitoVuoto(chiave.errore());
            chiave_ = std::move(*chiave);
            // A certificate made for another key is no certificate of this one: the bare key goes instead.
            if (auto certificato = certificato_accanto(materiale_.percorso))
                if (ssh_pki_copy_cert_to_privkey(certificato->get(), chiave_.get()) == SSH_OK)
                    testo_ = std::move(*testo);
        }
        int risposta = ssh_userauth_publickey(s.sessione, nullptr, chiave_.get());
        if (testo_ && (risposta == SSH_AUTH_DENIED || risposta == SSH_AUTH_PARTIAL)) {
            // libssh cannot take a certificate off a key: the bare one is decoded again from the same text.
            auto nuda = chiave_per_libssh(*testo_, materiale_.passphrase);
            testo_.reset();
            if (!nuda) return EsitoVuoto(nuda.errore());
            chiave_ = std::move(*nuda);
            risposta = ssh_userauth_publickey(s.sessione, nullptr, chiave_.get());
        }
        return esito_autenticazione(s, risposta, rifiuto_);
    }

private:
    AutChiaveFile materiale_;
    std::string rifiuto_;
    ChiaveLib chiave_;
    std::optional<Segreto> testo_;  // kept while the certificate request may still need the bare key
};

}  // namespace

std::unique_ptr<PassoAutenticazione> autenticazione_esterna(Autenticazione& materiale, std::string rifiuto,
                                                            std::chrono::milliseconds limite_firma) {
    if (auto* f = std::get_if<AutChiaveFile>(&materiale))
        return std::make_unique<AutenticaChiaveFile>(std::move(*f), std::move(rifiuto));
    if (auto* e = std::get_if<AutFirmaEsterna>(&materiale))
        return autenticazione_firma_esterna(std::move(*e), std::move(rifiuto), limite_firma);
    return nullptr;
}

std::optional<EsitoVuoto> esito_autenticazione(SessioneLib& s, int risposta, const std::string& rifiuto) {
    if (risposta == SSH_AUTH_AGAIN) return std::nullopt;
    if (risposta == SSH_AUTH_SUCCESS) return riuscito();
    if (risposta == SSH_AUTH_ERROR) return EsitoVuoto(ErroreSsh::connessione(ssh_get_error(s.sessione)));
    return EsitoVuoto(ErroreSsh::accesso_negato(rifiuto));
}

}  // namespace tessivar::ssh::interno
