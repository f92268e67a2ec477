#pragma once
// An SSH server that never answers the "sftp" subsystem request. No real server leaves that request unanswered on
// purpose, so this one is a fake of the tests, built on libssh's server side: it takes any password, opens the
// session channel, and from the subsystem request on says nothing at all while keeping the connection open. It
// serves one connection, with the host key file it is given.
#include "prove/processo.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessivar::nucleo::prova {

class SshMuto {
public:
    explicit SshMuto(const std::filesystem::path& chiave_host) : porta_(prove::porta_libera()) {
        bind_ = ssh_bind_new();
        int porta = porta_;
        if (!bind_ || ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1") != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &porta) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, chiave_host.c_str()) != SSH_OK ||
            ssh_bind_listen(bind_) != SSH_OK)
            throw std::runtime_error("fake SSH server: listen");
        filo_ = std::thread([this] { servi(); });
    }
    ~SshMuto() {
        finito_ = true;
        if (const int fd = fd_sessione_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
        filo_.join();
        ssh_bind_free(bind_);
    }
    SshMuto(const SshMuto&) = delete;
    SshMuto& operator=(const SshMuto&) = delete;

    unsigned short porta() const { return porta_; }
    bool sottosistema_chiesto() const { return chiesto_; }

private:
    void servi() {
        pollfd p{ssh_bind_get_fd(bind_), POLLIN, 0};
        while (!finito_ && poll(&p, 1, 100) <= 0) {
        }
        if (finito_) return;
        ssh_session s = ssh_new();
        long attesa = 60;  // the longest any test talks to it
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &attesa);
        if (ssh_bind_accept(bind_, s) == SSH_OK) {
            fd_sessione_ = ssh_get_fd(s);
            if (!finito_ && ssh_handle_key_exchange(s) == SSH_OK) conversa(s);
        }
        ssh_disconnect(s);
        ssh_free(s);
    }

    void conversa(ssh_session s) {
        ssh_channel canale = nullptr;
        while (ssh_message m = ssh_message_get(s)) {
            const int tipo = ssh_message_type(m), sottotipo = ssh_message_subtype(m);
            if (tipo == SSH_REQUEST_AUTH && sottotipo == SSH_AUTH_METHOD_PASSWORD) {
                ssh_message_auth_reply_success(m, 0);
            } else if (tipo == SSH_REQUEST_AUTH) {
                ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
                ssh_message_reply_default(m);
            } else if (tipo == SSH_REQUEST_CHANNEL_OPEN && sottotipo == SSH_CHANNEL_SESSION && !canale) {
                canale = ssh_message_channel_request_open_reply_accept(m);
            } else if (tipo == SSH_REQUEST_CHANNEL && sottotipo == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
                chiesto_ = true;  // and no answer, ever
            } else {
                ssh_message_reply_default(m);
            }
            ssh_message_free(m);
        }
        if (canale) ssh_channel_free(canale);
    }

    unsigned short porta_;
    ssh_bind bind_ = nullptr;
    std::thread filo_;
    std::atomic<bool> finito_{false};
    std::atomic<bool> chiesto_{false};
    std::atomic<int> fd_sessione_{-1};
};

}  // namespace tessivar::nucleo::prova
