#pragma once
// This device's registration with the sync server, its loss, and the device commands' bodies.
#include "nucleo/sincro/sincro.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::nucleo {

// A device id in one of the usual UUID text forms (32 digits, 36 with hyphens, in braces, after "urn:uuid:").
bool uuid_accettabile(std::string_view id);

boost::asio::awaitable<std::variant<nlohmann::json, ErroreSync>> elenca_dispositivi(Sincro& s);
boost::asio::awaitable<std::optional<ErroreSync>> collega_dispositivo(Sincro& s);
boost::asio::awaitable<std::optional<ErroreSync>> revoca_dispositivo(Sincro& s, std::string id);

boost::asio::awaitable<std::optional<ErroreSincro>> registra_dispositivo(Sincro& s, std::string uid, bool interattivo);
boost::asio::awaitable<void> dimentica_dispositivo(Sincro& s, std::string uid);

}  // namespace tessivar::nucleo
