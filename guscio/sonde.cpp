/*
 * Registers test commands on the bridge that exercise channels, events, the clipboard, delayed
 * answers and native dialogs. Commands that may block or wait hand their work to a detached
 * thread, and those that inspect GTK windows go through `sul_thread_gtk`, so the thread carrying
 * the page's calls stays free. Each of these tasks keeps its own shared pointer to the responder,
 * because the invocation may be gone when the answer is ready.
 */
#include "guscio/sonde.hpp"

#include "guscio/dialoghi.hpp"
#include "guscio/thread_gtk.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

// Before each message the sender polls `pronto` up to 10,000 times, one millisecond apart, and
// then sends anyway, so a page that stops reading delays the run but cannot hang it forever.
void prova_canale(const json& argomenti, nucleo::Invocazione& inv) {
    auto canale = inv.canale(argomenti.value("canale", json()));
    const auto quanti = argomenti.value("quanti", 0u);
    // At least four bytes, since the message number fills the first four.
    const auto dimensione = std::max<std::size_t>(argomenti.value("dimensione", 4u), 4);
    const auto intervallo = std::chrono::milliseconds(argomenti.value("intervallo_ms", 0u));
    if (!canale || quanti > 10000 || dimensione > 16 * 1024 * 1024)
        return inv.risposta->rifiuta("prova_canale: bad arguments");
    std::thread([canale, quanti, dimensione, intervallo, risposta = inv.risposta] {
        const auto inizio = std::chrono::steady_clock::now();
        for (std::uint32_t n = 0; n < quanti; ++n) {
            // Deadlines are counted from the start, not from the last message: with an interval of
            // 20 ms, message 3 is due at 60 ms. A late message does not push back the later ones,
            // which catch up.
            std::this_thread::sleep_until(inizio + n * intervallo);
            // As a screen task does: nothing more while the page has not taken what was sent.
            for (int i = 0; i < 10'000 && !canale->pronto(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<std::uint8_t> dati(dimensione);
            // The pattern lets the receiver check every position: message 2 has (2 + 40 * 7) mod
            // 256 = 26 at byte 40.
            for (std::size_t i = 0; i < dimensione; ++i) dati[i] = static_cast<std::uint8_t>(n + i * 7);
            // Overwrites the start of the pattern with the number, lowest byte first: message 300
            // begins 44, 1, 0, 0.
            for (int b = 0; b < 4; ++b) dati[b] = static_cast<std::uint8_t>(n >> (8 * b));
            canale->invia_binario(std::move(dati));
        }
        // Sent after the last binary message and before the answer, so it marks the end of the
        // channel's data; with `quanti` 0 it is the only message.
        canale->invia_json({{"fine", quanti}});
        risposta->risolvi(quanti);
    }).detach();
}

void prova_riporta(const json& argomenti, nucleo::Invocazione& inv) {
    const std::string riga = json{{"prova", argomenti}}.dump() + "\n";
    std::fwrite(riga.data(), 1, riga.size(), stdout);
    std::fflush(stdout);
    inv.risposta->risolvi(nullptr);
}

// Answers after `ms` milliseconds from a thread of its own: a call that is still pending when the page goes.
void prova_lenta(const json& argomenti, nucleo::Invocazione& inv) {
    // The cap bounds how long the detached thread lives: a request for 90,000 ms waits 60,000.
    const auto attesa = std::chrono::milliseconds(std::min(argomenti.value("ms", 0u), 60'000u));
    std::thread([attesa, valore = argomenti.value("valore", json()), risposta = inv.risposta] {
        std::this_thread::sleep_for(attesa);
        risposta->risolvi(valore);
    }).detach();
}

void rispondi_lettura(nucleo::Applicazione& servizi, nucleo::Risposta& risposta) {
    auto letto = servizi.leggi_appunti();
    if (letto)
        risposta.risolvi(*letto);
    else
        risposta.rifiuta(letto.errore().testo);
}

}  // namespace

// The commands keep references to `servizi`, and one to `ponte`, and detached threads may still
// use the services later, so both must outlive every command that is running.
void aggiungi_sonde(Ponte& ponte, nucleo::Applicazione& servizi) {
    // Writes `testo` on the clipboard and answers what it then reads.
    ponte.aggiungi_comando("prova_appunti", [&servizi](const json& argomenti, nucleo::Invocazione& inv) {
        std::thread([&servizi, testo = argomenti.value("testo", std::string()), risposta = inv.risposta] {
            // A failed write answers with its own error and skips the read, so the call is
            // answered only once.
            if (auto scritto = servizi.scrivi_appunti(testo); !scritto) return risposta->rifiuta(scritto.errore().testo);
            rispondi_lettura(servizi, *risposta);
        }).detach();
    });
    ponte.aggiungi_comando("prova_appunti_leggi", [&servizi](const json&, nucleo::Invocazione& inv) {
        std::thread([&servizi, risposta = inv.risposta] { rispondi_lettura(servizi, *risposta); }).detach();
    });
    ponte.aggiungi_comando("prova_evento", [&ponte](const json& argomenti, nucleo::Invocazione& inv) {
        // The event is handed to the bridge before the call is answered.
        ponte.emetti(argomenti.value("evento", std::string()), argomenti.value("dati", json()));
        inv.risposta->risolvi(nullptr);
    });
    ponte.aggiungi_comando("prova_canale", prova_canale);
    ponte.aggiungi_comando("prova_riporta", prova_riporta);
    ponte.aggiungi_comando("prova_lenta", prova_lenta);
    // The file chooser, as a command that opens it would: its answer waits for the person.
    ponte.aggiungi_comando("prova_dialogo", [&servizi](const json&, nucleo::Invocazione& inv) {
        std::thread([&servizi, risposta = inv.risposta] {
            const auto scelta = servizi.dialogo_apri();
            if (!scelta) return risposta->rifiuta(scelta.errore().testo);
            // There are two levels: the outer result tells whether the dialog worked, the inner
            // optional whether something was chosen. A dismissed dialog is therefore a success
            // with null, not an error.
            risposta->risolvi(*scelta ? json(**scelta) : json());
        }).detach();
    });
    ponte.aggiungi_comando("prova_dialoghi", [](const json&, nucleo::Invocazione& inv) {
        // GTK may be used only from its own thread, so the count and the answer both happen there.
        sul_thread_gtk([risposta = inv.risposta] { risposta->risolvi(dialoghi_aperti_gtk()); });
    });
    // The Save dialog, as a download opens it, with `nome` suggested.
    ponte.aggiungi_comando("prova_salva", [&servizi](const json& argomenti, nucleo::Invocazione& inv) {
        std::thread([&servizi, nome = argomenti.value("nome", std::string()), risposta = inv.risposta] {
            const auto scelta = servizi.dialogo_salva(nome);
            if (!scelta) return risposta->rifiuta(scelta.errore().testo);
            risposta->risolvi(*scelta ? json(**scelta) : json());
        }).detach();
    });
    // What each file chooser on screen shows: its folder (null when it has none) and the name in its name field.
    ponte.aggiungi_comando("prova_dialoghi_scelta", [](const json&, nucleo::Invocazione& inv) {
        sul_thread_gtk([risposta = inv.risposta] {
            json scelte = json::array();
            GList* finestre = gtk_window_list_toplevels();
            for (GList* f = finestre; f; f = f->next) {
                // GTK's list holds every toplevel window, including hidden ones and those that are
                // not file choosers.
                if (!GTK_IS_FILE_CHOOSER(f->data) || !gtk_widget_get_visible(GTK_WIDGET(f->data))) continue;
                auto* scelta = GTK_FILE_CHOOSER(f->data);
                // Both keys start as null, so they are present even when GTK returns no folder or
                // name.
                json voce{{"cartella", nullptr}, {"nome", nullptr}};
                if (gchar* c = gtk_file_chooser_get_current_folder(scelta)) {
                    voce["cartella"] = c;
                    g_free(c);
                }
                if (gchar* n = gtk_file_chooser_get_current_name(scelta)) {
                    voce["nome"] = n;
                    g_free(n);
                }
                scelte.push_back(std::move(voce));
            }
            // Frees the list only; the windows in it belong to GTK. The folder and name strings
            // are copies owned by the caller, hence their `g_free` above.
            g_list_free(finestre);
            risposta->risolvi(scelte);
        });
    });
}

}  // namespace tessivar::guscio
