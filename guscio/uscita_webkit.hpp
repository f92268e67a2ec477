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
// emission only. WebKit makes them in a context of its own, shared by the page's calls, which it lets go after
// about ten seconds without a call, making a new one (with a new JavaScriptCore virtual machine) for the next call.
// The reply is ours once we take a reference to it. Two rules follow, each one a crash of the window when broken:
// - an answer's value is made in the context of the call it answers: a value of another machine handed to a reply
//   corrupts the heap;
// - no machine the page's calls were made in is ever destroyed, by us or by WebKit's own timer: with its values
//   still in use, that crashes inside JavaScriptCore.
// So a held call keeps its context beside its reply, the shell takes one reference to every such context and
// keeps it for the life of the process, and a call for messages is answered with null once it has been held for a
// tick of two seconds without any, so that the page calls at least every four seconds and WebKit keeps one context
// for as long as the page lives.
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

// A page call held until its answer: its reply (with a reference of ours) and the context it came in.
struct Chiamata {
    WebKitScriptMessageReply* replica = nullptr;
    JSCContext* contesto = nullptr;
};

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
    // Keeps a reference to `contesto` for the life of the process (once for each context); returns it.
    JSCContext* tieni(JSCContext* contesto);
    static gboolean batti(gpointer dati);

    std::mutex mutex_;
    std::vector<std::uint8_t> corpo_;  // records not yet taken by the page
    std::vector<std::shared_ptr<void>> ricevute_;  // of the records in corpo_
    bool consegna_programmata_ = false;
    std::deque<Risposta> risposte_;
    bool risposte_programmate_ = false;
    // GTK thread only: the page's held call for its messages, the held command calls, whether the view is gone.
    Chiamata tira_;
    std::uint64_t numero_tira_ = 0;     // calls for messages so far
    std::uint64_t tira_al_battito_ = 0;  // numero_tira_ at the last tick
    guint battito_ = 0;                  // the tick's source
    std::vector<JSCContext*> contesti_;  // every context a call came in, each with a reference of ours
    std::vector<std::shared_ptr<void>> consegnate_;  // receipts of the body the page is handling
    // The body being sent and its base64 text. Both keep their storage from frame to frame (corpo_ and riserva_
    // trade places), so a frame's trip through the shell touches no fresh memory.
    std::vector<std::uint8_t> riserva_;
    std::string testo_;
    std::unordered_map<std::uint64_t, Chiamata> in_attesa_;
    std::uint64_t prossimo_numero_ = 0;
    bool chiusa_ = false;
};

}  // namespace tessivar::guscio
