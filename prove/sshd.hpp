#pragma once
// A real OpenSSH server for tests: its own folder, config, host key, free port, authorized_keys and user CA, logging
// in the shared test user (made once with useradd -m and chpasswd). Stopped when the object goes.
#include "prove/processo.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::prove {

struct CoppiaChiavi {
    std::filesystem::path privata;
    std::filesystem::path pubblica;
    std::string testo_privato() const;
    std::string riga_pubblica() const;  // "type base64 comment", without the newline
};

// ssh-keygen -t `tipo` in `cartella`; an empty passphrase leaves the key in the clear.
CoppiaChiavi genera_chiave(const std::filesystem::path& cartella, const std::string& nome,
                           const std::string& tipo = "ed25519", const std::string& passphrase = "");

// "SHA256:…" of a public key file, as ssh-keygen -lf prints it.
std::string impronta_di(const std::filesystem::path& pubblica);

struct OpzioniSshd {
    std::string tipo_chiave_host = "ed25519";
    unsigned short porta = 0;  // 0: a free one
    std::vector<std::string> righe_extra = {};  // further sshd_config lines
    std::string sottosistema_sftp = "internal-sftp";  // the command behind the "sftp" subsystem
    std::string livello_log = "INFO";  // LogLevel of sshd.log (DEBUG2 shows channel windows)
};

class Sshd {
public:
    explicit Sshd(OpzioniSshd opzioni = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    static const std::string& utente();
    static const std::string& password();

    unsigned short porta() const { return porta_; }
    const std::filesystem::path& cartella() const { return cartella_.percorso(); }
    std::string impronta_host() const;
    std::string tipo_host() const;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"

    void autorizza(const CoppiaChiavi& chiave);
    // SIGSTOP / SIGCONT to sshd and its connection processes: a server that falls silent, then wakes.
    void sospendi();
    void risveglia();
    // SIGKILL to every connection process, sshd itself left running: each client's TCP connection drops at once,
    // without any SSH message.
    void taglia_connessioni();
    // Signs the public key with the server's trusted user CA for the test user; answers the "-cert.pub" path
    // beside the key.
    std::filesystem::path certifica(const CoppiaChiavi& chiave);

private:
    CartellaTemporanea cartella_;
    unsigned short porta_ = 0;
    std::filesystem::path chiave_host_;
    CoppiaChiavi ca_;
    std::unique_ptr<Processo> processo_;
};

}  // namespace tessivar::prove
