#include "motori/ssh/configurazione.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <mutex>

namespace tessivar::ssh {

// The extension-negotiation and strict-kex markers are added by the SSH library itself, so they are not options.
const std::vector<std::string>& scambio_chiavi_base() {
    static const std::vector<std::string> lista{
        "mlkem768x25519-sha256",         "curve25519-sha256",
        "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha256",
        "diffie-hellman-group18-sha512", "diffie-hellman-group17-sha512",
        "diffie-hellman-group16-sha512", "diffie-hellman-group15-sha512",
        "diffie-hellman-group14-sha256"};
    return lista;
}
const std::vector<std::string>& chiavi_host_base() {
    static const std::vector<std::string> lista{"ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    return lista;
}
const std::vector<std::string>& cifrari_base() {
    static const std::vector<std::string> lista{"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                "aes256-ctr", "aes192-ctr", "aes128-ctr"};
    return lista;
}
const std::vector<std::string>& mac_base() {
    static const std::vector<std::string> lista{"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                                                "hmac-sha2-512", "hmac-sha2-256"};
    return lista;
}
const std::vector<std::string>& compressione_base() {
    static const std::vector<std::string> lista{"none", "zlib", "zlib@openssh.com"};
    return lista;
}

std::string tipo_di_chiave(std::string_view tipo) {
    if (tipo == "rsa-sha2-256" || tipo == "rsa-sha2-512" || tipo == "ssh-rsa") return "rsa";
    return std::string(tipo);
}

std::pair<std::vector<std::string>, std::vector<std::string>> preferenza_chiavi_host(
    const std::vector<std::string>& predefiniti, const std::vector<std::string>& tipi_host) {
    std::pair<std::vector<std::string>, std::vector<std::string>> liste;
    for (const auto& voce : predefiniti) {
        const auto genere = tipo_di_chiave(voce);
        const bool noto = std::any_of(tipi_host.begin(), tipi_host.end(), [&](const std::string& t) {
            return !t.empty() && tipo_di_chiave(t) == genere;
        });
        (noto ? liste.first : liste.second).push_back(voce);
    }
    return liste;
}

namespace {
ssh_options_e opzione_di(ListaAlgoritmi lista) {
    switch (lista) {
        case ListaAlgoritmi::ScambioChiavi: return SSH_OPTIONS_KEY_EXCHANGE;
        case ListaAlgoritmi::ChiaviHost: return SSH_OPTIONS_HOSTKEYS;
        case ListaAlgoritmi::Cifrari: return SSH_OPTIONS_CIPHERS_C_S;
        case ListaAlgoritmi::Mac: return SSH_OPTIONS_HMAC_C_S;
        case ListaAlgoritmi::Compressione: return SSH_OPTIONS_COMPRESSION_C_S;
    }
    return SSH_OPTIONS_KEY_EXCHANGE;
}

// Asks a scratch session, once per name, whether the library knows it; a session only ever sees the answer.
bool accettato(ListaAlgoritmi lista, const std::string& nome) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    ssh_session prova = ssh_new();
    if (!prova) return false;
    const bool ok = ssh_options_set(prova, opzione_di(lista), nome.c_str()) == SSH_OK;
    ssh_free(prova);
    return ok;
}
}  // namespace

std::vector<std::string> offerti(ListaAlgoritmi lista, const std::vector<std::string>& voluti) {
    std::vector<std::string> risultato;
    for (const auto& nome : voluti)
        if (accettato(lista, nome)) risultato.push_back(nome);
    return risultato;
}

std::shared_ptr<const ConfigurazioneClient> configurazione_client(const std::vector<std::string>& tipi_host) {
    auto c = std::make_shared<ConfigurazioneClient>();
    c->scambio_chiavi = offerti(ListaAlgoritmi::ScambioChiavi, scambio_chiavi_base());
    auto [noti, altri] = preferenza_chiavi_host(chiavi_host_base(), tipi_host);
    noti.insert(noti.end(), altri.begin(), altri.end());
    c->chiavi_host = offerti(ListaAlgoritmi::ChiaviHost, noti);
    c->cifrari = offerti(ListaAlgoritmi::Cifrari, cifrari_base());
    c->mac = offerti(ListaAlgoritmi::Mac, mac_base());
    c->compressione = offerti(ListaAlgoritmi::Compressione, compressione_base());
    return c;
}

}  // namespace tessivar::ssh
