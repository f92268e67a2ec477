/*
 * Reads the page's JSON into typed records by way of field tables. Each public reader owns a table
 * of `Campo` entries and hands it to `leggi_struttura`, which accepts an object or a positional
 * array and stops at the first refusal. The result holds either the filled record or the refusal
 * text. The two readers that carry screen sizes clamp them afterwards, and
 * `registra_lettori_moduli` makes all four reachable by name.
 */
#include "nucleo/lib/moduli.hpp"

#include "nucleo/lib/comandi.hpp"

#include <algorithm>
#include <functional>
#include <span>

namespace tessivar::nucleo {

namespace {

using nlohmann::json;

// Required fields must appear; optional ones may be missing from the object form; fields with a default may also
// be missing at the end of the array form.
enum class Presenza : std::uint8_t { Richiesto, Opzionale, Predefinito };

// One field: its key, its presence rule, and how its value is read into the record (an error text, or nothing
// when it was read).
template <class R>
struct Campo {
    // Compared with the object's keys byte for byte, and quoted in the missing-field text.
    const char* chiave;
    Presenza presenza;
    std::function<std::optional<std::string>(const json&, R&)> leggi;
};

// Checks first and stores second: `metti` runs only on a value that `motivo_rifiuto` let through,
// so the `get` calls inside it do not meet a wrong type.
template <class R>
std::optional<std::string> scalare(const json& v, TipoArgomento tipo, const std::function<void(const json&)>& metti) {
    if (auto motivo = motivo_rifiuto(v, tipo)) return motivo;
    metti(v);
    return std::nullopt;
}

template <class R>
Campo<R> testo(const char* chiave, std::string R::*membro) {
    // `membro` is captured by value because this function outlives the call that builds it; the
    // inner lambda may capture by reference since it is used up before `scalare` returns.
    return {chiave, Presenza::Richiesto, [membro](const json& v, R& r) {
                return scalare<R>(v, TipoArgomento::Testo, [&](const json& x) { r.*membro = x.get<std::string>(); });
            }};
}

template <class R>
Campo<R> testo_opzionale(const char* chiave, std::optional<std::string> R::*membro) {
    return {chiave, Presenza::Opzionale, [membro](const json& v, R& r) {
                return scalare<R>(v, TipoArgomento::TestoOpzionale, [&](const json& x) {
                    // An accepted value that is not a string leaves the field empty.
                    if (x.is_string()) r.*membro = x.get<std::string>();
                });
            }};
}

template <class R, class N>
Campo<R> intero(const char* chiave, Presenza presenza, N R::*membro) {
    return {chiave, presenza, [membro](const json& v, R& r) {
                // The checked type has to follow the width of N, because `get<N>()` converts
                // without a range check: 70000 read into a 16-bit port would become 4464.
                constexpr auto tipo = sizeof(N) == 2 ? TipoArgomento::U16 : TipoArgomento::U32;
                return scalare<R>(v, tipo, [&](const json& x) { r.*membro = x.get<N>(); });
            }};
}

// Fills a fresh record from either form. Since the first refusal returns at once, a half-filled
// record is dropped and does not reach the caller.
template <class R>
LetturaModulo leggi_struttura(const json& valore, const char* nome, std::span<const Campo<R>> campi) {
    const std::string atteso = std::string("struct ") + nome;
    R record;
    auto rifiuto = [](std::string motivo) { return LetturaModulo{{}, std::move(motivo)}; };
    if (valore.is_array()) {
        // The shortest array accepted ends at the last field that has no default, so a default
        // helps only at the tail. ApriLocale has its one default last and takes 3 or 4 elements;
        // Richiesta has three defaults followed by the optional `segreto`, so it needs all 5.
        std::size_t minimi = 0;
        for (std::size_t i = 0; i < campi.size(); ++i)
            if (campi[i].presenza != Presenza::Predefinito) minimi = i + 1;
        if (valore.size() < minimi)
            return rifiuto("invalid length " + std::to_string(valore.size()) + ", expected " + atteso + " with " +
                           std::to_string(campi.size()) + " elements");
        if (valore.size() > campi.size())
            return rifiuto("invalid length " + std::to_string(valore.size()) + ", expected fewer elements in array");
        // Position alone picks the field here, so the order of a table is part of the format:
        // moving an entry changes what an array means.
        for (std::size_t i = 0; i < valore.size(); ++i)
            if (auto e = campi[i].leggi(valore[i], record)) return rifiuto(*e);
        return {std::move(record), std::nullopt};
    }
    if (!valore.is_object()) return rifiuto(tipo_invalido(valore, atteso));
    // The object's keys come in sorted byte order; a key that names no field is not examined.
    for (const auto& membro : valore.items()) {
        const std::string& chiave = membro.key();
        const auto campo = std::ranges::find_if(campi, [&](const Campo<R>& c) { return chiave == c.chiave; });
        // Unknown keys are skipped, so a page that sends extra keys is still read.
        if (campo == campi.end()) continue;
        if (auto e = campo->leggi(membro.value(), record)) return rifiuto(*e);
    }
    // Runs after the values were read, so a wrong type is reported ahead of a missing field: a
    // snippet {"name": 5} is refused for `name`, not for the absent `command`. Several missing
    // fields are reported by the first in table order.
    for (const auto& c : campi)
        if (c.presenza == Presenza::Richiesto && !valore.contains(c.chiave)) return rifiuto(std::string("missing field `") + c.chiave + "`");
    return {std::move(record), std::nullopt};
}

// Collects into a local list and moves it out at the end, so a refusal at any element leaves
// `uscita` as it was. An empty array is accepted; null is not.
std::optional<std::string> lista_testi(const json& v, std::vector<std::string>& uscita) {
    if (!v.is_array()) return tipo_invalido(v, "a sequence");
    std::vector<std::string> testi;
    for (const auto& e : v) {
        if (!e.is_string()) return tipo_invalido(e, "a string");
        testi.push_back(e.get<std::string>());
    }
    uscita = std::move(testi);
    return std::nullopt;
}

// Same all-or-nothing rule as `lista_testi`, for an object whose values must all be strings.
std::optional<std::string> mappa_testi(const json& v, std::map<std::string, std::string>& uscita) {
    if (!v.is_object()) return tipo_invalido(v, "a map");
    std::map<std::string, std::string> mappa;
    for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return tipo_invalido(e, "a string");
        mappa.emplace(k, e.get<std::string>());
    }
    uscita = std::move(mappa);
    return std::nullopt;
}

template <class N>
N tra(N valore, N minimo, N massimo) {
    return std::clamp(valore, minimo, massimo);
}

}  // namespace

LetturaModulo leggi_modulo_macchina(const json& valore) {
    using M = ModuloMacchina;
    // Built on the first call and only read afterwards, so later calls share it. `fallbackHosts`
    // may be left out of an object, but the optional field after it means the array form needs all
    // 11 elements.
    static const std::vector<Campo<M>> campi = {
        testo_opzionale<M>("id", &M::id),
        testo<M>("name", &M::name),
        testo<M>("host", &M::host),
        intero<M>("port", Presenza::Richiesto, &M::port),
        testo<M>("username", &M::username),
        testo<M>("authMethod", &M::authMethod),
        testo_opzionale<M>("password", &M::password),
        testo_opzionale<M>("sshKeyId", &M::sshKeyId),
        testo_opzionale<M>("group", &M::group),
        {"fallbackHosts", Presenza::Predefinito, [](const json& v, M& m) { return lista_testi(v, m.fallbackHosts); }},
        testo_opzionale<M>("jumpHostProfileId", &M::jumpHostProfileId),
    };
    return leggi_struttura<M>(valore, "ModuloMacchina", campi);
}

LetturaModulo leggi_modulo_snippet(const json& valore) {
    using S = ModuloSnippet;
    static const std::vector<Campo<S>> campi = {
        testo_opzionale<S>("id", &S::id),
        testo<S>("name", &S::name),
        testo<S>("command", &S::command),
        testo_opzionale<S>("group", &S::group),
    };
    return leggi_struttura<S>(valore, "ModuloSnippet", campi);
}

LetturaModulo leggi_richiesta(const json& valore) {
    using R = Richiesta;
    // Sizes left out keep the record's own 80 by 24, which already lie within the limits.
    static const std::vector<Campo<R>> campi = {
        testo<R>("macchina", &R::macchina),
        intero<R>("colonne", Presenza::Predefinito, &R::colonne),
        intero<R>("righe", Presenza::Predefinito, &R::righe),
        {"accettate", Presenza::Predefinito, [](const json& v, R& r) { return mappa_testi(v, r.accettate); }},
        testo_opzionale<R>("segreto", &R::segreto),
    };
    auto letta = leggi_struttura<R>(valore, "Richiesta", campi);
    // Only a reading without error holds a record; on a refusal `valore` is empty and the
    // `any_cast` would throw.
    if (!letta.errore) {
        auto& r = std::any_cast<R&>(letta.valore);
        // Out-of-range sizes are adjusted, not refused: 0 columns become 2 and 5000 become 1000.
        r.colonne = tra(r.colonne, colonne_minime, colonne_massime);
        r.righe = tra(r.righe, righe_minime, righe_massime);
    }
    return letta;
}

LetturaModulo leggi_apri_locale(const json& valore) {
    using A = ApriLocale;
    // Unlike in Richiesta, both sizes are required here and are 16 bits wide, so their zero
    // initial values do not survive a successful reading.
    static const std::vector<Campo<A>> campi = {
        testo<A>("id", &A::id),
        intero<A>("colonne", Presenza::Richiesto, &A::colonne),
        intero<A>("righe", Presenza::Richiesto, &A::righe),
        {"accettoInChiaro", Presenza::Predefinito,
         [](const json& v, A& a) {
             return scalare<A>(v, TipoArgomento::Booleano, [&](const json& x) { a.accettoInChiaro = x.get<bool>(); });
         }},
    };
    auto letta = leggi_struttura<A>(valore, "ApriLocale", campi);
    if (!letta.errore) {
        auto& a = std::any_cast<A&>(letta.valore);
        // N is named because the field is 16 bits and the limits 32, which would leave the type
        // undeducible; every limit fits in 16 bits.
        a.colonne = tra<std::uint16_t>(a.colonne, colonne_minime, colonne_massime);
        a.righe = tra<std::uint16_t>(a.righe, righe_minime, righe_massime);
    }
    return letta;
}

void registra_lettori_moduli(GestoreComandi& gestore) {
    gestore.registra_lettore("ModuloMacchina", leggi_modulo_macchina);
    gestore.registra_lettore("ModuloSnippet", leggi_modulo_snippet);
    gestore.registra_lettore("Richiesta", leggi_richiesta);
    gestore.registra_lettore("ApriLocale", leggi_apri_locale);
}

}  // namespace tessivar::nucleo
