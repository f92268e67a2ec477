#pragma once
// term_apri_locale: a connection kept only on this PC (Telnet server or serial port) opens as a terminal session;
// seriale_segnale changes a serial session's DTR or RTS line or sends a break.
#include "nucleo/lib/errore_comando.hpp"
#include "nucleo/lib/esito.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tessivar::nucleo {

class GestoreComandi;

// The Telnet port of a record: 23 when "port" is absent or not a number; a number that is not a port (outside
// 1..65535, or not whole) is a bad form.
EsitoComando<std::uint16_t> porta_telnet(const nlohmann::json& record);

void registra_comandi_locali(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
