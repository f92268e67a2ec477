#pragma once
// The fixture of the tests that talk to the real sync server: the executable's one provider and server (started at
// the first use), a runtime, and users signed in through the provider, a new user for each test.
#include "nucleo/account/account.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/test/pari_sync.hpp"
#include "motori/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

namespace tessivar::nucleo::prova {

class ProvaSync : public ::testing::Test {
protected:
    static PariSync& pari() {
        static PariSync p;
        return p;
    }
    // Runs the coroutine that `operazione` starts and answers its result. The operation captures only references
    // (g++ 12 destroys the by-value captures of a function object given to co_spawn twice).
    template <class A>
    auto esegui(A operazione) {
        return boost::asio::co_spawn(rt_.executor(), operazione(), boost::asio::use_future).get();
    }
    // A user name that no other test of this run has used.
    static std::string nuovo_utente(const char* prefisso) {
        static int n = 0;
        return std::string(prefisso) + std::to_string(++n) + "-" + std::to_string(::getpid());
    }
    // Signs `account` in as `utente`: the provider's saved sign-in is stored in `portachiavi` and restored.
    void accedi(Account& account, Portachiavi& portachiavi, const std::string& utente) {
        const auto salvato = pari().accesso_salvato(utente);
        EXPECT_TRUE(portachiavi.scrivi_segreto(
            voce_oidc, std::span(reinterpret_cast<const std::uint8_t*>(salvato.data()), salvato.size())));
        esegui([&] { return account.ripristina(); });
        EXPECT_EQ(account.uid_corrente(), utente);
    }

    runtime::Runtime rt_{2, 4};
};

}  // namespace tessivar::nucleo::prova
