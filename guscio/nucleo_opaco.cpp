/*
 * Forwards set-up and command calls to the core object held in Dentro, which is defined here so
 * that the header needs only its name.
 */
#include "guscio/nucleo_opaco.hpp"

#include "nucleo/lib/nucleo.hpp"

namespace tessivar::guscio {

struct NucleoOpaco::Dentro {
    explicit Dentro(nucleo::Applicazione& app) : nucleo(app) {}
    nucleo::Nucleo nucleo;
};

NucleoOpaco::NucleoOpaco(nucleo::Applicazione& app) : dentro_(std::make_unique<Dentro>(app)) {}

// Defaulted here because unique_ptr can delete Dentro only where the type is complete.
NucleoOpaco::~NucleoOpaco() = default;

std::optional<std::string> NucleoOpaco::imposta() { return dentro_->nucleo.imposta_app(); }

void NucleoOpaco::invoca(nucleo::Invocazione invocazione) { dentro_->nucleo.invoca(std::move(invocazione)); }

}  // namespace tessivar::guscio
