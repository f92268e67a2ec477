#include "guscio/dialoghi.hpp"

#include "guscio/thread_gtk.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace tessivar::guscio {

namespace {

using nucleo::ErroreServizio;
using nucleo::SceltaFile;

struct Richiesta {
    std::function<GtkWindow*()> finestra;
    GtkFileChooserAction azione;
    std::optional<std::string> nome;  // Save: the suggested name
    std::promise<SceltaFile> promessa;
};

struct Aperto {
    GtkNativeDialog* dialogo;
    Richiesta* richiesta;
};

// GTK thread only: the dialogs shown and not answered yet.
std::vector<Aperto>& aperti() {
    static std::vector<Aperto> elenco;
    return elenco;
}

void su_risposta(GtkNativeDialog* dialogo, gint risposta, gpointer dati) {
    verifica_thread_gtk("the file dialog's answer");
    std::unique_ptr<Richiesta> r(static_cast<Richiesta*>(dati));
    std::erase_if(aperti(), [dialogo](const Aperto& a) { return a.dialogo == dialogo; });
    std::vector<std::string> percorsi;
    if (risposta == GTK_RESPONSE_ACCEPT) {
        GSList* nomi = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialogo));
        for (GSList* n = nomi; n; n = n->next) {
            percorsi.emplace_back(static_cast<const char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(nomi);
    }
    g_object_unref(dialogo);
    if (risposta != GTK_RESPONSE_ACCEPT) return r->promessa.set_value(std::optional<std::vector<std::string>>());
    // A chosen entry that is not a local file (a remote location of the desktop) has no file name.
    if (percorsi.empty())
        return r->promessa.set_value(ErroreServizio{"the chosen entry is not a local path"});
    r->promessa.set_value(std::optional(std::move(percorsi)));
}

void mostra(Richiesta* r) {
    verifica_thread_gtk("the file dialog");
    GtkFileChooserNative* dialogo =
        gtk_file_chooser_native_new(nullptr, r->finestra ? r->finestra() : nullptr, r->azione, nullptr, nullptr);
    if (!dialogo) {
        std::unique_ptr<Richiesta> via(r);
        via->promessa.set_value(ErroreServizio{"the file dialog cannot be created"});
        return;
    }
    if (r->azione == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialogo), TRUE);
    // Save: the suggested name and nothing else; the chooser starts where it starts by itself.
    if (r->nome) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialogo), r->nome->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialogo), TRUE);
    g_signal_connect(dialogo, "response", G_CALLBACK(su_risposta), r);
    aperti().push_back({GTK_NATIVE_DIALOG(dialogo), r});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialogo));
}

SceltaFile chiedi(std::function<GtkWindow*()> finestra, GtkFileChooserAction azione, std::optional<std::string> nome) {
    auto* r = new Richiesta{std::move(finestra), azione, std::move(nome), {}};
    auto futuro = r->promessa.get_future();
    sul_thread_gtk([r] { mostra(r); });
    return futuro.get();  // the user takes as long as they like: this is a worker of the blocking pool
}

}  // namespace

void chiudi_dialoghi_gtk() {
    verifica_thread_gtk("chiudi_dialoghi_gtk");
    // Hiding a dialog emits no answer: each is answered here, once, as the person's cancel would be.
    for (const auto aperto = aperti(); const auto& a : aperto) {
        g_signal_handlers_disconnect_by_data(a.dialogo, a.richiesta);
        gtk_native_dialog_hide(a.dialogo);
        su_risposta(a.dialogo, GTK_RESPONSE_CANCEL, a.richiesta);
    }
}

std::size_t dialoghi_aperti_gtk() {
    verifica_thread_gtk("dialoghi_aperti_gtk");
    return aperti().size();
}

SceltaFile dialogo_apri_gtk(std::function<GtkWindow*()> finestra) {
    return chiedi(std::move(finestra), GTK_FILE_CHOOSER_ACTION_OPEN, std::nullopt);
}

SceltaFile dialogo_salva_gtk(std::function<GtkWindow*()> finestra, const std::string& nome) {
    return chiedi(std::move(finestra), GTK_FILE_CHOOSER_ACTION_SAVE, nome);
}

}  // namespace tessivar::guscio
