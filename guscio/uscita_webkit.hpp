#pragma once
// The window's way out to the page. The page keeps one call "tira" pending on the window's message handler, and
// the shell answers it with every message queued since, as one body (no base64, no script to parse per frame, no
// resource load): while the page handles one body, what arrives meanwhile gathers into the next one.
// Answers to command calls go back through the message handler's reply as well, after the messages queued before
// them.
#include "guscio/ponte.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::guscio {

// Runs `f` on the GTK thread, in the order of the calls.
void sul_thread_gtk(std::function<void()> f);

// The page's call that asks for its messages, as the message handler receives it.
inline constexpr std::string_view chiamata_tira = "tira";

// The body the page reads: records of one byte kind (0 bytes for a channel, 1 JSON for a channel, 2 an event),
// the page's callback id and the payload's length as little-endian 32-bit words, then the payload.
void aggiungi_record(std::vector<std::uint8_t>& corpo, const Messaggio& m);

class UscitaWebKit : public Uscita {
public:
    void collega(WebKitWebView* vista) { vista_ = vista; }

    // From any thread.
    void spedisci(Messaggio messaggio) override;

    // Takes over one reference of each; from any thread.
    void rispondi(WebKitScriptMessageReply* replica, JSCContext* contesto, std::string testo);

    // On the GTK thread: the page asks for its messages (takes over one reference of each). Answered at once when
    // some are queued, else held until some are.
    void tira(WebKitScriptMessageReply* replica, JSCContext* contesto);

    // On the GTK thread: a new page was loaded; what was queued for the old one is dropped.
    void nuova_pagina();

private:
    struct Replica {
        WebKitScriptMessageReply* replica;
        JSCContext* contesto;
        std::string testo;
    };

    void consegna();
    void rispondi_ora();
    void lascia_tira();

    WebKitWebView* vista_ = nullptr;
    std::mutex mutex_;
    std::vector<std::uint8_t> corpo_;  // records not yet taken by the page
    // The page's held call for its messages (GTK thread only).
    WebKitScriptMessageReply* tira_ = nullptr;
    JSCContext* tira_contesto_ = nullptr;
    bool consegna_programmata_ = false;
    std::deque<Replica> risposte_;
    bool risposte_programmate_ = false;
};

}  // namespace tessivar::guscio
