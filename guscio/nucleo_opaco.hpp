#pragma once
// The core as the window shell sees it: made once, set up once, then fed command calls from any thread. Answers,
// channel messages and events leave through the seam types of invocazione.hpp; records, sessions and the runtime
// stay behind this handle.
#include "nucleo/lib/invocazione.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tessivar::guscio {

class NucleoOpaco {
public:
    explicit NucleoOpaco(nucleo::Applicazione& app);
    ~NucleoOpaco();
    NucleoOpaco(const NucleoOpaco&) = delete;
    NucleoOpaco& operator=(const NucleoOpaco&) = delete;

    // Finds the archive and builds the services; an error only when the data folder cannot be determined.
    std::optional<std::string> imposta();

    // One call of the page, answered through its responder.
    void invoca(nucleo::Invocazione invocazione);

private:
    struct Dentro;
    std::unique_ptr<Dentro> dentro_;
};

}  // namespace tessivar::guscio
