#include "guscio/uscita_webkit.hpp"

#include "guscio/frame_compatto.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

// A body longer than this gives its storage back once sent (a file's chunk, a burst of output).
constexpr std::size_t corpo_tenuto = 1 << 20;

void aggiungi_u32(std::vector<std::uint8_t>& corpo, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) corpo.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// The tick, in seconds: a call for messages held through a whole tick without any is answered with null, so that
// the page calls at least every two ticks. WebKit lets go of the context it makes for the page's calls after about
// ten seconds without one, and makes a new one (with a new virtual machine) for the next call.
constexpr guint secondi_battito = 2;

// Returns `valore` (taking it over) on the call and lets go of the call.
void rispondi_e_lascia(Chiamata& c, JSCValue* valore) {
    verifica_thread_gtk("the answer to a page call");
    webkit_script_message_reply_return_value(c.replica, valore);
    g_object_unref(valore);
    webkit_script_message_reply_unref(std::exchange(c.replica, nullptr));
}

void rifiuta_e_lascia(Chiamata& c, const char* motivo) {
    verifica_thread_gtk("the refusal of a page call");
    webkit_script_message_reply_return_error_message(c.replica, motivo);
    webkit_script_message_reply_unref(std::exchange(c.replica, nullptr));
}

// The body as a JavaScript string. A reply carries no ArrayBuffer, so the bytes go as base64: ASCII text makes a
// one-byte-per-character string in JavaScriptCore at the cost of a copy, crosses to the web process as such, and
// the page turns it back into bytes natively. (Bytes above 127 as UTF-8 made a two-byte string instead, decoded
// character by character, about thirty times the cost here for a frame of 16 KB.)
// `testo` holds the text between calls; the string made from it is a copy.
JSCValue* valore_corpo(JSCContext* contesto, const std::vector<std::uint8_t>& corpo, std::string& testo) {
    testo.resize((corpo.size() / 3 + 1) * 4 + 4);
    gint stato = 0;
    gint resto = 0;
    auto n = g_base64_encode_step(corpo.data(), corpo.size(), FALSE, testo.data(), &stato, &resto);
    n += g_base64_encode_close(FALSE, testo.data() + n, &stato, &resto);
    testo.resize(n);
    GBytes* byte = g_bytes_new_static(testo.data(), testo.size());
    JSCValue* valore = jsc_value_new_string_from_bytes(contesto, byte);
    g_bytes_unref(byte);
    return valore;
}

}  // namespace

void aggiungi_record(std::vector<std::uint8_t>& corpo, const Messaggio& m) {
    if (m.tipo == Messaggio::Tipo::Binario) {
        // A screen frame crosses in its compact form, record kind 3: the page's bridge gives back its exact bytes.
        const std::size_t inizio = corpo.size();
        corpo.push_back(3);
        aggiungi_u32(corpo, m.destinatario);
        aggiungi_u32(corpo, 0);
        if (compatta_frame(m.byte, corpo)) {
            const auto n = static_cast<std::uint32_t>(corpo.size() - inizio - 9);
            for (int b = 0; b < 4; ++b) corpo[inizio + 5 + b] = static_cast<std::uint8_t>(n >> (8 * b));
            return;
        }
        corpo.resize(inizio);
    }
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
    // Grown by doubling: records that gather while the page is busy are not copied over and over.
    const std::size_t serve = corpo.size() + 9 + lunghezza;
    if (corpo.capacity() < serve) corpo.reserve(std::max(2 * corpo.capacity(), serve));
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
        if (messaggio.ricevuta) ricevute_.push_back(std::move(messaggio.ricevuta));
        avvia = !consegna_programmata_;
        consegna_programmata_ = true;
    }
    if (avvia) sul_thread_gtk([this] { consegna(); });
}

void UscitaWebKit::consegna() {
    verifica_thread_gtk("UscitaWebKit::consegna");
    {
        std::lock_guard lock(mutex_);
        consegna_programmata_ = false;
        if (corpo_.empty() || !tira_.replica) return;  // the page's next call takes it
        riserva_.swap(corpo_);  // corpo_ takes the last body's storage, emptied
        consegnate_.swap(ricevute_);
    }
    rispondi_e_lascia(tira_, valore_corpo(tira_.contesto, riserva_, testo_));
    riserva_.clear();
    if (riserva_.capacity() > corpo_tenuto) {
        std::vector<std::uint8_t>().swap(riserva_);
        std::string().swap(testo_);
    }
}

void UscitaWebKit::tira(WebKitScriptMessageReply* replica, JSCContext* contesto) {
    verifica_thread_gtk("UscitaWebKit::tira");
    consegnate_.clear();  // the page has handled the last body
    // A page calls again only after its last answer: an older call still held is stale.
    if (tira_.replica) rispondi_e_lascia(tira_, jsc_value_new_null(tira_.contesto));
    tira_ = {webkit_script_message_reply_ref(replica), tieni(contesto)};
    ++numero_tira_;
    if (chiusa_) return rifiuta_e_lascia(tira_, "the window is gone");
    if (battito_ == 0) battito_ = g_timeout_add_seconds(secondi_battito, batti, this);
    consegna();
}

gboolean UscitaWebKit::batti(gpointer dati) {
    auto& u = *static_cast<UscitaWebKit*>(dati);
    verifica_thread_gtk("UscitaWebKit::batti");
    // The call held since the last tick, a whole tick without messages, is answered with nothing.
    if (u.tira_.replica && u.numero_tira_ == u.tira_al_battito_)
        rispondi_e_lascia(u.tira_, jsc_value_new_null(u.tira_.contesto));
    u.tira_al_battito_ = u.numero_tira_;
    return G_SOURCE_CONTINUE;
}

JSCContext* UscitaWebKit::tieni(JSCContext* contesto) {
    if (std::find(contesti_.begin(), contesti_.end(), contesto) == contesti_.end())
        contesti_.push_back(JSC_CONTEXT(g_object_ref(contesto)));
    return contesto;
}

std::uint64_t UscitaWebKit::trattieni(WebKitScriptMessageReply* replica, JSCContext* contesto) {
    verifica_thread_gtk("UscitaWebKit::trattieni");
    Chiamata tenuta{webkit_script_message_reply_ref(replica), tieni(contesto)};
    const auto numero = ++prossimo_numero_;
    if (chiusa_)
        rifiuta_e_lascia(tenuta, "the window is gone");
    else
        in_attesa_.emplace(numero, tenuta);
    return numero;
}

void UscitaWebKit::rispondi(std::uint64_t numero, std::string testo) {
    bool avvia;
    {
        std::lock_guard lock(mutex_);
        risposte_.push_back({numero, std::move(testo)});
        avvia = !risposte_programmate_;
        risposte_programmate_ = true;
    }
    if (avvia) sul_thread_gtk([this] { rispondi_ora(); });
}

void UscitaWebKit::rispondi_ora() {
    verifica_thread_gtk("UscitaWebKit::rispondi_ora");
    std::deque<Risposta> risposte;
    {
        std::lock_guard lock(mutex_);
        risposte.swap(risposte_);
        risposte_programmate_ = false;
    }
    // Messages queued before an answer leave first, when the page is waiting for them.
    consegna();
    for (auto& r : risposte) {
        const auto chiamata = in_attesa_.find(r.numero);
        if (chiamata == in_attesa_.end()) continue;  // its page is gone, and the call was answered then
        auto c = chiamata->second;
        in_attesa_.erase(chiamata);
        rispondi_e_lascia(c, jsc_value_new_string(c.contesto, r.testo.c_str()));
    }
}

void UscitaWebKit::lascia_tutte(const char* motivo) {
    {
        std::lock_guard lock(mutex_);
        corpo_.clear();
        ricevute_.clear();
    }
    consegnate_.clear();
    if (tira_.replica) rifiuta_e_lascia(tira_, motivo);
    auto chiamate = std::move(in_attesa_);
    in_attesa_.clear();
    for (auto& [numero, c] : chiamate) rifiuta_e_lascia(c, motivo);
}

void UscitaWebKit::nuova_pagina() {
    verifica_thread_gtk("UscitaWebKit::nuova_pagina");
    lascia_tutte("the page was loaded again");
}

void UscitaWebKit::chiudi() {
    verifica_thread_gtk("UscitaWebKit::chiudi");
    chiusa_ = true;
    lascia_tutte("the window is gone");
    if (battito_ != 0) g_source_remove(std::exchange(battito_, 0));
}

}  // namespace tessivar::guscio
