/*
 * Turns request bodies into typed values in two stages: a parsing callback run through `leggi`,
 * which makes a failed parse an empty optional plus `motivo`, then a check or a rewriting of what
 * was parsed. The device reader bounds its two strings; the sync reader serializes each record and
 * the index again, so it hands on the writers' text and not the client's bytes.
 */
#include "servizio/corpi.hpp"

#include <array>

namespace tessivar::servizio {

using cassaforte::LettoreJson;

namespace {

template <class T, class F>
std::optional<T> leggi(std::string_view corpo, std::string& motivo, F&& lettura) {
    auto esito = cassaforte::leggi_con<T>(corpo, std::forward<F>(lettura));
    if (!esito) {
        // Written on failure only, so callers test the optional and not the string.
        motivo = esito.errore().what();
        return std::nullopt;
    }
    return std::move(*esito);
}

}  // namespace

std::optional<CorpoDispositivo> leggi_corpo_dispositivo(std::string_view corpo, std::string& motivo) {
    static constexpr std::array<const char*, 2> campi = {"nome", "piattaforma"};
    auto letto = leggi<CorpoDispositivo>(corpo, motivo, [](LettoreJson& lettore) {
        if (lettore.guarda() != '{') lettore.fallisci("expected an object");
        CorpoDispositivo d;
        // `campo` is used as the key's position in `campi`: reordering that array means changing
        // this choice too.
        lettore.leggi_struttura({"Dispositivo", campi}, [&](std::size_t campo) {
            (campo == 0 ? d.nome : d.piattaforma) = lettore.leggi_testo();
        });
        return d;
    });
    // size() counts bytes: 256 pass and 257 do not, so 86 characters of three bytes each (258) are
    // refused.
    if (letto && (letto->nome.size() > nome_dispositivo_massimo || letto->piattaforma.size() > nome_dispositivo_massimo)) {
        motivo = "device name or platform too long";
        return std::nullopt;
    }
    return letto;
}

std::optional<CorpoSincronizza> leggi_corpo_sincronizza(std::string_view corpo, std::string& motivo) {
    static constexpr std::array<const char*, 3> campi = {"carica", "contatore_atteso", "indice"};
    struct Letto {
        std::vector<cassaforte::RecordCifrato> carica;
        std::uint64_t contatore_atteso = 0;
        cassaforte::IndiceSigillato indice;
    };
    auto letto = leggi<Letto>(corpo, motivo, [](LettoreJson& lettore) {
        if (lettore.guarda() != '{') lettore.fallisci("expected an object");
        Letto l;
        lettore.leggi_struttura({"Sincronizza", campi}, [&](std::size_t campo) {
            switch (campo) {
                case 0:
                    l.carica.clear();
                    lettore.leggi_lista([&] { l.carica.push_back(cassaforte::leggi_record_cifrato(lettore)); });
                    break;
                case 1: l.contatore_atteso = lettore.leggi_u64(); break;
                default: l.indice = cassaforte::leggi_indice_sigillato_oggetto(lettore); break;
            }
        });
        return l;
    });
    if (!letto) return std::nullopt;
    // `contatore_atteso` comes from the request itself, `contatore` from inside the index, copied
    // out so that it can be used without parsing `indice` again.
    CorpoSincronizza s{{}, letto->contatore_atteso, letto->indice.contatore,
                       cassaforte::valore_indice_sigillato(letto->indice).dump()};
    s.carica.reserve(letto->carica.size());
    // dump() throws on a string that is not UTF-8; one such record refuses the whole upload, and
    // the partly filled `s` is dropped.
    try {
        for (const auto& r : letto->carica) {
            s.carica.push_back({r.doc_id, cassaforte::valore_record_cifrato(r).dump()});
        }
    } catch (const nlohmann::json::exception&) {
        motivo = "a record id is not UTF-8";  // the writer refuses it, and so would the database
        return std::nullopt;
    }
    return s;
}

bool buste_leggibili(std::string_view corpo) { return cassaforte::leggi_buste(corpo).ha_valore(); }

}  // namespace tessivar::servizio
