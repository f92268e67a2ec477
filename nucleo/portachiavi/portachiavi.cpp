/*
 * Stores named secrets as one or more keyring entries, and reads, replaces and deletes them. The
 * first half splits a value into pieces and joins it again using just three single-entry
 * operations; the second half carries those out through libsecret. The first byte of the base
 * entry is the only record of how many pieces exist, so reading, rewriting and deleting each begin
 * by reading that entry. The store object holds no state between calls, and each entry operation
 * asks for the service again. The functions at the end move this synchronous work onto a thread
 * pool.
 */
#include "nucleo/portachiavi/portachiavi.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tessivar::nucleo {

using runtime::fallisce;

namespace {

// The index starts at 1, because piece 0 lives inside the base entry and has no name of its own.
std::string nome_pezzo(const std::string& nome, std::size_t i) { return nome + "." + std::to_string(i); }

}  // namespace

LetturaSegreto PortachiaviAVoci::leggi_segreto(const std::string& nome) {
    auto base = leggi_voce(nome);
    if (base.errore) return fallisce(ErrorePortachiavi{std::move(*base.errore)});
    // A missing base entry is a successful read with no value, even if numbered pieces exist.
    if (!base.byte) return {};
    // This must come before the count is read: an empty entry has no first byte.
    if (base.byte->empty()) return fallisce(ErrorePortachiavi{errore_voce_vuota});
    const std::size_t n = base.byte->data()[0];
    std::vector<Segreto> pezzi;
    // The count byte is not part of the value. For 5000 bytes the base gives 2001 - 1 = 2000, then
    // the pieces add 2000 and 1000.
    std::size_t totale = base.byte->size() - 1;
    for (std::size_t i = 1; i < n; ++i) {
        auto pezzo = leggi_voce(nome_pezzo(nome, i));
        if (pezzo.errore) return fallisce(ErrorePortachiavi{std::move(*pezzo.errore)});
        if (!pezzo.byte) return fallisce(ErrorePortachiavi{errore_voce_incompleta});
        totale += pezzo.byte->size();
        pezzi.push_back(std::move(*pezzo.byte));
    }
    // The pieces are gathered first so that the result is allocated once, at its final size.
    Segreto valore(totale);
    auto fine = std::copy(base.byte->data() + 1, base.byte->data() + base.byte->size(), valore.data());
    for (const auto& p : pezzi) fine = std::copy(p.data(), p.data() + p.size(), fine);
    return std::optional<Segreto>(std::move(valore));
}

EsitoPortachiavi PortachiaviAVoci::scrivi_segreto(const std::string& nome, std::span<const std::uint8_t> valore) {
    // Rounds up: 2001 bytes give (2001 + 1999) / 2000 = 2. An empty value still needs one piece,
    // since the base entry is what tells it from a missing one.
    const std::size_t n = valore.empty() ? 1 : (valore.size() + dimensione_pezzo - 1) / dimensione_pezzo;
    if (n > pezzi_massimi) return fallisce(ErrorePortachiavi{errore_troppo_grande});
    std::size_t conto_vecchio = 0;
    {
        // The old count has to be read before the base entry is overwritten, or the surplus pieces
        // could no longer be found. A read error also stops the write here, before anything
        // changes.
        auto vecchia = leggi_voce(nome);
        if (vecchia.errore) return fallisce(ErrorePortachiavi{std::move(*vecchia.errore)});
        if (vecchia.byte && !vecchia.byte->empty()) conto_vecchio = vecchia.byte->data()[0];
    }
    // The last piece may be short: for 2001 bytes, piece 1 starts at 2000 and has min(2000, 1) = 1
    // byte.
    auto pezzo = [&](std::size_t i) {
        const std::size_t inizio = i * dimensione_pezzo;
        return valore.subspan(inizio, std::min(dimensione_pezzo, valore.size() - inizio));
    };
    // Chunks first: the base entry carries the count, so it never announces chunks that were not stored.
    for (std::size_t i = 1; i < n; ++i)
        if (auto e = scrivi_voce(nome_pezzo(nome, i), pezzo(i)); !e) return e;
    Segreto base(1 + std::min(dimensione_pezzo, valore.size()));
    // The cast cannot lose anything, as n was checked above against the 255 that fit in one byte.
    base.data()[0] = static_cast<std::uint8_t>(n);
    if (!valore.empty()) std::ranges::copy(pezzo(0), base.data() + 1);
    if (auto e = scrivi_voce(nome, base.byte()); !e) return e;
    // Removes what a longer old value left behind. Going from 5000 to 32 bytes, n is 1 and the old
    // count 3, so pieces 1 and 2 go. This waits until the new base entry no longer counts them.
    for (std::size_t i = n; i < conto_vecchio; ++i)
        if (auto e = cancella_voce(nome_pezzo(nome, i)); !e) return e;
    return {};
}

EsitoPortachiavi PortachiaviAVoci::cancella_segreto(const std::string& nome) {
    auto base = leggi_voce(nome);
    if (base.errore) return fallisce(ErrorePortachiavi{std::move(*base.errore)});
    if (base.byte && !base.byte->empty()) {
        // The base entry goes last. If deleting a piece fails, the count is still there for
        // another call, which passes over pieces already gone because a missing entry counts as
        // success.
        const std::size_t n = base.byte->data()[0];
        for (std::size_t i = 1; i < n; ++i)
            if (auto e = cancella_voce(nome_pezzo(nome, i)); !e) return e;
    }
    return cancella_voce(nome);
}

// ---- libsecret ----

namespace {

const SecretSchema* schema_voci() {
    // Static, so the returned pointer stays valid for the life of the process.
    static const SecretSchema schema = {
        "eu.varn.tessivar.Voce",
        SECRET_SCHEMA_DONT_MATCH_NAME,  // entries are found by service and name alone
        {{"servizio", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"voce", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct Errore {
    GError* e = nullptr;
    ~Errore() {
        if (e) g_error_free(e);
    }
    // Lets `&err` be passed straight to a GLib call. GLib expects the pointer to be null on entry,
    // so an object that already holds an error must not be passed again.
    GError** operator&() { return &e; }
    // The fixed text covers a call that failed without setting an error.
    std::string testo() const { return e && e->message ? e->message : "errore del portachiavi"; }
    runtime::Fallimento<ErrorePortachiavi> fallimento() const { return {ErrorePortachiavi{testo()}}; }
};

template <class T>
struct Rif {
    T* p = nullptr;
    ~Rif() {
        if (p) g_object_unref(p);
    }
};

struct Attributi {
    GHashTable* t;
    explicit Attributi(const std::string& nome)
        : t(secret_attributes_build(schema_voci(), "servizio", servizio_portachiavi, "voce", nome.c_str(), nullptr)) {
    }
    ~Attributi() { g_hash_table_unref(t); }
};

// The service with an open session, or the store's error (no bus, nobody answering for the service).
EsitoPortachiavi apri_servizio(Rif<SecretService>& servizio) {
    Errore err;
    servizio.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!servizio.p) return err.fallimento();
    return {};
}

// Asked of the service each time: the cached properties of libsecret's proxies can lag behind a lock. Without a
// default collection a read finds nothing, but a store answers at once (`per_scrivere`) rather than wait on a
// prompt nobody can answer.
EsitoPortachiavi controlla_raccolta(SecretService* servizio, bool per_scrivere) {
    Errore err;
    gchar* percorso = secret_service_read_alias_dbus_path_sync(servizio, "default", nullptr, &err);
    if (err.e) return err.fallimento();
    // No path and no error means that the alias points to no collection.
    if (!percorso && per_scrivere) return fallisce(ErrorePortachiavi{errore_senza_raccolta});
    if (!percorso) return {};
    // Reads the Locked property straight over D-Bus, on the connection and bus name of the service
    // proxy. A timeout of -1 means the D-Bus default.
    GVariant* risposta = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(servizio)), g_dbus_proxy_get_name(G_DBUS_PROXY(servizio)),
        percorso, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    g_free(percorso);
    if (!risposta) return err.fallimento();
    GVariant* valore = nullptr;
    // Unpacking "v" hands out a new reference, so both the inner value and the reply are released
    // below.
    g_variant_get(risposta, "(v)", &valore);
    const bool bloccata = valore && g_variant_is_of_type(valore, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(valore);
    if (valore) g_variant_unref(valore);
    g_variant_unref(risposta);
    if (bloccata) return fallisce(ErrorePortachiavi{errore_bloccato});
    return {};
}

struct Percorsi {
    gchar** aperti = nullptr;
    gchar** bloccati = nullptr;
    ~Percorsi() {
        g_strfreev(aperti);
        g_strfreev(bloccati);
    }
};

// The items of the entry by D-Bus path. A locked item is listed too (the Secret Service searches locked
// collections by attributes), and any locked one makes the entry unreadable rather than missing.
EsitoPortachiavi cerca(SecretService* servizio, const std::string& nome, Percorsi& percorsi) {
    Errore err;
    Attributi attributi(nome);
    // Unlocked and locked matches come back as two separate lists, both owned by `percorsi`.
    if (!secret_service_search_for_dbus_paths_sync(servizio, schema_voci(), attributi.t, nullptr, &percorsi.aperti,
                                                   &percorsi.bloccati, &err))
        return err.fallimento();
    if (percorsi.bloccati && percorsi.bloccati[0]) return fallisce(ErrorePortachiavi{errore_bloccato});
    return {};
}

// Looks at the unlocked list alone, which is enough after a successful `cerca`: that has already
// refused a locked match.
bool vuoti(const Percorsi& p) { return !p.aperti || !p.aperti[0]; }

}  // namespace

LetturaVoce PortachiaviSistema::leggi_voce(const std::string& nome) {
    Rif<SecretService> servizio;
    if (auto e = apri_servizio(servizio); !e) return {std::move(e.errore().testo), std::nullopt};
    Percorsi percorsi;
    if (auto e = cerca(servizio.p, nome, percorsi); !e) return {std::move(e.errore().testo), std::nullopt};
    if (vuoti(percorsi)) {
        // An empty search is not yet proof of absence. The entry counts as missing only if the
        // default collection is not locked, or if there is none.
        if (auto e = controlla_raccolta(servizio.p, false); !e) return {std::move(e.errore().testo), std::nullopt};
        return {};
    }
    Errore err;
    SecretValue* valore = secret_service_get_secret_for_dbus_path_sync(servizio.p, percorsi.aperti[0], nullptr, &err);
    // Null without an error means that no secret was handed over, which is reported as a locked
    // collection.
    if (!valore) return {err.e ? err.testo() : std::string(errore_bloccato), std::nullopt};
    gsize lunghezza = 0;
    const gchar* byte = secret_value_get(valore, &lunghezza);
    // The bytes belong to `valore`, so they are copied before it is released.
    Segreto copia(reinterpret_cast<const std::uint8_t*>(byte), lunghezza);
    secret_value_unref(valore);
    return {std::nullopt, std::move(copia)};
}

EsitoPortachiavi PortachiaviSistema::scrivi_voce(const std::string& nome, std::span<const std::uint8_t> byte) {
    Rif<SecretService> servizio;
    if (auto e = apri_servizio(servizio); !e) return e;
    if (auto e = controlla_raccolta(servizio.p, true); !e) return e;
    // An empty span may hold a null pointer; this gives libsecret a valid address with length 0.
    static const char vuoto[1] = {0};
    SecretValue* valore = secret_value_new(byte.empty() ? vuoto : reinterpret_cast<const gchar*>(byte.data()),
                                           static_cast<gssize>(byte.size()), "application/octet-stream");
    const std::string etichetta = std::string("Tessivar: ") + nome;
    Errore err;
    // An item in the collection with the same attributes is updated, so writing a name twice does
    // not leave two items.
    const gboolean ok = secret_password_store_binary_sync(schema_voci(), SECRET_COLLECTION_DEFAULT, etichetta.c_str(),
                                                          valore, nullptr, &err, "servizio", servizio_portachiavi,
                                                          "voce", nome.c_str(), nullptr);
    secret_value_unref(valore);
    if (!ok) return err.fallimento();
    return {};
}

EsitoPortachiavi PortachiaviSistema::cancella_voce(const std::string& nome) {
    Rif<SecretService> servizio;
    if (auto e = apri_servizio(servizio); !e) return e;
    Percorsi percorsi;
    if (auto e = cerca(servizio.p, nome, percorsi); !e) return e;
    // Deletes each match and not just the first, so that no second item with the same attributes
    // turns up in a later read.
    for (gchar** p = percorsi.aperti; p && *p; ++p) {
        Errore err;
        if (!secret_service_delete_item_dbus_path_sync(servizio.p, *p, nullptr, &err)) return err.fallimento();
    }
    return {};
}

// ---- blocking jobs ----

runtime::asio::awaitable<LetturaSegreto> leggi_segreto_bloccante(runtime::asio::thread_pool& pool, std::string nome,
                                                                 std::shared_ptr<Portachiavi> portachiavi) {
    // The arguments move into the job, which may run after the caller's own variables are gone.
    auto lavoro = [nome = std::move(nome), p = std::move(portachiavi)] { return p->leggi_segreto(nome); };
    return runtime::in_bloccante(pool, std::move(lavoro));
}

runtime::asio::awaitable<EsitoPortachiavi> cancella_segreto_bloccante(runtime::asio::thread_pool& pool,
                                                                      std::string nome,
                                                                      std::shared_ptr<Portachiavi> portachiavi) {
    auto lavoro = [nome = std::move(nome), p = std::move(portachiavi)] { return p->cancella_segreto(nome); };
    return runtime::in_bloccante(pool, std::move(lavoro));
}

runtime::asio::awaitable<EsitoPortachiavi> scrivi_chiave_bloccante(runtime::asio::thread_pool& pool,
                                                                   std::string nome,
                                                                   std::shared_ptr<Portachiavi> portachiavi,
                                                                   Segreto chiave) {
    // The lambda is mutable because it replaces its captured key after the write.
    auto lavoro = [nome = std::move(nome), p = std::move(portachiavi), chiave = std::move(chiave)]() mutable {
        // The result is kept aside so that the key is cleared after a failed write too.
        auto esito = p->scrivi_segreto(nome, chiave.byte());
        chiave = Segreto();  // the released buffer is wiped
        return esito;
    };
    return runtime::in_bloccante(pool, std::move(lavoro));
}

}  // namespace tessivar::nucleo
