#include "guscio/uscita_webkit.hpp"

#include <utility>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

void aggiungi_u32(std::vector<std::uint8_t>& corpo, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) corpo.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// Answers the page's call with `corpo` and lets go of the call and its context. A reply carries no ArrayBuffer, so
// the bytes go as a string of one character per byte (code 0-255, as UTF-8 here), which the page copies back into
// bytes without parsing anything.
void rispondi_con_corpo(WebKitScriptMessageReply* replica, JSCContext* contesto, const std::vector<std::uint8_t>& corpo) {
    auto* testo = static_cast<std::uint8_t*>(g_malloc(corpo.size() * 2 + 1));
    std::size_t n = 0;
    for (const std::uint8_t b : corpo) {
        if (b < 0x80) {
            testo[n++] = b;
        } else {
            testo[n++] = static_cast<std::uint8_t>(0xC0 | (b >> 6));
            testo[n++] = static_cast<std::uint8_t>(0x80 | (b & 0x3F));
        }
    }
    GBytes* byte = g_bytes_new_take(testo, n);
    JSCValue* valore = jsc_value_new_string_from_bytes(contesto, byte);
    g_bytes_unref(byte);
    webkit_script_message_reply_return_value(replica, valore);
    g_object_unref(valore);
    webkit_script_message_reply_unref(replica);
    g_object_unref(contesto);
}

}  // namespace

void sul_thread_gtk(std::function<void()> f) {
    // Ahead of drawing and other default work of the GTK thread: a typed key's echo waits for nothing.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_HIGH,
        [](gpointer dati) -> gboolean {
            (*static_cast<std::function<void()>*>(dati))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer dati) { delete static_cast<std::function<void()>*>(dati); });
}

void aggiungi_record(std::vector<std::uint8_t>& corpo, const Messaggio& m) {
    const auto testo = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string json_testo;
    std::uint8_t tipo = 0;
    if (m.tipo == Messaggio::Tipo::Json) {
        tipo = 1;
        json_testo = testo(m.valore);
    } else if (m.tipo == Messaggio::Tipo::Evento) {
        tipo = 2;
        json_testo = testo(m.valore);
    }
    const std::size_t lunghezza = tipo == 0 ? m.byte.size() : json_testo.size();
    corpo.reserve(corpo.size() + 9 + lunghezza);
    corpo.push_back(tipo);
    aggiungi_u32(corpo, m.destinatario);
    aggiungi_u32(corpo, static_cast<std::uint32_t>(lunghezza));
    if (tipo == 0)
        corpo.insert(corpo.end(), m.byte.begin(), m.byte.end());
    else
        corpo.insert(corpo.end(), json_testo.begin(), json_testo.end());
}

void UscitaWebKit::spedisci(Messaggio messaggio) {
    bool avvia;
    {
        std::lock_guard lock(mutex_);
        aggiungi_record(corpo_, messaggio);
        avvia = !consegna_programmata_;
        consegna_programmata_ = true;
    }
    if (avvia) sul_thread_gtk([this] { consegna(); });
}

void UscitaWebKit::consegna() {
    std::vector<std::uint8_t> corpo;
    {
        std::lock_guard lock(mutex_);
        consegna_programmata_ = false;
        if (corpo_.empty() || !tira_) return;  // the page's next call takes it
        corpo.swap(corpo_);
    }
    auto* replica = std::exchange(tira_, nullptr);
    rispondi_con_corpo(replica, std::exchange(tira_contesto_, nullptr), corpo);
}

void UscitaWebKit::tira(WebKitScriptMessageReply* replica, JSCContext* contesto) {
    lascia_tira();  // a page calls again only after its last answer: the old call is stale
    tira_ = replica;
    tira_contesto_ = contesto;
    consegna();
}

void UscitaWebKit::lascia_tira() {
    if (!tira_) return;
    JSCValue* nulla = jsc_value_new_null(tira_contesto_);
    webkit_script_message_reply_return_value(tira_, nulla);
    g_object_unref(nulla);
    webkit_script_message_reply_unref(std::exchange(tira_, nullptr));
    g_object_unref(std::exchange(tira_contesto_, nullptr));
}

void UscitaWebKit::nuova_pagina() {
    {
        std::lock_guard lock(mutex_);
        corpo_.clear();
    }
    // The old page's call is gone with it.
    if (tira_) {
        webkit_script_message_reply_unref(std::exchange(tira_, nullptr));
        g_object_unref(std::exchange(tira_contesto_, nullptr));
    }
}

void UscitaWebKit::rispondi(WebKitScriptMessageReply* replica, JSCContext* contesto, std::string testo) {
    bool avvia;
    {
        std::lock_guard lock(mutex_);
        risposte_.push_back(Replica{replica, contesto, std::move(testo)});
        avvia = !risposte_programmate_;
        risposte_programmate_ = true;
    }
    if (avvia) sul_thread_gtk([this] { rispondi_ora(); });
}

void UscitaWebKit::rispondi_ora() {
    std::deque<Replica> risposte;
    {
        std::lock_guard lock(mutex_);
        risposte.swap(risposte_);
        risposte_programmate_ = false;
    }
    // Messages queued before an answer leave first, when the page is waiting for them.
    consegna();
    for (auto& r : risposte) {
        JSCValue* valore = jsc_value_new_string(r.contesto, r.testo.c_str());
        webkit_script_message_reply_return_value(r.replica, valore);
        g_object_unref(valore);
        webkit_script_message_reply_unref(r.replica);
        g_object_unref(r.contesto);
    }
}

}  // namespace tessivar::guscio
