#pragma once
// The screen task of a session and what it sends on the page's channel: binary screen frames (first byte 1) and
// JSON events (first byte 2), at most one frame every 16 ms, a full frame first and after every `Ridisegna`,
// the last frame before the end event. No frame leaves while the channel is not ready (the page has not taken the
// last one): the changes gather into the next.
#include "nucleo/sessioni/sessioni.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::nucleo {

inline constexpr std::chrono::nanoseconds intervallo_frame{16'000'000};

// The rows the page holds, by view line, as last sent.
using RigheInviate = std::vector<terminale::RigaSchermo>;

// The bytes of one frame; runs with the terminal lock held. Given the rows the page holds, a change frame leaves
// out each damaged row that is just as it was last sent (a program that rewrites the whole screen to change a few
// rows sends those few), and the rows sent are kept there.
std::vector<std::uint8_t> scrivi_frame(terminale::Terminale& t, bool completo, RigheInviate* inviate = nullptr);

// Byte 2 and the compact JSON text (keys sorted) as one message; a failed send is ignored.
void invia_evento(Canale& canale, const nlohmann::json& evento);
nlohmann::json evento_fine_codice(std::optional<std::uint32_t> codice);
nlohmann::json evento_fine_motivo(std::optional<std::string> motivo);

boost::asio::awaitable<void> compito_schermo(MittenteScrittura scrittura, std::shared_ptr<TerminaleCondiviso> terminale,
                                             RicevitoreMessaggi messaggi, std::shared_ptr<Canale> canale);

}  // namespace tessivar::nucleo
