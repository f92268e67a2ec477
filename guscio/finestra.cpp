/*
 * Runs the desktop window: a GTK application with one WebKit view that loads the packaged page
 * over its own scheme. Startup builds the core and the bridge, and activation creates the window
 * or brings it back. A page message reaches su_messaggio, which parks its reply in UscitaWebKit
 * and passes the command through Ponte; the answer returns through RispostaWebKit. The core's
 * service calls go the other way: they post work to the GTK thread and wait for it. Guscio is the
 * state the signal handlers share, and its window and view pointers turn null when the window is
 * destroyed.
 */
#include "guscio/dialoghi.hpp"
#include "guscio/finestra.hpp"

#include "guscio/ponte.hpp"
#include "guscio/risorse.hpp"
#include "guscio/uscita_webkit.hpp"
#include "nucleo/lib/json_limitato.hpp"
#ifdef TESSIVAR_PROVE
#include "guscio/sonde.hpp"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

// Used both as the GTK application id, by which a second start finds the running one, and as the
// window's icon name.
constexpr const char* identificatore = "eu.varn.tessivar.desktop";
constexpr int larghezza_iniziale = 1240, altezza_iniziale = 800;
constexpr int larghezza_minima = 760, altezza_minima = 480;
// A service call that the GTK thread does not serve in this time is answered with an error instead of hanging.
constexpr auto attesa_servizio = std::chrono::seconds(5);
// Given whenever chiedi_a_gtk comes back empty, which means that its wait ran out.
constexpr const char* servizio_assente = "the window is gone";

bool della_pagina(const char* uri) {
    const std::string origine = std::string(origine_pagina) + "/";
    return uri && std::string_view(uri).starts_with(origine);
}

// A command call's answer, from any thread, once; a command that ends without one answers with an error.
class RispostaWebKit : public nucleo::Risposta {
public:
    RispostaWebKit(UscitaWebKit& uscita, std::uint64_t numero) : uscita_(uscita), numero_(numero) {}
    ~RispostaWebKit() override { rispondi({{"err", "the command ended without an answer"}}); }
    void risolvi(const json& valore) override { rispondi({{"ok", valore}}); }
    void rifiuta(const json& valore) override { rispondi({{"err", valore}}); }

private:
    void rispondi(const json& esito) {
        // exchange returns the old value, so the first answer sees false and is sent, and later
        // ones see true and stop here. The destructor relies on this: after a normal answer its
        // error goes nowhere.
        if (fatto_.exchange(true)) return;
        // With `replace`, invalid UTF-8 in a value becomes the replacement character. The default
        // handler would throw, and this also runs from the destructor, where an exception would
        // end the program.
        uscita_.rispondi(numero_, esito.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    UscitaWebKit& uscita_;
    std::uint64_t numero_;
    std::atomic<bool> fatto_{false};
};

struct Guscio;

class FinestraGtk : public Finestra {
public:
    explicit FinestraGtk(Guscio& g) : g_(g) {}
    void minimizza() override;
    void alterna_massimizzata() override;
    void chiudi() override;
    void inizia_trascinamento() override;

private:
    Guscio& g_;
};

class ServiziGtk : public nucleo::Applicazione {
public:
    explicit ServiziGtk(Guscio& g) : g_(g) {}
    void emetti(const std::string& evento, const json& dati) override;
    nucleo::EsitoServizio scrivi_appunti(const std::string& testo) override;
    nucleo::EsitoTestoServizio leggi_appunti() override;
    nucleo::EsitoServizio apri_url(const std::string& indirizzo) override;
    nucleo::SceltaFile dialogo_apri() override;
    nucleo::SceltaFile dialogo_salva(const std::string& nome) override;

private:
    Guscio& g_;
};

// The last mouse press over the view, kept because a window move has to be started with the
// button, position and time of a real event. The position is relative to the screen's root, not to
// the window.
struct Pressione {
    guint tasto = 0;
    gint x = 0, y = 0;
    guint32 tempo = 0;
};

// `azioni` and `servizi` keep a reference to the Guscio that contains them, so it must stay at one
// address. `opzioni` is a reference too: the caller's options must outlive their last use here.
struct Guscio {
    explicit Guscio(const OpzioniFinestra& o) : opzioni(o), azioni(*this), servizi(*this) {}
    const OpzioniFinestra& opzioni;
    GtkApplication* app = nullptr;
    GtkWindow* finestra = nullptr;
    WebKitWebView* vista = nullptr;
    UscitaWebKit uscita;
    FinestraGtk azioni;
    ServiziGtk servizi;
    std::unique_ptr<NucleoOpaco> nucleo;
    std::unique_ptr<Ponte> ponte;
    std::optional<Pressione> ultima_pressione;
    // Set at the first committed load and not reset; from then on su_politica lets only reloads
    // through.
    bool pagina_caricata = false;
    // The exit status esegui returns when the event loop itself ends with 0.
    int esito = 0;
};

void FinestraGtk::minimizza() {
    verifica_thread_gtk("FinestraGtk::minimizza");
    if (g_.finestra) gtk_window_iconify(g_.finestra);
}

void FinestraGtk::alterna_massimizzata() {
    verifica_thread_gtk("FinestraGtk::alterna_massimizzata");
    if (!g_.finestra) return;
    if (gtk_window_is_maximized(g_.finestra))
        gtk_window_unmaximize(g_.finestra);
    else
        gtk_window_maximize(g_.finestra);
}

void FinestraGtk::chiudi() {
    verifica_thread_gtk("FinestraGtk::chiudi");
    // An open file dialog's grab would swallow the close.
    chiudi_dialoghi_gtk();
    if (g_.finestra) gtk_window_close(g_.finestra);
}

void FinestraGtk::inizia_trascinamento() {
    verifica_thread_gtk("FinestraGtk::inizia_trascinamento");
    // Before any press there is no event to start the drag from, so the request is dropped.
    if (!g_.finestra || !g_.ultima_pressione) return;
    const auto& p = *g_.ultima_pressione;
    gtk_window_begin_move_drag(g_.finestra, static_cast<gint>(p.tasto), p.x, p.y, p.tempo);
}

void ServiziGtk::emetti(const std::string& evento, const json& dati) {
    // su_avvio builds the core before the bridge, so an event sent while the core is being
    // constructed finds no bridge and is dropped.
    if (g_.ponte) g_.ponte->emetti(evento, dati);
}

// Runs `lavoro` on the GTK thread and waits for the value it hands to its promise.
template <typename T>
std::optional<T> chiedi_a_gtk(std::function<void(std::shared_ptr<std::promise<T>>)> lavoro) {
    // The queued work and this function share the promise. Work that runs after the wait has
    // expired still sets a live promise that nobody reads, and work dropped without running shows
    // up as a timeout, not as a broken_promise exception.
    auto promessa = std::make_shared<std::promise<T>>();
    auto futuro = promessa->get_future();
    sul_thread_gtk([lavoro = std::move(lavoro), promessa] { lavoro(promessa); });
    if (futuro.wait_for(attesa_servizio) != std::future_status::ready) return std::nullopt;
    return futuro.get();
}

nucleo::EsitoServizio ServiziGtk::scrivi_appunti(const std::string& testo) {
    // The text is captured by value: after a timeout the caller may be gone while the work is
    // still queued.
    const auto fatto = chiedi_a_gtk<bool>([testo](auto promessa) {
        GtkClipboard* appunti = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(appunti, testo.data(), static_cast<gint>(testo.size()));
        promessa->set_value(true);
    });
    if (!fatto) return nucleo::ErroreServizio{servizio_assente};
    return runtime::Vuoto{};
}

nucleo::EsitoTestoServizio ServiziGtk::leggi_appunti() {
    using Esito = nucleo::EsitoTestoServizio;
    const auto letto = chiedi_a_gtk<Esito>([](auto promessa) {
        // GTK's callback takes a single pointer, so the shared promise is boxed on the heap. The
        // callback puts the box into a unique_ptr, which frees it whether or not there is text.
        // The contents arrive through the main loop, so this work returns without waiting and the
        // promise is set later.
        auto* dati = new std::shared_ptr<std::promise<Esito>>(std::move(promessa));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* testo, gpointer d) {
                std::unique_ptr<std::shared_ptr<std::promise<Esito>>> p(
                    static_cast<std::shared_ptr<std::promise<Esito>>*>(d));
                // Null means that the clipboard has no text to give; an empty string is a valid
                // result and is returned as such.
                if (testo)
                    (*p)->set_value(Esito(std::string(testo)));
                else
                    (*p)->set_value(Esito(nucleo::ErroreServizio{"the clipboard holds no text"}));
            },
            dati);
    });
    if (!letto) return nucleo::ErroreServizio{servizio_assente};
    return *letto;
}

// The desktop's default handler for the address; where the desktop names none, xdg-open, started with an argument
// vector (never through a shell). The address itself is never logged: a sign-in page's carries its state.
nucleo::EsitoServizio apri_con_sistema(const std::string& indirizzo) {
    GError* errore = nullptr;
    if (g_app_info_launch_default_for_uri(indirizzo.c_str(), nullptr, &errore)) return runtime::Vuoto{};
    // The first failure's message is kept for the caller. If xdg-open cannot be started either,
    // its own error is freed and this one is returned.
    std::string testo = errore ? errore->message : "cannot open the address";
    if (errore) g_error_free(errore);
    // GLib wants the error pointer null before it is passed to another call.
    errore = nullptr;
    gchar* argomenti[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(indirizzo.c_str()), nullptr};
    const auto modi = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // Success here means that xdg-open was started, not that it opened the address; its exit
    // status is not read.
    if (g_spawn_async(nullptr, argomenti, nullptr, modi, nullptr, nullptr, nullptr, &errore)) return runtime::Vuoto{};
    if (errore) g_error_free(errore);
    return nucleo::ErroreServizio{std::move(testo)};
}

nucleo::EsitoServizio ServiziGtk::apri_url(const std::string& indirizzo) {
    const auto esito = chiedi_a_gtk<nucleo::EsitoServizio>(
        [indirizzo](auto promessa) { promessa->set_value(apri_con_sistema(indirizzo)); });
    if (!esito) return nucleo::ErroreServizio{servizio_assente};
    return *esito;
}

nucleo::SceltaFile ServiziGtk::dialogo_apri() {
    // The parent is looked up when the dialog is made, on the GTK thread, so a window destroyed in
    // the meantime gives null and not a stale pointer. Unlike the other services, this wait has no
    // time limit.
    return dialogo_apri_gtk([this] { return g_.finestra; });
}

nucleo::SceltaFile ServiziGtk::dialogo_salva(const std::string& nome) {
    return dialogo_salva_gtk([this] { return g_.finestra; }, nome);
}

bool collegamento_esterno(const std::string& url) {
    for (const char* schema : {"http:", "https:", "mailto:", "tel:"})
        if (url.starts_with(schema)) return true;
    return false;
}

// Returns FALSE for a message it does not take. TRUE tells WebKit that the reply will be used, now
// or later, so each path that returns it first hands `replica` to UscitaWebKit.
gboolean su_messaggio(WebKitUserContentManager*, JSCValue* valore, WebKitScriptMessageReply* replica, gpointer dati) {
    verifica_thread_gtk("the page's message handler");
    auto& g = *static_cast<Guscio*>(dati);
    // Only the packaged page may reach the core.
    if (!g.vista || !della_pagina(webkit_web_view_get_uri(g.vista)) || !jsc_value_is_string(valore)) return FALSE;
    gchar* testo = jsc_value_to_string(valore);
    // The page's pull is recognised before any JSON is read, and its reply goes to `tira` without
    // a call number or a RispostaWebKit.
    if (testo == chiamata_tira) {
        g_free(testo);
        g.uscita.tira(replica, jsc_value_get_context(valore));
        return TRUE;
    }
    json msg = nucleo::leggi_json_limitato(testo);
    g_free(testo);
    // Made before the message is checked, so every path below has something to answer with. If the
    // last owner lets go of it unanswered, its destructor sends the error.
    std::shared_ptr<nucleo::Risposta> risposta =
        std::make_shared<RispostaWebKit>(g.uscita, g.uscita.trattieni(replica, jsc_value_get_context(valore)));
    if (!msg.is_object()) {
        risposta->rifiuta("unreadable call");
        return TRUE;
    }
    // Links are opened here without the core. The page gets null in every case, also when the
    // scheme is refused or the launch fails.
    if (const auto apri = msg.find("apri"); apri != msg.end()) {
        if (apri->is_string() && collegamento_esterno(*apri)) {
            GError* errore = nullptr;
            if (!g_app_info_launch_default_for_uri(apri->get<std::string>().c_str(), nullptr, &errore) && errore) {
                std::fprintf(stderr, "tessivar: cannot open %s: %s\n", apri->get<std::string>().c_str(),
                             errore->message);
                g_error_free(errore);
            }
        }
        risposta->risolvi(nullptr);
        return TRUE;
    }
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || !g.ponte) {
        risposta->rifiuta("unreadable call");
        return TRUE;
    }
    // Only the key's presence counts, so `{"grezzi": false}` sets it as well. Any `args` beside it
    // are then ignored and the command gets an empty object, as it does when `args` is absent.
    const bool grezzi = msg.contains("grezzi");
    json argomenti = json::object();
    if (auto args = msg.find("args"); args != msg.end() && !grezzi) argomenti = std::move(*args);
    g.ponte->chiama(cmd->get<std::string>(), std::move(argomenti), grezzi, std::move(risposta));
    return TRUE;
}

// The page never leaves its origin: links, dropped files and history moves are refused; only the first load and
// an explicit reload of the page itself go through.
gboolean su_politica(WebKitWebView*, WebKitPolicyDecision* decisione, WebKitPolicyDecisionType tipo, gpointer dati) {
    verifica_thread_gtk("the navigation policy");
    auto& g = *static_cast<Guscio*>(dati);
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decisione);
        return TRUE;
    }
    // FALSE leaves the other decisions, such as those on responses, to WebKit's default handling.
    if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* azione =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decisione));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(azione));
    const bool ricarica = webkit_navigation_action_get_navigation_type(azione) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    // For example, the first `/index.html` passes because nothing has been committed yet. A later
    // link to the same address is refused, while a reload of it passes. An address outside the
    // origin fails in both cases.
    if (della_pagina(uri) && (!g.pagina_caricata || ricarica))
        webkit_policy_decision_use(decisione);
    else
        webkit_policy_decision_ignore(decisione);
    return TRUE;
}

void su_caricamento(WebKitWebView*, WebKitLoadEvent evento, gpointer dati) {
    auto& g = *static_cast<Guscio*>(dati);
    // Commit is the moment the new document replaces the old one. Replies still held belong to the
    // old document, so the output and then the bridge are told to start afresh; this happens on
    // the first load too.
    if (evento != WEBKIT_LOAD_COMMITTED) return;
    g.pagina_caricata = true;
    g.uscita.nuova_pagina();
    if (g.ponte) g.ponte->nuova_pagina();
}

// The page's process ended: its calls are gone with it, and a reload starts a new page.
void su_fine_processo(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer dati) {
    auto& g = *static_cast<Guscio*>(dati);
    // `pagina_caricata` stays true, so the page can come back only through a navigation of the
    // reload type.
    g.uscita.nuova_pagina();
    if (g.ponte) g.ponte->nuova_pagina();
}

gboolean su_pressione(GtkWidget*, GdkEventButton* evento, gpointer dati) {
    auto& g = *static_cast<Guscio*>(dati);
    // A double click comes as further events of its own, and the latest one replaces the press
    // before it. FALSE lets the page receive the click as usual.
    if (evento->type == GDK_BUTTON_PRESS || evento->type == GDK_2BUTTON_PRESS)
        g.ultima_pressione = Pressione{evento->button, static_cast<gint>(evento->x_root),
                                       static_cast<gint>(evento->y_root), evento->time};
    return FALSE;
}

void servi_risorsa(WebKitURISchemeRequest* richiesta, gpointer) {
    verifica_thread_gtk("the asset scheme");
    const char* percorso = webkit_uri_scheme_request_get_path(richiesta);
    // A null path is looked up as an empty one, so it takes the same route as any other name.
    auto risposta = servi(percorso ? percorso : "", origine_pagina);
    if (!risposta) {
        GError* errore = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(richiesta, errore);
        g_error_free(errore);
        return;
    }
    // The body is moved to the heap and lent to GBytes without a copy. WebKit may read the stream
    // after this function has returned; the vector is deleted when the last reference to the bytes
    // goes.
    auto* corpo = new std::vector<std::uint8_t>(std::move(risposta->corpo));
    GBytes* byte = g_bytes_new_with_free_func(
        corpo->data(), corpo->size(), [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); }, corpo);
    GInputStream* flusso = g_memory_input_stream_new_from_bytes(byte);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(flusso, static_cast<gint64>(g_bytes_get_size(byte)));
    webkit_uri_scheme_response_set_content_type(r, risposta->tipo.c_str());
    SoupMessageHeaders* intestazioni = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(intestazioni, "Content-Type", risposta->tipo.c_str());
    if (risposta->politica)
        soup_message_headers_append(intestazioni, "Content-Security-Policy", risposta->politica->c_str());
    // The response takes ownership of the headers, which is why they are missing from the releases
    // below. The response, stream and bytes are reference counted, and only this function's own
    // references are dropped.
    webkit_uri_scheme_response_set_http_headers(r, intestazioni);
    webkit_uri_scheme_request_finish_with_response(richiesta, r);
    g_object_unref(r);
    g_object_unref(flusso);
    g_bytes_unref(byte);
}

// Adds a script that runs before the page's own scripts, in the top frame only and only at
// addresses of the page's origin.
void aggiungi_script(WebKitUserContentManager* contenuti, const std::string& testo) {
    const std::string ammessa = std::string(origine_pagina) + "/*";
    const char* ammesse[] = {ammessa.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(testo.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ammesse, nullptr);
    webkit_user_content_manager_add_script(contenuti, script);
    webkit_user_script_unref(script);
}

// Whether the machine has a GPU that WebKit can render with (a DRM render node). Without one, WebKit's compositing
// runs on Mesa's software rasteriser, and redrawing a busy terminal costs about three times the CPU that painting
// without compositing does.
bool con_gpu() {
    // With an error code, a `/dev/dri` that cannot be opened gives an empty range instead of an
    // exception, and the answer is false. An entry such as `renderD128` counts; `card0` does not.
    std::error_code errore;
    for (const auto& voce : std::filesystem::directory_iterator("/dev/dri", errore))
        if (voce.path().filename().string().starts_with("renderD")) return true;
    return false;
}

WebKitWebView* crea_vista(Guscio& g) {
    verifica_thread_gtk("crea_vista");
    WebKitWebContext* contesto = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(contesto, std::string(schema_risorse).c_str(), servi_risorsa, nullptr, nullptr);
    WebKitSecurityManager* sicurezza = webkit_web_context_get_security_manager(contesto);
    webkit_security_manager_register_uri_scheme_as_secure(sicurezza, std::string(schema_risorse).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sicurezza, std::string(schema_risorse).c_str());

    WebKitUserContentManager* contenuti = webkit_user_content_manager_new();
    // Scripts run in the order they are added: the bridge comes first, so the ones after it can
    // use it.
    aggiungi_script(contenuti, std::string(script_ponte()));
#ifdef TESSIVAR_PROVE
    if (!g.opzioni.script_prova.empty()) aggiungi_script(contenuti, std::string(segno_prove));
#endif
    for (const auto& s : g.opzioni.script_prova) aggiungi_script(contenuti, s);
    // The null world name puts the handler in the page's own script world. The name has to match
    // the detail after `::` in the signal below, or su_messaggio would not be called.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(contenuti, "tessivar", nullptr))
        std::fprintf(stderr, "tessivar: the page bridge could not be registered\n");
    g_signal_connect(contenuti, "script-message-with-reply-received::tessivar", G_CALLBACK(su_messaggio), &g);

    // The content manager can be set only at construction, hence g_object_new. The view then holds
    // its own reference, and the one from creation is released.
    auto* vista = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contesto, "user-content-manager", contenuti, nullptr));
    g_object_unref(contenuti);
    WebKitSettings* impostazioni = webkit_web_view_get_settings(vista);
    webkit_settings_set_javascript_can_open_windows_automatically(impostazioni, FALSE);
    webkit_settings_set_enable_developer_extras(impostazioni, FALSE);
    if (!con_gpu())
        webkit_settings_set_hardware_acceleration_policy(impostazioni, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(vista, "decide-policy", G_CALLBACK(su_politica), &g);
    g_signal_connect(vista, "load-changed", G_CALLBACK(su_caricamento), &g);
    g_signal_connect(vista, "web-process-terminated", G_CALLBACK(su_fine_processo), &g);
    g_signal_connect(vista, "button-press-event", G_CALLBACK(su_pressione), &g);
    return vista;
}

void crea_finestra(Guscio& g) {
    auto* finestra = GTK_WINDOW(gtk_application_window_new(g.app));
    gtk_window_set_title(finestra, "Tessivar");
    gtk_window_set_default_size(finestra, larghezza_iniziale, altezza_iniziale);
    // An empty title bar widget: GTK then decorates the window itself, with the system's shadow and resize
    // edges, and draws no title bar (the page has its own).
    GtkWidget* barra = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // Keeps the gtk_widget_show_all at the end of this function from showing the bar.
    gtk_widget_set_no_show_all(barra, TRUE);
    gtk_window_set_titlebar(finestra, barra);
    gtk_window_set_icon_name(finestra, identificatore);

    // Stored before the load begins, because su_messaggio refuses messages while `g.vista` is
    // null.
    g.vista = crea_vista(g);
    // The minimum is requested on the view, and the window cannot shrink below what its child asks
    // for.
    gtk_widget_set_size_request(GTK_WIDGET(g.vista), larghezza_minima, altezza_minima);
    gtk_container_add(GTK_CONTAINER(finestra), GTK_WIDGET(g.vista));
    g.finestra = finestra;
    g_signal_connect(finestra, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto& g = *static_cast<Guscio*>(d);
                         // The pointers are cleared first, so that whatever runs during the rest
                         // of the teardown sees no window. Cancelling the dialogs releases the
                         // workers that wait on them without a time limit; only then is the output
                         // closed and the bridge told that the page is gone.
                         g.finestra = nullptr;
                         g.vista = nullptr;
                         chiudi_dialoghi_gtk();
                         g.uscita.chiudi();
                         if (g.ponte) g.ponte->nuova_pagina();
                     }),
                     &g);
    const std::string inizio = std::string(origine_pagina) + "/index.html";
    webkit_web_view_load_uri(g.vista, inizio.c_str());
    gtk_widget_show_all(GTK_WIDGET(finestra));
}

// A second start of the program: bring "main" back, shown and focused.
void al_secondo_avvio(Guscio& g) {
    if (!g.finestra) return;
    gtk_window_deiconify(g.finestra);
    gtk_widget_show(GTK_WIDGET(g.finestra));
    gtk_window_present(g.finestra);
}

void su_avvio(GApplication*, gpointer dati) {
    auto& g = *static_cast<Guscio*>(dati);
    // The core needs the services and the bridge needs the core, so the order is fixed.
    // GApplication emits startup before the first activation, so both exist when the page is
    // created.
    g.nucleo = std::make_unique<NucleoOpaco>(g.servizi);
    g.ponte = std::make_unique<Ponte>(*g.nucleo, g.uscita, g.azioni);
#ifdef TESSIVAR_PROVE
    aggiungi_sonde(*g.ponte, g.servizi);
#endif
    // The archive and the credential store are slow to open; the core serves no call until this is done.
    std::thread([&g] {
        if (auto errore = g.nucleo->imposta())
            sul_thread_gtk([&g, errore = *errore] {
                std::fprintf(stderr, "errore all'avvio di Tessivar: %s\n", errore.c_str());
                g.esito = 1;
                g_application_quit(G_APPLICATION(g.app));
            });
    }).detach();
}

void su_attivazione(GApplication*, gpointer dati) {
    auto& g = *static_cast<Guscio*>(dati);
    // A second process with the same application id passes its activation to the first one, where
    // the window already exists.
    if (g.finestra) return al_secondo_avvio(g);
    crea_finestra(g);
}

}  // namespace

int esegui(int argc, char** argv, const OpzioniFinestra& opzioni) {
    // Comes before everything else, because the handlers check their thread with
    // verifica_thread_gtk.
    segna_thread_gtk();
    GError* errore = nullptr;
    // This form of initialisation reports a missing display as an error instead of ending the
    // process, so the message and status 1 are chosen here.
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &errore)) {
        std::fprintf(stderr, "errore all'avvio di Tessivar: %s\n",
                     errore ? errore->message : "cannot open the display");
        if (errore) g_error_free(errore);
        return 1;
    }
    // Lives until the process ends: the core's threads may still use it when the event loop has returned.
    auto* g = new Guscio(opzioni);
    g->app = gtk_application_new(identificatore, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(g->app, "startup", G_CALLBACK(su_avvio), g);
    g_signal_connect(g->app, "activate", G_CALLBACK(su_attivazione), g);
    // Only the program name is passed on, so GApplication does not interpret the remaining
    // arguments.
    const int stato = g_application_run(G_APPLICATION(g->app), 1, argv);
    // A failure of the loop wins over `esito`: 0 from the loop with `esito` 1 after a failed core
    // setup gives 1.
    return stato != 0 ? stato : g->esito;
}

}  // namespace tessivar::guscio
