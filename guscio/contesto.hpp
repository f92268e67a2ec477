#pragma once
// The application context: the embedded page checked and its policy made, once, before the shell starts. It is
// built on a thread of its own with an 8 MiB stack that is joined at once.
#include <optional>
#include <string>

namespace tessivar::guscio {

struct ContestoApplicazione {
    std::string politica_indice;  // the policy "/index.html" is served with
};

// The context, or the reason the embedded assets cannot serve the page.
std::optional<ContestoApplicazione> costruisci_contesto(std::string& errore);

// Runs `costruisci_contesto` on the 8 MiB thread. Stops the program with "unable to create thread with 8MiB
// stack" when the thread cannot be made, and with exit status 101 when the context cannot be built.
ContestoApplicazione contesto_su_thread_dedicato();

}  // namespace tessivar::guscio
