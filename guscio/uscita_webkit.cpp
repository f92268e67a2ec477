#include "guscio/uscita_webkit.hpp"

namespace tessivar::guscio {

namespace {

using nlohmann::json;

// Up to this size a batch may go as a script; a row of 200 cells is 3.2 KB.
constexpr std::size_t massimo_script = 8 * 1024;

void aggiungi_u32(std::vector<std::uint8_t>& corpo, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) corpo.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

void finisci(WebKitURISchemeRequest* richiesta, std::vector<std::uint8_t> corpo) {
    auto* dati = new std::vector<std::uint8_t>(std::move(corpo));
    GBytes* byte = g_bytes_new_with_free_func(
        dati->data(), dati->size(), [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); }, dati);
    GInputStream* flusso = g_memory_input_stream_new_from_bytes(byte);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(flusso, static_cast<gint64>(g_bytes_get_size(byte)));
    webkit_uri_scheme_response_set_content_type(r, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(richiesta, r);
    g_object_unref(r);
    g_object_unref(flusso);
    g_bytes_unref(byte);
    g_object_unref(richiesta);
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
    bool come_script;
    {
        std::lock_guard lock(mutex_);
        consegna_programmata_ = false;
        if (corpo_.empty()) return;
        come_script = !in_volo_ && vista_ && corpo_.size() <= massimo_script;
        if (!come_script && !attesa_) return;  // the page's next request takes it
        corpo.swap(corpo_);
    }
    if (!come_script) {
        auto* richiesta = attesa_;
        attesa_ = nullptr;
        in_volo_ = true;
        return finisci(richiesta, std::move(corpo));
    }
    gchar* b64 = g_base64_encode(corpo.data(), corpo.size());
    std::string script = "window.__TESSIVAR_RICEVI__('";
    script += b64;
    script += "')";
    g_free(b64);
    webkit_web_view_evaluate_javascript(vista_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void UscitaWebKit::richiesta(WebKitURISchemeRequest* richiesta) {
    if (attesa_) finisci(attesa_, {});  // a page asks again only after its last answer: the old one is stale
    attesa_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(richiesta));
    in_volo_ = false;  // the page asks again once it has handled the last body
    consegna();
}

void UscitaWebKit::nuova_pagina() {
    {
        std::lock_guard lock(mutex_);
        corpo_.clear();
    }
    if (attesa_) {
        GError* errore = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page was loaded again");
        webkit_uri_scheme_request_finish_error(attesa_, errore);
        g_error_free(errore);
        g_object_unref(attesa_);
        attesa_ = nullptr;
    }
    in_volo_ = false;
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
