#pragma once
// Shared by the SSH tests: running a coroutine to its end, an in-memory known-host store, and a terminal output
// collector that a test can wait on.
#include "motori/runtime/runtime.hpp"
#include "motori/ssh/connessione.hpp"
#include "motori/ssh/host_noti.hpp"
#include "motori/ssh/uscita_canale.hpp"
#include "prove/sshd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tessivar::ssh::prova {

// Runs the coroutine on the runtime and waits for its value (co_spawn wants a default-constructible result, hence
// the optional).
template <class T>
T aspetta(runtime::Runtime& rt, boost::asio::awaitable<T> a) {
    auto avvolta = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(a);
    };
    return std::move(*boost::asio::co_spawn(rt.executor(), avvolta(std::move(a)), boost::asio::use_future).get());
}

inline void aspetta(runtime::Runtime& rt, boost::asio::awaitable<void> a) {
    boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
}

struct HostNotiMemoria : HostNoti {
    struct Pin {
        std::string host;
        std::uint16_t porta;
        ChiaveNota chiave;
    };
    std::mutex mutex;
    std::vector<Pin> pin;
    std::optional<std::string> errore_salvataggio;

    std::vector<ChiaveNota> chiavi_note(const std::string& host, std::uint16_t porta) override {
        std::lock_guard lock(mutex);
        std::vector<ChiaveNota> note;
        for (const auto& p : pin)
            if (p.host == host && p.porta == porta) note.push_back(p.chiave);
        return note;
    }
    EsitoPin ricorda_host(const std::string& host, std::uint16_t porta, const std::string& tipo,
                          const std::string& impronta) override {
        std::lock_guard lock(mutex);
        pin.push_back({host, porta, {tipo == "ssh-rsa" ? "rsa-sha2-512" : tipo, impronta}});
        if (errore_salvataggio) return ErrorePin{*errore_salvataggio};
        return runtime::Vuoto{};
    }
};

// Collects a terminal channel's output and its end.
struct Raccolta {
    std::mutex mutex;
    std::condition_variable cambiato;
    std::string testo;
    std::uint64_t byte = 0;
    bool conserva = true;
    std::uint64_t pausa_oltre = UINT64_MAX;  // the first chunk past this many bytes asks for a pause
    bool in_pausa = false;
    bool finito = false;
    std::optional<std::uint32_t> codice;

    // The default limit is a guard against a hang, not a pace: each wait ends as soon as its condition holds.
    bool attendi(const std::function<bool()>& condizione,
                 std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return cambiato.wait_for(lock, limite, condizione);
    }
    bool attendi_testo(const std::string& atteso, std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        return attendi([&] { return testo.find(atteso) != std::string::npos; }, limite);
    }
    bool attendi_fine(std::chrono::milliseconds limite = std::chrono::seconds(60)) {
        return attendi([&] { return finito; }, limite);
    }
    // The channel output that lands here; the collector must outlive the channel.
    UscitaCanale uscita() {
        return {[this](std::vector<std::uint8_t> b) {
                    std::lock_guard lock(mutex);
                    byte += b.size();
                    if (conserva) testo.append(b.begin(), b.end());
                    cambiato.notify_all();
                    if (byte <= pausa_oltre || in_pausa) return true;
                    in_pausa = true;
                    return false;
                },
                [this](std::optional<std::uint32_t> c) {
                    std::lock_guard lock(mutex);
                    finito = true;
                    codice = c;
                    cambiato.notify_all();
                }};
    }
};

// The test user's password sign-in on 127.0.0.1:porta (the server itself, or a relay in front of it), with the
// server's host key pinned in `store` for that port.
inline PianoConnessione piano_password(const prove::Sshd& sshd, std::uint16_t porta,
                                       const std::shared_ptr<HostNotiMemoria>& store) {
    store->pin = {{"127.0.0.1", porta, {sshd.tipo_host(), sshd.impronta_host()}}};
    PianoConnessione p;
    p.host = "127.0.0.1";
    p.porta = porta;
    p.nome_utente = prove::Sshd::utente();
    p.autenticazione = AutPassword{Segreto::da_testo(std::string(prove::Sshd::password()))};
    p.host_noti = store;
    return p;
}

}  // namespace tessivar::ssh::prova
