#pragma once
// The commands of the vault and the devices, registered with the dispatcher, and the engine of new services.
#include "nucleo/sincro/sincro.hpp"

namespace tessivar::nucleo {

class Applicazione;
class GestoreComandi;
struct Servizi;
struct StatoApp;

void registra_comandi_sincro(GestoreComandi& gestore);
// The sync-server client and the engine of new services, with the background loop started.
std::shared_ptr<Sincro> crea_sincro(StatoApp& s, Applicazione& app, const Servizi& servizi);

}  // namespace tessivar::nucleo
