#pragma once
// The window's way out to the page. The page keeps one call "tira" pending on the window's message handler, and
// the shell answers it with every message queued since, as one body in base64 (no script to parse per frame, no
// resource load): while the page handles one body, what arrives meanwhile gathers into the next one.
// Answers to command calls go back through the message handler's reply as well, after the messages queued before
// them.
// The queue is bounded by its senders: a message's receipt is kept until the page has handled the body that
// carried it (it calls "tira" again), and a session's screen task sends no frame while its last one is in flight.
// So the queue holds at most one screen frame per session (a full screen at most), besides the events and the
// answers of calls the page made.
// Every page call is answered exactly once: by its command, or with an error when its page is gone (loaded again,
// its web process ended, the window closed); a command's answer that comes later is dropped. WebKit and
// JavaScriptCore are touched on the GTK thread only.
// Whose JavaScript values these are: a script message's value and its context are WebKit's, lent for the signal's
// emission only; WebKit makes them in a context of its own, which it drops once the page has made no call for a
// while. The reply is ours when we take a reference to it, and it copies the value it is given at once, whatever
// context made it. So the shell keeps no context per call: every answer is made in one context, the one of the
// page's first call, which the shell keeps from then for the life of the process, and the answer's value is let go
// right after it is handed over. The shell never releases a JavaScriptCore context or virtual machine, so none is
// destroyed inside one of its callbacks (where, while values of that machine were still in use, it crashed the
// window).
#include "guscio/ponte.hpp"
#include "guscio/thread_gtk.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::guscio {

// The page's call that asks for its messages, as the message handler receives it.
inline constexpr std::string_view chiamata_tira = "tira";

// The body the page reads: records of one byte kind (0 bytes for a channel, 1 JSON for a channel, 2 an event),
// the page's callback id and the payload's length as little-endian 32-bit words, then the payload.
void aggiungi_record(std::vector<std::uint8_t>& corpo, const Messaggio& m);

class UscitaWebKit : public Uscita {
public:
    // From any thread.
    void spedisci(Messaggio messaggio) override;

    // On the GTK thread: holds a command call of the page (with a reference of its own to the reply) until its
    // answer; returns the number the answer goes by. `contesto` is the context of the call's value.
    std::uint64_t trattieni(WebKitScriptMessageReply* replica, JSCContext* contesto);

    // From any thread: the answer (JSON text) of a held call; dropped when the call was let go meanwhile.
    void rispondi(std::uint64_t numero, std::string testo);

    // On the GTK thread: the page asks for its messages. Answered at once when some are queued, else held until
    // some are.
    void tira(WebKitScriptMessageReply* replica, JSCContext* contesto);

    // On the GTK thread: a new page was loaded, or the old one's process ended. What was queued for the old page
    // is dropped and its held calls are answered with an error.
    void nuova_pagina();

    // On the GTK thread: the web view goes. As nuova_pagina, and nothing more is answered afterwards.
    void chiudi();

private:
    struct Risposta {
        std::uint64_t numero;
        std::string testo;
    };

    void consegna();
    void rispondi_ora();
    void lascia_tutte(const char* motivo);

    std::mutex mutex_;
    std::vector<std::uint8_t> corpo_;  // records not yet taken by the page
    std::vector<std::shared_ptr<void>> ricevute_;  // of the records in corpo_
    bool consegna_programmata_ = false;
    std::deque<Risposta> risposte_;
    bool risposte_programmate_ = false;
    // GTK thread only: the page's held call for its messages, the held command calls, whether the view is gone.
    WebKitScriptMessageReply* tira_ = nullptr;
    std::vector<std::shared_ptr<void>> consegnate_;  // receipts of the body the page is handling
    // The body being sent and its base64 text. Both keep their storage from frame to frame (corpo_ and riserva_
    // trade places), so a frame's trip through the shell touches no fresh memory.
    std::vector<std::uint8_t> riserva_;
    std::string testo_;
    std::unordered_map<std::uint64_t, WebKitScriptMessageReply*> in_attesa_;
    std::uint64_t prossimo_numero_ = 0;
    bool chiusa_ = false;
};

}  // namespace tessivar::guscio
