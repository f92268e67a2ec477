/*
 * Routes the page's calls and carries answers, channel messages and events back. Plugin commands
 * are checked against a fixed grant table and answered here; other names go first to the shell's
 * own commands, then to the core. Channels opened by a call send through the shared Uscita, and
 * each message carries a receipt whose release tells the channel's Volo that it has been taken. A
 * generation counter, shared with the channels and moved on by nuova_pagina, silences those of an
 * earlier page. The mutex guards listeners and flights, and is released before notices run or
 * messages leave.
 */
#include "guscio/ponte.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace tessivar::guscio {

namespace {

using nlohmann::json;

struct Concessioni {
    std::string_view plugin;
    std::vector<std::string_view> comandi;
};

// The window "main" may call exactly these built-in commands; the page uses six of them.
const std::vector<Concessioni>& concessioni() {
    // Built on the first call and kept for the process's life; the views point at string literals,
    // so they never dangle. A name listed here is only permitted: whether anything answers it is
    // decided in Ponte::chiama.
    static const std::vector<Concessioni> tabella = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "shell_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                    "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize"}},
    };
    return tabella;
}

constexpr std::string_view prefisso_plugin = "plugin:";
constexpr std::string_view finestra_principale = "main";

}  // namespace

// The messages of one channel that the carrier still holds, and the senders waiting for the page to take them.
// Closed when the channel goes quiet: a closed flight counts as taken.
class Volo {
public:
    // Counted before the message is handed over, so a carrier that drops it at once cannot bring
    // the count below zero.
    void parte() {
        std::lock_guard lock(mutex_);
        ++in_volo_;
    }
    void arriva() {
        std::unique_lock lock(mutex_);
        // Only the last outstanding message wakes the senders: with three in flight, the first two
        // arrivals change nothing but the count.
        if (--in_volo_ == 0) sveglia(lock);
    }
    void chiudi() {
        std::unique_lock lock(mutex_);
        // Never reset, so messages still in flight no longer matter and later waiters are called
        // at once.
        chiuso_ = true;
        sveglia(lock);
    }
    bool vuoto() {
        std::lock_guard lock(mutex_);
        return in_volo_ == 0 || chiuso_;
    }
    void quando_vuoto(std::function<void()> avviso) {
        {
            std::lock_guard lock(mutex_);
            // The test and the queueing share one lock; otherwise the last arrival could slip
            // between them and leave this notice waiting for a wake-up that has already happened.
            if (in_volo_ != 0 && !chiuso_) return avvisi_.push_back(std::move(avviso));
        }
        avviso();
    }

private:
    // Wakes the waiting senders outside the lock: a notice may post to a runtime worker.
    void sveglia(std::unique_lock<std::mutex>& lock) {
        // Taking the whole list out first means each notice runs once, and one that calls
        // quando_vuoto again joins a new list instead of changing the one being walked.
        auto avvisi = std::exchange(avvisi_, {});
        lock.unlock();
        for (auto& a : avvisi) a();
    }

    std::mutex mutex_;
    std::uint32_t in_volo_ = 0;
    bool chiuso_ = false;
    std::vector<std::function<void()>> avvisi_;
};

namespace {

// A channel of one page: quiet once its command failed or the page was loaded again. Ready when the carrier has
// let go of the receipts of all its messages.
class CanalePonte : public nucleo::Canale {
public:
    CanalePonte(Uscita& uscita, std::uint32_t id, std::shared_ptr<std::atomic<std::uint64_t>> generazione,
                std::uint64_t nata, std::shared_ptr<Volo> volo)
        : uscita_(uscita), id_(id), generazione_(std::move(generazione)), nata_(nata), volo_(std::move(volo)) {}

    bool invia_binario(std::vector<std::uint8_t> dati) override {
        // A quiet channel drops the message and answers false, which tells the sender to stop; no
        // receipt is made, so the count stays untouched.
        if (!vivo()) return false;
        uscita_.spedisci({Messaggio::Tipo::Binario, id_, std::move(dati), nullptr, ricevuta()});
        return true;
    }
    bool invia_json(const json& dati) override {
        if (!vivo()) return false;
        uscita_.spedisci({Messaggio::Tipo::Json, id_, {}, dati, ricevuta()});
        return true;
    }
    // A dead channel counts as ready, so that its sender goes on to the next send and learns from
    // the false answer that it is over.
    bool pronto() const override { return !vivo() || volo_->vuoto(); }
    bool quando_pronto(std::function<void()> avviso) override {
        // A page loaded again closes the flight after moving the generation on: one of the two is seen here.
        if (!vivo()) avviso();
        else volo_->quando_vuoto(std::move(avviso));
        return true;
    }
    void chiudi() {
        // Set before the flight is closed: a sender that still saw the channel alive either is
        // already queued and gets woken, or finds the flight closed.
        chiuso_ = true;
        volo_->chiudi();
    }

private:
    // A channel born in generation 3 dies as soon as the counter reads 4, without anyone having to
    // reach it.
    bool vivo() const { return !chiuso_ && generazione_->load() == nata_; }
    std::shared_ptr<void> ricevuta() {
        volo_->parte();
        // The pointer is null, yet shared_ptr still runs the deleter when its last copy goes,
        // whether the message was delivered or discarded. The deleter owns the Volo, so a receipt
        // may outlive its channel.
        return {nullptr, [volo = volo_](void*) { volo->arriva(); }};
    }

    Uscita& uscita_;
    std::uint32_t id_;
    std::shared_ptr<std::atomic<std::uint64_t>> generazione_;
    std::uint64_t nata_;
    std::atomic<bool> chiuso_{false};
    std::shared_ptr<Volo> volo_;
};

// Closes the channels a command received when the command fails, so that a retry always gets fresh ones.
class RispostaConCanali : public nucleo::Risposta {
public:
    explicit RispostaConCanali(std::shared_ptr<nucleo::Risposta> risposta) : risposta_(std::move(risposta)) {}
    // Success leaves the channels open, so a command can answer first and go on streaming.
    void risolvi(const json& valore) override { risposta_->risolvi(valore); }
    void rifiuta(const json& valore) override {
        {
            std::lock_guard lock(mutex_);
            // Closed before the page hears of the failure, so a retry prompted by it cannot meet
            // new messages from the failed call.
            for (auto& c : canali_) c->chiudi();
        }
        risposta_->rifiuta(valore);
    }
    void aggiungi(std::shared_ptr<CanalePonte> canale) {
        std::lock_guard lock(mutex_);
        canali_.push_back(std::move(canale));
    }

private:
    std::shared_ptr<nucleo::Risposta> risposta_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<CanalePonte>> canali_;
};

// A callback id of the page: a whole number that fits 32 bits.
std::optional<std::uint32_t> id_richiamo(const json& valore) {
    // Floats are refused, even 7.0. An unsigned value too large for 64 signed bits turns negative
    // in the conversion and fails the first test; 4294967295 is the largest id accepted.
    if (!valore.is_number_integer() || valore.get<std::int64_t>() < 0 || valore.get<std::int64_t>() > UINT32_MAX)
        return std::nullopt;
    return valore.get<std::uint32_t>();
}

std::optional<std::uint32_t> id_canale(const json& valore) {
    // Only an object with this single key is a channel: {"__canale__": 7} gives 7, while an extra
    // key makes it ordinary data.
    if (!valore.is_object() || valore.size() != 1 || !valore.contains("__canale__")) return std::nullopt;
    return id_richiamo(valore["__canale__"]);
}

}  // namespace

// Splits "plugin:event|listen" into "event" and "listen" and wants an exact match of both; a name
// without the bar is refused.
bool comando_concesso(std::string_view nome) {
    if (!nome.starts_with(prefisso_plugin)) return false;
    nome.remove_prefix(prefisso_plugin.size());
    const auto barra = nome.find('|');
    if (barra == std::string_view::npos) return false;
    const auto plugin = nome.substr(0, barra);
    const auto comando = nome.substr(barra + 1);
    for (const auto& c : concessioni())
        if (c.plugin == plugin) return std::find(c.comandi.begin(), c.comandi.end(), comando) != c.comandi.end();
    return false;
}

Ponte::Ponte(NucleoOpaco& nucleo, Uscita& uscita, Finestra& finestra)
    : nucleo_(nucleo),
      uscita_(uscita),
      finestra_(finestra),
      generazione_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void Ponte::aggiungi_comando(std::string nome, ComandoGuscio comando) {
    // A second registration under the same name replaces the first. The map is read without the
    // mutex, so commands belong in it before calls arrive on other threads.
    comandi_[std::move(nome)] = std::move(comando);
}

void Ponte::nuova_pagina() {
    std::vector<std::weak_ptr<Volo>> voli;
    {
        std::lock_guard lock(mutex_);
        // Runs before the new page's first call, since listeners registered earlier would be
        // cleared along with the old ones, whose callback ids mean nothing to the new page.
        generazione_->fetch_add(1);
        ascoltatori_.clear();
        voli.swap(voli_);
    }
    // The old page's senders that wait for it to take their messages wait no more.
    for (auto& v : voli)
        if (auto volo = v.lock()) volo->chiudi();
}

void Ponte::chiama(std::string nome, json argomenti, bool byte_grezzi, std::shared_ptr<nucleo::Risposta> risposta) {
    // Anything but an object becomes an empty one, so the lookups by key further on simply find
    // nothing.
    if (!argomenti.is_object()) argomenti = json::object();
    if (nome.starts_with(prefisso_plugin)) {
        // Every window is "main" and every page is the packaged one, so the grant's label and context match.
        if (!comando_concesso(nome)) return risposta->rifiuta("Command " + nome + " not allowed by ACL");
        if (nome == "plugin:event|listen") return ascolta(argomenti, *risposta);
        if (nome.starts_with("plugin:window|")) return comando_finestra(nome, argomenti, *risposta);
        // Granted but not answered here: "plugin:app|version" passes the table and still ends in
        // this refusal.
        return risposta->rifiuta("Command " + nome + " not found");
    }
    auto con_canali = std::make_shared<RispostaConCanali>(std::move(risposta));
    nucleo::Invocazione inv;
    inv.nome = std::move(nome);
    inv.argomenti = std::move(argomenti);
    inv.byte_grezzi = byte_grezzi;
    inv.risposta = con_canali;
    std::weak_ptr<RispostaConCanali> debole = con_canali;
    // The responder is held weakly, so keeping this function does not keep the answer alive. It
    // also captures the bridge itself, which must outlive every command that may still open a
    // channel.
    inv.canale = [this, debole](const json& valore) -> std::shared_ptr<nucleo::Canale> {
        const auto id = id_canale(valore);
        if (!id) return nullptr;
        // Born under the lock that moves the generation on: a channel of the old page is dead from the start or
        // has its flight closed.
        auto volo = std::make_shared<Volo>();
        std::uint64_t nata;
        {
            std::lock_guard lock(mutex_);
            // Flights that ended are dropped whenever a channel opens, which keeps the list from
            // growing for as long as one page stays loaded.
            std::erase_if(voli_, [](const std::weak_ptr<Volo>& v) { return v.expired(); });
            voli_.push_back(volo);
            nata = generazione_->load();
        }
        auto c = std::make_shared<CanalePonte>(uscita_, *id, generazione_, nata, std::move(volo));
        if (auto r = debole.lock()) r->aggiungi(c);
        return c;
    };
    // The shell's own commands win over core commands of the same name, and get the whole
    // invocation so that they can answer later or open channels.
    if (const auto proprio = comandi_.find(inv.nome); proprio != comandi_.end())
        return proprio->second(inv.argomenti, inv);
    nucleo_.invoca(std::move(inv));
}

void Ponte::comando_finestra(const std::string& nome, const json& argomenti, nucleo::Risposta& risposta) {
    // The bar is certain to be there, because chiama lets only granted names through:
    // "plugin:window|close" gives "close".
    const std::string comando = nome.substr(nome.find('|') + 1);
    const bool con_etichetta = comando == "minimize" || comando == "toggle_maximize" || comando == "close";
    if (con_etichetta) {
        const auto etichetta = argomenti.find("label");
        // A missing label means the main window; one that is present must be exactly that string,
        // so null or a number is refused too.
        if (etichetta != argomenti.end() && !(etichetta->is_string() && *etichetta == finestra_principale))
            return risposta.rifiuta("window not found");
    }
    if (comando == "minimize")
        finestra_.minimizza();
    else if (comando == "toggle_maximize" || comando == "internal_toggle_maximize")
        finestra_.alterna_massimizzata();
    else if (comando == "close")
        finestra_.chiudi();
    else if (comando == "start_dragging")
        finestra_.inizia_trascinamento();
    else
        return risposta.rifiuta("Command " + nome + " not found");
    risposta.risolvi(nullptr);
}

void Ponte::ascolta(const json& argomenti, nucleo::Risposta& risposta) {
    const auto evento = argomenti.find("event");
    const auto gestore = argomenti.find("handler");
    if (evento == argomenti.end() || !evento->is_string())
        return risposta.rifiuta("invalid args `event` for command `listen`: expected a string");
    const auto id_gestore = gestore == argomenti.end() ? std::nullopt : id_richiamo(*gestore);
    if (!id_gestore) return risposta.rifiuta("invalid args `handler` for command `listen`: expected a callback id");
    std::uint32_t id;
    {
        std::lock_guard lock(mutex_);
        // The listener's id is separate from the page's callback id, so one callback listening
        // twice gets two ids. The counter is not reset on reload, so ids are not handed out again.
        id = ++prossimo_ascolto_;
        ascoltatori_.emplace(evento->get<std::string>(), Ascoltatore{id, *id_gestore});
    }
    // Answered after registration, so an event emitted once the page has its id already finds the
    // listener.
    risposta.risolvi(id);
}

void Ponte::emetti(const std::string& evento, const json& dati) {
    std::vector<Ascoltatore> destinatari;
    {
        std::lock_guard lock(mutex_);
        // Copied so that sending happens without the lock; a listener cleared in between may still
        // be sent this event.
        for (auto [it, fine] = ascoltatori_.equal_range(evento); it != fine; ++it) destinatari.push_back(it->second);
    }
    // The message is addressed to the callback id, while the listener's id travels inside the
    // body. The null receipt keeps events out of any channel's flight, so they never hold a sender
    // back.
    for (const auto& a : destinatari)
        uscita_.spedisci(
            {Messaggio::Tipo::Evento, a.gestore, {}, json{{"event", evento}, {"id", a.id}, {"payload", dati}}, nullptr});
}

}  // namespace tessivar::guscio
