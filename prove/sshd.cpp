/*
 * Prepares a system user, generates keys with ssh-keygen, writes an sshd configuration into a
 * temporary folder and runs the server from it until its port answers. Tests then change the
 * running server from outside: they append to authorized_keys, have a key signed by the CA the
 * configuration trusts, or signal the processes found under sshd in /proc. The constructor's order
 * matters, because the configuration names key files that must exist by the time sshd checks it.
 * The test user is shared by every server, while keys, configuration and log belong to one object.
 */
#include "prove/sshd.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tessivar::prove {

namespace {

const std::string nome_utente = "tessivar-prova";
const std::string password_utente = "Prova-di-Tessivar-1";

// Test processes may run side by side: a lock file serialises making the user.
void prepara_utente() {
    // The flag covers threads of this process and the file lock covers other processes; neither
    // does the other's work.
    static std::once_flag fatto;
    std::call_once(fatto, [] {
        const int blocco = open("/tmp/tessivar-prova-utente.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        // Blocks until any other holder has closed its descriptor. If the lock file could not be
        // opened, the setup goes on without the lock.
        if (blocco >= 0) flock(blocco, LOCK_EX);
        try {
            // id fails for an unknown user, and that failure is what leads to useradd. A user left
            // by an earlier run is kept.
            esegui({"id", "-u", nome_utente});
        } catch (const std::exception&) {
            esegui({"useradd", "-m", "-s", "/bin/sh", nome_utente});
        }
        // Runs for an existing user too, so the password matches the constant whatever was set
        // before.
        esegui({"chpasswd"}, nome_utente + ":" + password_utente + "\n");
        // sshd's privilege separation directory, which has to be there before sshd runs, even for
        // the -t check.
        std::filesystem::create_directories("/run/sshd");
        if (blocco >= 0) close(blocco);
    });
}

// A file that cannot be opened gives an empty string, not an exception.
std::string leggi(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

std::string CoppiaChiavi::testo_privato() const { return leggi(privata); }

// Strips the line end that ssh-keygen writes, so autorizza can add exactly one of its own.
std::string CoppiaChiavi::riga_pubblica() const {
    auto riga = leggi(pubblica);
    while (!riga.empty() && (riga.back() == '\n' || riga.back() == '\r')) riga.pop_back();
    return riga;
}

CoppiaChiavi genera_chiave(const std::filesystem::path& cartella, const std::string& nome, const std::string& tipo,
                           const std::string& passphrase) {
    CoppiaChiavi c{cartella / nome, cartella / (nome + ".pub")};
    std::vector<std::string> argomenti{"ssh-keygen", "-q", "-t", tipo, "-N", passphrase, "-C", nome, "-f",
                                       c.privata.string()};
    // Position 4 is "-N", after "ssh-keygen", "-q", "-t" and the type, so the command becomes "-t
    // rsa -b 2048 -N …". Inserting one place earlier would separate -t from its value.
    if (tipo == "rsa") argomenti.insert(argomenti.begin() + 4, {"-b", "2048"});
    esegui(argomenti);
    return c;
}

std::string impronta_di(const std::filesystem::path& pubblica) {
    // ssh-keygen prints a line such as "256 SHA256:… host (ED25519)". The first extraction takes
    // the bit count and the second the fingerprint, already with its "SHA256:" prefix.
    std::istringstream riga(esegui({"ssh-keygen", "-l", "-E", "sha256", "-f", pubblica.string()}));
    std::string bit, impronta;
    riga >> bit >> impronta;
    return impronta;
}

const std::string& Sshd::utente() { return nome_utente; }
const std::string& Sshd::password() { return password_utente; }

Sshd::Sshd(OpzioniSshd opzioni) {
    prepara_utente();
    porta_ = opzioni.porta ? opzioni.porta : porta_libera();
    // sshd reads authorized_keys as the test user.
    std::filesystem::permissions(cartella(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    chiave_host_ = genera_chiave(cartella(), "host", opzioni.tipo_chiave_host).privata;
    ca_ = genera_chiave(cartella(), "ca_utenti");
    // Creates the file empty, because setting permissions on a missing path throws. autorizza
    // appends to it later.
    std::ofstream(cartella() / "authorized_keys").flush();
    std::filesystem::permissions(cartella() / "authorized_keys", std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write |
                                                                     std::filesystem::perms::group_read |
                                                                     std::filesystem::perms::others_read);
    const auto configurazione = cartella() / "sshd_config";
    {
        // The inner scope closes the stream, so the whole text is on disk before sshd reads it
        // below.
        std::ofstream c(configurazione);
        c << "Port " << porta_ << "\nListenAddress 127.0.0.1\nHostKey " << chiave_host_.string() << "\nPidFile "
          << (cartella() / "sshd.pid").string()
          << "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
          << "AuthorizedKeysFile " << (cartella() / "authorized_keys").string() << "\nTrustedUserCAKeys "
          << ca_.pubblica.string() << "\nStrictModes no\nAllowTcpForwarding yes\nSubsystem sftp " << opzioni.sottosistema_sftp << "\n"
          << "AllowUsers " << nome_utente << "\nMaxAuthTries 30\nMaxStartups 100\nLogLevel " << opzioni.livello_log << "\n";
        // Extra lines come last. For a single-valued keyword sshd keeps the first value it reads,
        // so a second PasswordAuthentication here would not replace the one above, while a Match
        // block can sit here without swallowing the fixed settings.
        for (const auto& riga : opzioni.righe_extra) c << riga << "\n";
    }
    // Checks configuration and keys first, so a bad extra line fails here and not as a port that
    // never opens.
    esegui({"/usr/sbin/sshd", "-t", "-f", configurazione.string()});
    // -D keeps sshd in the foreground, so the pid held by Processo is the listener's own. The
    // process tree is built from that pid.
    processo_ = std::make_unique<Processo>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", configurazione.string(), "-E",
                                 (cartella() / "sshd.log").string()});
    if (!attendi_porta(porta_)) throw std::runtime_error("sshd did not start on port " + std::to_string(porta_));
}

// processo_ is the last member declared and so the first destroyed: the server goes before the
// folder holding its files.
Sshd::~Sshd() = default;

std::string Sshd::impronta_host() const { return impronta_di(chiave_host_.string() + ".pub"); }

// The key type is the first field of the public key line, as in "ssh-ed25519 AAAA… host".
std::string Sshd::tipo_host() const {
    std::istringstream riga(leggi(chiave_host_.string() + ".pub"));
    std::string tipo;
    riga >> tipo;
    return tipo;
}

namespace {
// sshd and every process under it (each connection runs in a session of its own, outside sshd's group).
std::vector<pid_t> albero_processi(pid_t radice) {
    // One pass over /proc records each process's parent; the tree is then built from this
    // snapshot, so a process born later is not in it.
    std::map<pid_t, pid_t> genitore;
    for (const auto& voce : std::filesystem::directory_iterator("/proc")) {
        const auto nome = voce.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(voce.path() / "stat");
        std::string riga;
        std::getline(stat, riga);
        // The command name stands in parentheses and may itself contain spaces or ')', so the
        // fields are counted from the last one. In "812 (sshd) S 640 …" the text after ") " starts
        // with the state S and then the parent 640.
        const auto chiusa = riga.rfind(')');
        // A process that ended after the listing leaves an empty line and is skipped.
        if (chiusa == std::string::npos) continue;
        std::istringstream resto(riga.substr(chiusa + 2));
        char stato;
        pid_t ppid = 0;
        resto >> stato >> ppid;
        genitore[std::stoi(nome)] = ppid;
    }
    std::vector<pid_t> albero{radice};
    // Breadth-first, by index because the vector grows during the loop and push_back would
    // invalidate iterators. From 640, with 812 under it and 815 under 812, the list becomes 640,
    // 812, 815.
    for (std::size_t i = 0; i < albero.size(); ++i)
        for (const auto& [pid, ppid] : genitore)
            if (ppid == albero[i]) albero.push_back(pid);
    return albero;
}
}  // namespace

void Sshd::sospendi() {
    // The root leads the list, so the listener stops before its connection processes.
    for (pid_t p : albero_processi(processo_->pid())) kill(p, SIGSTOP);
}

void Sshd::risveglia() {
    // Stopped processes keep their /proc entries and parents, so walking the tree again finds
    // them.
    for (pid_t p : albero_processi(processo_->pid())) kill(p, SIGCONT);
}

void Sshd::taglia_connessioni() {
    for (pid_t p : albero_processi(processo_->pid()))
        if (p != processo_->pid()) kill(p, SIGKILL);
}

void Sshd::autorizza(const CoppiaChiavi& chiave) {
    // sshd reads this file at each authentication, so the new key works without a restart.
    std::ofstream(cartella() / "authorized_keys", std::ios::app) << chiave.riga_pubblica() << "\n";
}

std::filesystem::path Sshd::certifica(const CoppiaChiavi& chiave) {
    // The principal given with -n must equal the login name for sshd to accept the certificate. It
    // is valid from five minutes ago to one hour ahead.
    esegui({"ssh-keygen", "-q", "-s", ca_.privata.string(), "-I", "prova", "-n", nome_utente, "-V", "-5m:+1h",
            chiave.pubblica.string()});
    // ssh-keygen replaces ".pub" with "-cert.pub": for "k.pub" it writes "k-cert.pub", which is
    // the private path "k" plus the suffix.
    return chiave.privata.string() + "-cert.pub";
}

}  // namespace tessivar::prove
