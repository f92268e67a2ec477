#pragma once
// The vault of whoever is signed in: its state, its creation and its opening.
#include "nucleo/sincro/giro.hpp"

namespace tessivar::nucleo {

// The vault state of whoever is signed in now.
boost::asio::awaitable<std::variant<StatoCassaforte, ErroreSync>> stato_cassaforte(Sincro& s);
// Creation in two steps (the recovery code is shown before anything reaches the server), and opening; each refused
// with altro_account while the local records belong to another account.
boost::asio::awaitable<std::variant<std::string, ErroreSync>> cassaforte_prepara(Sincro& s, Segreto password);
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> cassaforte_conferma(Sincro& s);
enum class ModoApertura : std::uint8_t { Password, Recupero };
boost::asio::awaitable<std::variant<RiepilogoSync, ErroreSync>> apri_cassaforte(Sincro& s, Segreto segreto,
                                                                              ModoApertura modo);

}  // namespace tessivar::nucleo
