#pragma once
// The device commands' bodies, the background loop, and the commands of
// the vault and the devices registered with the dispatcher.
#include "nucleo/sincro/giro.hpp"

#include <functional>

namespace tessivar::nucleo {

class Applicazione;
class GestoreComandi;
struct Servizi;
struct StatoApp;

// A device id in one of the usual UUID text forms (32 digits, 36 with hyphens, in braces, after "urn:uuid:").
bool uuid_accettabile(std::string_view id);

boost::asio::awaitable<std::variant<nlohmann::json, ErroreSync>> elenca_dispositivi(Sincro& s);
boost::asio::awaitable<std::optional<ErroreSync>> collega_dispositivo(Sincro& s);
boost::asio::awaitable<std::optional<ErroreSync>> revoca_dispositivo(Sincro& s, std::string id);

// Until the engine stops: after each archive change (and 1.2 s), one pass while the vault is ready, its outcome
// emitted.
using EmettiSync = std::function<void(nlohmann::json)>;
boost::asio::awaitable<void> ciclo_sync(std::shared_ptr<Sincro> s, EmettiSync emetti);
// The server announced counter `contatore`: wake the loop unless this PC already saw it and has nothing to send.
void su_novita(Sincro& s, const std::string& uid, std::uint64_t contatore);

void registra_comandi_sincro(GestoreComandi& gestore);
// The sync-server client and the engine of new services, with the background loop started.
std::shared_ptr<Sincro> crea_sincro(StatoApp& s, Applicazione& app, const Servizi& servizi);

}  // namespace tessivar::nucleo
