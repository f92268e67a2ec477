#pragma once
// The screen task of a session and what it sends on the page's channel: binary screen frames (first byte 1) and
// JSON events (first byte 2), at most one frame every 16 ms, a full frame first and after every `Ridisegna`,
// the last frame before the end event. No frame leaves while the channel is not ready (the page has not taken the
// last one): the changes gather into the next.
//
// A screen frame, numbers little-endian: byte 1, the cursor byte (0 hidden, else its shape times 2 plus 1 when it
// lies in the view), the mode bits, 0; then 16 bits each: columns, lines, cursor column, cursor line in the view,
// number of rows, 0; then the view's offset into the history in 32 bits; then the rows. A row is its line and its
// number of extras (16 bits each); the character of each of its cells in the UTF-8 form (one byte for ASCII);
// runs of cells of one style; then each extra: column, byte length (16 bits each) and its UTF-8 text. A run is a
// varint (7 bits a byte, low first) holding its length above 3 bits that say which of foreground, background and
// attributes follow, each as a varint, where they differ from the run before (a row starts from the default
// colours and no attribute). A colour follows as its 24-bit value above its kind in 2 bits; kind 3 is followed by
// the whole colour word. A frame of every line (as many rows as lines) replaces all before it.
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
