/*
 * Turns the page's forms into archive records and the records back into the JSON the page reads.
 * The two save functions check the form before touching the archive, start from the stored data or
 * from fresh defaults, overwrite the form's fields and pass the result to inserisci_record. Telnet
 * and serial entries are instead rebuilt key by key and returned to the caller. In the other
 * direction elenco_archivio gathers the records by type and passes machines and keys through the
 * views that drop their secrets. Known hosts are built by record_host_noto and found again through
 * the fields of their data.
 */
#include "nucleo/modello/modello.hpp"

#include "motori/seriale/porta.hpp"
#include "nucleo/lib/errore_seriale.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tessivar::nucleo {

using nlohmann::json;

// ---- time text ----

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void data_civile(std::int64_t giorni, std::int64_t& anno, unsigned& mese, unsigned& giorno) {
    // Moves day zero to 0000-03-01, so that the leap day falls at the end of each counted year.
    // Day 0 becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306 and mp 10, and so
    // 1970-01-01.
    giorni += 719468;
    // Division truncates towards zero, so negative days are shifted first: -1 must fall in era -1,
    // not 0.
    const std::int64_t era = (giorni >= 0 ? giorni : giorni - 146096) / 146097;
    const auto doe = static_cast<unsigned>(giorni - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    giorno = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 to 9 are March to December, 10 and 11 are January and
    // February.
    mese = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, hence the added
    // 1.
    anno = static_cast<std::int64_t>(yoe) + era * 400 + (mese <= 2 ? 1 : 0);
}

// Division rounded down, for times before 1970. With -1 ms and a day of 86400000 ms, plain
// division gives 0 and this gives -1.
std::int64_t div_giu(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string testo_ora(std::int64_t ms) {
    constexpr std::int64_t ms_giorno = 86400000;
    const std::int64_t giorni = div_giu(ms, ms_giorno);
    // Always from 0 to 86399999 because the day was rounded down: -1 ms leaves 86399999, which
    // prints as 1969-12-31T23:59:59.999Z.
    const std::int64_t resto = ms - giorni * ms_giorno;
    std::int64_t anno;
    unsigned mese, giorno;
    data_civile(giorni, anno, mese, giorno);
    char buf[64];
    // The range of a 64-bit millisecond count keeps the year within nine digits, so the text fits
    // the buffer with room to spare.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(anno), mese,
                  giorno, static_cast<long long>(resto / 3600000), static_cast<long long>(resto / 60000 % 60),
                  static_cast<long long>(resto / 1000 % 60), static_cast<long long>(resto % 1000));
    return buf;
}

// ---- groups and names ----

bool gruppo_presente(const json& gruppi, std::string_view nome) {
    // A missing or malformed list counts as holding no group, so the caller goes on to add one.
    if (!gruppi.is_array()) return false;
    // Both sides are folded, so names that differ only in case or outer spaces are the same group.
    // Entries without a text name are passed over.
    const std::string cercato = piega_gruppo(nome);
    for (const auto& g : gruppi)
        if (g.is_object() && g.contains("name") && g["name"].is_string() &&
            piega_gruppo(g["name"].get_ref<const std::string&>()) == cercato)
            return true;
    return false;
}

namespace {

// An entry without a text name gets the empty key and so sorts before the named ones.
std::string chiave_nome(const json& x) {
    if (x.is_object())
        if (auto it = x.find("name"); it != x.end() && it->is_string())
            return minuscolo_completo(it->get_ref<const std::string&>());
    return {};
}

// Stable sort by name, each key lowered once.
json ordina_per_nome(std::vector<json> voci) {
    std::vector<std::pair<std::string, json>> chiavi;
    chiavi.reserve(voci.size());
    for (auto& v : voci) {
        // The key must be read before the next line moves the entry away.
        auto k = chiave_nome(v);
        chiavi.emplace_back(std::move(k), std::move(v));
    }
    // Keys compare byte by byte, not by a language's collation. "Beta" and "beta" have equal keys
    // and keep their stored order.
    std::stable_sort(chiavi.begin(), chiavi.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json uscita = json::array();
    for (auto& [k, v] : chiavi) uscita.push_back(std::move(v));
    return uscita;
}

}  // namespace

// ---- machines ----

namespace {

// The starting data of a machine that has no usable stored object. salva_macchina then overwrites
// the fields the form carries; the others, such as lastConnectedAt or mainHostFirst, stay as set
// here.
json macchina_nuova(const std::string& id, std::int64_t ora) {
    return {
        {"id", id},
        {"password", nullptr},
        {"privateKey", nullptr},
        {"passphrase", nullptr},
        {"sshKeyId", nullptr},
        {"createdAt", testo_ora(ora)},
        {"lastConnectedAt", nullptr},
        {"portForwardings", json::array()},
        {"group", gruppo_predefinito},
        {"iconName", nullptr},
        {"colorHex", nullptr},
        {"fallbackHosts", json::array()},
        {"lastGoodHost", nullptr},
        {"mainHostFirst", true},
        {"jumpHostProfileId", nullptr},
        {"serverNotifications", true},
    };
}

bool modulo_macchina_valido(const ModuloMacchina& m) {
    // The lengths are those of the text before trimming, while salva_macchina stores name, host
    // and user name trimmed. The authentication method must match one of the three words exactly,
    // case included.
    return lunghezza_valida(m.name, limite_nome) && lunghezza_valida(m.host, limite_host) &&
           lunghezza_valida(m.username, limite_nome) && m.port != 0 &&
           (m.authMethod == "privateKey" || m.authMethod == "password" || m.authMethod == "none");
}

std::string gruppo_macchina(const std::optional<std::string>& gruppo) {
    // A group that breaks the rules falls back to the default instead of refusing the whole form.
    if (!gruppo || !lunghezza_valida(*gruppo, limite_gruppo)) return gruppo_predefinito;
    auto pulito = ripulisci_testo(*gruppo);
    // A name made only of U+FEFF passes the check above, which trims White_Space alone, yet comes
    // out empty here; it too becomes the default group.
    return pulito.empty() ? gruppo_predefinito : pulito;
}

// Adds "General" at the front and the machine's group at the end when they are missing; rewrites the groups
// record only when something was added.
void aggiorna_gruppi(Archivio& archivio, const std::string& gruppo) {
    // Works on a copy of the stored list; a record that is missing or has another shape starts
    // from an empty one.
    json lista = json::array();
    if (const auto* r = trova_record(archivio, "groups", "all"))
        if (r->dati.is_object())
            if (auto it = r->dati.find("groups"); it != r->dati.end() && it->is_array()) lista = *it;
    bool aggiunto = false;
    if (!gruppo_presente(lista, gruppo_predefinito)) {
        lista.insert(lista.begin(), json{{"name", gruppo_predefinito}, {"colorHex", nullptr}});
        aggiunto = true;
    }
    // Checked after the default group may have been added, so saving into "General" with an empty
    // list adds it once. An empty list and the group "Lab" give "General", then "Lab".
    if (!gruppo_presente(lista, gruppo)) {
        lista.push_back({{"name", ripulisci_testo(gruppo)}, {"colorHex", nullptr}});
        aggiunto = true;
    }
    if (aggiunto) inserisci_record(archivio, {"groups", "all", 0, json{{"groups", std::move(lista)}}});
}

// Treats empty text like a missing value, so that both are stored as null.
std::optional<std::string> testo_non_vuoto(const std::optional<std::string>& t) {
    if (t && !t->empty()) return t;
    return std::nullopt;
}

json testo_o_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

}  // namespace

EsitoComando<std::string> salva_macchina(Archivio& archivio, const ModuloMacchina& m) {
    // An id the archive does not hold is no error: the machine is created under that id. Only a
    // form without an id gets a new UUID.
    const RecordChiaro* esistente = m.id ? trova_record(archivio, "profile", *m.id) : nullptr;
    const std::int64_t ora = ora_ms();
    // Refused before anything is written, so a bad form leaves both the groups and the profile as
    // they were.
    if (!modulo_macchina_valido(m)) return nuovo_errore("modulo");
    const std::string id = esistente ? esistente->id : m.id ? *m.id : nuovo_uuid();
    // Starting from the stored data keeps what the form does not carry, such as createdAt. This is
    // a copy, and it has to be: the insertions below may reallocate the record list and leave
    // `esistente` dangling.
    json dati = esistente && esistente->dati.is_object() ? esistente->dati : macchina_nuova(id, ora);

    dati["name"] = togli_spazi(m.name);
    dati["host"] = togli_spazi(m.host);
    dati["username"] = togli_spazi(m.username);
    dati["port"] = m.port;
    dati["authMethod"] = m.authMethod;
    // Three cases: no password in the form keeps the stored one, an empty one clears it to null,
    // any other replaces it. The page never receives the stored password from vista_macchina, so
    // it can leave the field out to keep it.
    if (m.password) dati["password"] = m.password->empty() ? json(nullptr) : json(*m.password);
    // Unlike the password, a missing key id does not keep the stored one: missing and empty both
    // store null.
    dati["sshKeyId"] = testo_o_null(testo_non_vuoto(m.sshKeyId));
    const std::string gruppo = gruppo_macchina(m.group);
    dati["group"] = gruppo;
    json riserve = json::array();
    // An address that breaks the host rule is left out of the list without failing the form.
    for (const auto& h : m.fallbackHosts)
        if (lunghezza_valida(h, limite_host)) riserve.push_back(h);
    dati["fallbackHosts"] = std::move(riserve);
    auto salto = testo_non_vuoto(m.jumpHostProfileId);
    // A machine naming itself as its jump host is stored with none.
    dati["jumpHostProfileId"] = salto && *salto != id ? json(*salto) : json(nullptr);
    dati["updatedAt"] = testo_ora(ora);

    aggiorna_gruppi(archivio, gruppo);
    // The record's own timestamp and updatedAt come from the same clock reading, so they agree to
    // the millisecond.
    inserisci_record(archivio, {"profile", id, ora, std::move(dati)});
    return id;
}

// ---- snippets ----

EsitoComando<std::string> salva_snippet(Archivio& archivio, const ModuloSnippet& m) {
    const RecordChiaro* esistente = m.id ? trova_record(archivio, "snippet", *m.id) : nullptr;
    const std::int64_t ora = ora_ms();
    // The command must hold something besides white space and stay within the byte limit. Control
    // characters are not checked here, so a command of several lines passes, which a name would
    // not.
    if (!lunghezza_valida(m.name, limite_nome) || togli_spazi(m.command).empty() ||
        m.command.size() > limite_comando_snippet)
        return nuovo_errore("modulo");
    const std::string id = esistente ? esistente->id : m.id ? *m.id : nuovo_uuid();
    // An existing snippet keeps its createdAt, defaults and other fields; one whose stored data is
    // not an object starts again from these defaults.
    json dati = esistente && esistente->dati.is_object()
                    ? esistente->dati
                    : json{{"id", id}, {"createdAt", testo_ora(ora)}, {"group", gruppo_predefinito},
                           {"defaults", json::object()}};
    dati["name"] = togli_spazi(m.name);
    // Stored exactly as given: the trimming above only served to find blank commands.
    dati["command"] = m.command;
    // A missing or unusable group leaves the stored group, or the default for a new snippet. The
    // groups record is not touched, unlike when a machine is saved.
    if (m.group && lunghezza_valida(*m.group, limite_gruppo)) dati["group"] = *m.group;
    dati["updatedAt"] = testo_ora(ora);
    inserisci_record(archivio, {"snippet", id, ora, std::move(dati)});
    return id;
}

// ---- Telnet and serial entries ----

std::optional<std::string> testo_campo(const json& m, std::string_view chiave) {
    if (!m.is_object()) return std::nullopt;
    const auto it = m.find(chiave);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    auto testo = togli_spazi(it->get_ref<const std::string&>());
    // Size and controls are checked after trimming: 260 bytes with ten trailing spaces pass as
    // 250, and a final line feed is already gone, while one inside the text fails.
    if (testo.empty() || testo.size() > limite_campo_locale || ha_controlli(testo)) return std::nullopt;
    return testo;
}

namespace {

// A JSON integer (no fraction, no exponent) within [minimo, massimo].
std::optional<std::uint64_t> intero_json(const json& m, std::string_view chiave, std::uint64_t minimo,
                                         std::uint64_t massimo) {
    // On a value that is not an object, find gives the end iterator, so callers may ask before
    // they have checked the shape.
    const auto it = m.find(chiave);
    if (it == m.end()) return std::nullopt;
    std::uint64_t n;
    // The JSON parser stores a non-negative integer as unsigned; values built in C++ from signed
    // types take the second branch. A number such as 8.0 is a float and is refused.
    if (it->is_number_unsigned())
        n = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else
        return std::nullopt;
    if (n < minimo || n > massimo) return std::nullopt;
    return n;
}

bool testo_tra(const json& m, std::string_view chiave, std::initializer_list<const char*> ammessi) {
    const auto it = m.find(chiave);
    if (it == m.end() || !it->is_string()) return false;
    // The comparison is exact, so "Pari" does not count as "pari".
    return std::ranges::any_of(ammessi, [&](const char* a) { return it->get_ref<const std::string&>() == a; });
}

}  // namespace

EsitoComando<runtime::Vuoto> controlla_impostazioni_seriale(const json& m) {
    // Speed 0 has the right shape and is left for the serial engine to judge.
    const auto velocita = intero_json(m, "velocita", 0, std::numeric_limits<std::uint32_t>::max());
    const auto dati = intero_json(m, "dati", 5, 8);
    const auto stop = intero_json(m, "stop", 1, 2);
    if (!m.is_object() || !velocita || !dati || !stop || !testo_tra(m, "parita", {"nessuna", "pari", "dispari"}) ||
        !testo_tra(m, "flusso", {"nessuno", "rtscts", "xonxoff"}))
        return nuovo_errore("modulo");
    seriale::ImpostazioniSeriale impostazioni;
    // The ranges checked above make these narrowing casts exact.
    impostazioni.velocita = static_cast<std::uint32_t>(*velocita);
    // The engine's field counts from 0 for five data bits, so 8 becomes 3. Two stop bits become
    // true below, one becomes false.
    impostazioni.dati = static_cast<std::uint8_t>(*dati - 5);
    impostazioni.stop = *stop == 2;
    // Only speed, data bits and stop bits are passed on. Parity and flow control were checked by
    // name above and keep the structure's defaults here.
    if (auto valide = seriale::verifica_impostazioni(impostazioni); !valide) return errore_seriale("seriale", valide.errore());
    return runtime::Vuoto{};
}

EsitoComando<json> entrata_locale(const json& m) {
    // A missing or unusable id gets a fresh UUID instead of an error.
    const std::string id = testo_campo(m, "id").value_or(nuovo_uuid());
    const auto nome = testo_campo(m, "name");
    // Also the exit for anything that is not an object, since testo_campo finds no name in it. The
    // lookups below can therefore count on an object.
    if (!nome) return nuovo_errore("modulo");
    const auto protocollo = m.find("protocollo");
    if (protocollo == m.end() || !protocollo->is_string()) return nuovo_errore("modulo");
    if (*protocollo == "seriale") {
        const auto percorso = testo_campo(m, "percorso");
        if (!percorso) return nuovo_errore("modulo");
        // Has to come before the brackets below: reading a missing key of a constant object that
        // way is undefined, and this check has made sure that all five settings are there.
        if (auto valide = controlla_impostazioni_seriale(m); !valide) return std::move(valide.errore());
        // Only the listed keys are copied, so extra ones sent by the page do not reach the
        // archive.
        return json{{"id", id}, {"protocollo", "seriale"}, {"name", *nome}, {"percorso", *percorso},
                    {"velocita", m["velocita"]}, {"dati", m["dati"]}, {"parita", m["parita"]},
                    {"stop", m["stop"]}, {"flusso", m["flusso"]}};
    }
    if (*protocollo == "telnet") {
        const auto host = testo_campo(m, "host");
        // Port 0 is refused, like anything above 65535.
        const auto porta = intero_json(m, "port", 1, 65535);
        if (!host || !porta) return nuovo_errore("modulo");
        return json{{"id", id}, {"protocollo", "telnet"}, {"name", *nome}, {"host", *host}, {"port", *porta}};
    }
    return nuovo_errore("modulo");
}

// ---- views ----

json vista_macchina(const json& dati) {
    json vista = dati;
    // Data of another shape has no fields to hide and goes out unchanged.
    if (!vista.is_object()) return vista;
    for (const auto& [segreto, bandiera] : {std::pair{"password", "haPassword"}, std::pair{"privateKey", "haChiaveInterna"},
                                            std::pair{"passphrase", "haPassphrase"}}) {
        bool presente = false;
        if (auto it = vista.find(segreto); it != vista.end()) {
            // Null, empty text and values of other types count as no secret; the field is erased
            // in each case.
            presente = it->is_string() && !it->get_ref<const std::string&>().empty();
            vista.erase(it);
        }
        // Set even when the field was missing, so the page finds all three flags on a machine. A
        // password "x" goes out as haPassword true, a null one as false.
        vista[bandiera] = presente;
    }
    return vista;
}

json vista_chiave(const json& dati) {
    json vista = dati;
    // The private key is dropped without a flag in its place.
    if (vista.is_object()) vista.erase("privateKeyPem");
    return vista;
}

namespace {

json impostazione(const Archivio& archivio, const char* chiave) {
    // The value sits under the record's own id within its data, as in a record "app.accento"
    // holding {"app.accento": "blu"}. A missing record or a value that is not text gives null.
    if (const auto* r = trova_record(archivio, "setting", chiave))
        if (r->dati.is_object())
            if (auto it = r->dati.find(chiave); it != r->dati.end() && it->is_string()) return *it;
    return nullptr;
}

}  // namespace

json elenco_archivio(const Archivio& archivio) {
    std::vector<json> macchine, chiavi, snippet;
    json host_noti = json::array();
    for (const auto& r : archivio.contenuto.record) {
        // Settings and groups match no branch here and are fetched by key below. Known hosts stay
        // in stored order, while the other lists are sorted by name.
        if (r.tipo == "profile") macchine.push_back(vista_macchina(r.dati));
        else if (r.tipo == "key") chiavi.push_back(vista_chiave(r.dati));
        else if (r.tipo == "snippet") snippet.push_back(r.dati);
        else if (r.tipo == "knownHost") host_noti.push_back(r.dati);
    }
    // No groups record gives an empty array; a record whose data lacks the list gives null, so the
    // page can tell the two apart.
    json gruppi = json::array();
    if (const auto* r = trova_record(archivio, "groups", "all")) {
        if (r->dati.is_object()) {
            const auto it = r->dati.find("groups");
            gruppi = it != r->dati.end() ? *it : json(nullptr);
        } else {
            gruppi = nullptr;
        }
    }
    return {
        {"accento", impostazione(archivio, "app.accento")},
        {"chiavi", ordina_per_nome(std::move(chiavi))},
        {"gruppi", std::move(gruppi)},
        {"hostNoti", std::move(host_noti)},
        {"locali", ordina_per_nome(archivio.contenuto.solo_qui)},
        {"macchine", ordina_per_nome(std::move(macchine))},
        {"snippet", ordina_per_nome(std::move(snippet))},
        {"tema", impostazione(archivio, "app.themeMode")},
    };
}

// ---- known hosts ----

RecordChiaro record_host_noto(const std::string& host, std::uint16_t porta, std::string tipo_chiave,
                              const std::string& impronta, std::int64_t ms) {
    // Both names stand for the same RSA key and differ only in the signature hash, so they share
    // one record.
    if (tipo_chiave == "ssh-rsa") tipo_chiave = "rsa-sha2-512";
    // Type and id are what inserisci_record matches on, so a new pin for the same host, port and
    // key type replaces the old one. Host "nas", port 22 and "ssh-rsa" give "nas:22/rsa-sha2-512".
    std::string id = host + ":" + std::to_string(porta) + "/" + tipo_chiave;
    json dati = {{"host", host}, {"port", porta}, {"keyType", tipo_chiave}, {"fingerprint", impronta},
                 {"addedAt", testo_ora(ms)}};
    return {"knownHost", std::move(id), ms, std::move(dati)};
}

bool stesso_host(const RecordChiaro& record, std::string_view host, std::uint16_t porta) {
    const auto& d = record.dati;
    // Compares the fields of the data, not the id, and the host byte by byte, case included.
    if (!d.is_object()) return false;
    const auto h = d.find("host");
    const auto p = d.find("port");
    if (h == d.end() || !h->is_string() || h->get_ref<const std::string&>() != host || p == d.end()) return false;
    // A port can be held as unsigned or signed depending on how the JSON was built, so each is
    // compared in its own type. A negative number matches no port, nor does a fraction or text.
    if (p->is_number_unsigned()) return p->get<std::uint64_t>() == porta;
    if (p->is_number_integer()) return p->get<std::int64_t>() == porta;
    return false;
}

std::vector<std::pair<std::string, std::string>> chiavi_del_host(const ListaRecord& record,
                                                                 std::string_view host, std::uint16_t porta) {
    std::vector<std::pair<std::string, std::string>> chiavi;
    for (const auto& r : record) {
        if (r.tipo != "knownHost" || !stesso_host(r, host, porta)) continue;
        const auto f = r.dati.find("fingerprint");
        // A record without a text fingerprint has nothing to compare a key against and is left
        // out.
        if (f == r.dati.end() || !f->is_string()) continue;
        const auto t = r.dati.find("keyType");
        // A missing key type is passed on as empty text, so the fingerprint is still returned.
        chiavi.emplace_back(t != r.dati.end() && t->is_string() ? t->get<std::string>() : std::string(),
                            f->get<std::string>());
    }
    return chiavi;
}

}  // namespace tessivar::nucleo
