#pragma once
// term_apri_locale: a connection kept only on this PC (Telnet server or serial port) opens as a terminal session;
// seriale_segnale changes a serial session's DTR or RTS line or sends a break.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <variant>

namespace tessivar::nucleo {

class GestoreComandi;
struct ErroreComando;

// The Telnet port of a record: 23 when "port" is absent or not a number; a number that is not a port (outside
// 1..65535, or not whole) is a bad form.
std::variant<std::uint16_t, ErroreComando> porta_telnet(const nlohmann::json& record);

void registra_comandi_locali(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
