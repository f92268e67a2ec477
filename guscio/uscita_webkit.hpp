#pragma once
// The window's way out to the page. The page keeps one request for "/__tessivar/uscita" open on the asset scheme,
// and the shell answers it with every message queued since, as one binary body the page reads as an ArrayBuffer
// (no base64, no script to parse per frame). A small batch (a typed key's echo) goes quicker as a short script,
// but only while no body is on its way, so that messages keep their order. Answers to command calls go back
// through the message handler's reply.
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

inline constexpr std::string_view percorso_uscita = "/__tessivar/uscita";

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

    // On the GTK thread: the page asks for its messages. Answered at once when some are queued, else held.
    void richiesta(WebKitURISchemeRequest* richiesta);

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

    WebKitWebView* vista_ = nullptr;
    std::mutex mutex_;
    std::vector<std::uint8_t> corpo_;  // records not yet taken by the page
    WebKitURISchemeRequest* attesa_ = nullptr;  // the page's held request (GTK thread only)
    bool in_volo_ = false;  // a body was handed over and the page has not asked again yet (GTK thread only)
    bool consegna_programmata_ = false;
    std::deque<Replica> risposte_;
    bool risposte_programmate_ = false;
};

}  // namespace tessivar::guscio
