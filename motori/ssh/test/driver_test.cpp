// The driver thread's own lifetime: its last handle may be released by an operation it is running.
#include "motori/ssh/driver.hpp"
#include "prove/attendi.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessivar::ssh::interno {
namespace {

using namespace std::chrono_literals;

// Holds the only handle of its driver and answers once allowed: the handle is then released on the driver thread.
class UltimaMano final : public Operazione {
public:
    UltimaMano(std::shared_ptr<Driver> d, std::atomic<bool>& via, std::atomic<int>& finite)
        : d_(std::move(d)), via_(via), finite_(finite) {}
    ~UltimaMano() override { ++finite_; }
    bool avanza(Albero&, Istante) override { return via_.load(); }
    std::optional<Istante> scadenza() const override { return std::chrono::steady_clock::now() + 1ms; }

private:
    std::shared_ptr<Driver> d_;
    std::atomic<bool>& via_;
    std::atomic<int>& finite_;
};

TEST(Driver, UltimoRiferimentoRilasciatoSulSuoThread) {
    for (int giro = 0; giro < 20; ++giro) {
        std::atomic<bool> via = false;
        std::atomic<int> finite = 0;
        auto d = Driver::avvia();
        d->accoda(std::make_unique<UltimaMano>(d, via, finite));
        d.reset();
        via = true;
        prove::attendi_che([&] { return finite != 0; });
        ASSERT_EQ(finite, 1);
        std::this_thread::sleep_for(5ms);  // the thread goes on alone and ends (a sanitizer sees any freed read)
    }
}

}  // namespace
}  // namespace tessivar::ssh::interno
