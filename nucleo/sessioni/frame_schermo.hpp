#pragma once
// The screen task of a session and what it sends on the page's channel: binary screen frames (first byte 1) and
// JSON events (first byte 2), at most one frame every 16 ms, a full frame first and after every `Ridisegna`,
// the last frame before the end event. The replies to the remote side and the notices of each chunk of output
// leave as soon as it is fed, whatever the frame's deadline. No frame leaves while the channel is not ready (the
// page has not taken the last one): the changes gather into the next.
//
// A screen frame, numbers little-endian: byte 1, the cursor byte (0 hidden, else its shape times 2 plus 1 when it
// lies in the view), the mode bits, 0; then 16 bits each: columns, lines, cursor column, cursor line in the view,
// number of rows, 0; then the view's offset into the history in 32 bits; then the rows. A row is its line and its
// number of extras (16 bits each); its cells, as many as the columns, each four 32-bit words (character,
// foreground colour word, background colour word, attribute bits); then each extra: column, byte length (16 bits
// each) and its UTF-8 text. A full frame carries every line; a change frame the lines the model reports changed.
#include "nucleo/sessioni/sessioni.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::nucleo {

inline constexpr std::chrono::nanoseconds intervallo_frame{16'000'000};

// The bytes of one frame; runs with the terminal lock held.
std::vector<std::uint8_t> scrivi_frame(terminale::Terminale& t, bool completo);

// Appends one row in the frame's form.
void scrivi_riga(std::vector<std::uint8_t>& b, const terminale::RigaSchermo& r);

// Byte 2 and the compact JSON text (keys sorted) as one message; a failed send is ignored.
void invia_evento(Canale& canale, const nlohmann::json& evento);
nlohmann::json evento_fine_codice(std::optional<std::uint32_t> codice);
nlohmann::json evento_fine_motivo(std::optional<std::string> motivo);
// A link's end event from its engine's reason (absent for an ordinary end): the failure's text as `motivo`.
template <class Errore>
nlohmann::json evento_fine_link(const std::optional<Errore>& motivo) {
    return evento_fine_motivo(motivo ? std::optional<std::string>(motivo->messaggio()) : std::nullopt);
}

boost::asio::awaitable<void> compito_schermo(MittenteScrittura scrittura, std::shared_ptr<TerminaleCondiviso> terminale,
                                             RicevitoreMessaggi messaggi, std::shared_ptr<Canale> canale);

}  // namespace tessivar::nucleo
