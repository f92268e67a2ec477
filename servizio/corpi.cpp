#include "servizio/corpi.hpp"

#include "servizio/file_anonimi.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tessivar::servizio {

using cassaforte::LettoreJson;

namespace {

template <class T, class F>
std::optional<T> leggi(std::string_view corpo, std::string& motivo, F&& lettura) {
    auto esito = cassaforte::leggi_con<T>(corpo, std::forward<F>(lettura));
    if (!esito) {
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
        lettore.leggi_struttura({"Dispositivo", campi}, [&](std::size_t campo) {
            (campo == 0 ? d.nome : d.piattaforma) = lettore.leggi_testo();
        });
        return d;
    });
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
    CorpoSincronizza s{{}, letto->contatore_atteso, letto->indice.contatore,
                       cassaforte::valore_indice_sigillato(letto->indice).dump()};
    s.carica.reserve(letto->carica.size());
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

CorpoSuFile::~CorpoSuFile() { chiudi(); }

void CorpoSuFile::chiudi() {
    if (fd_ >= 0) ::close(fd_);  // unlinked: closing it frees its disk, and a failure leaves nothing to do
    fd_ = -1;
}

bool CorpoSuFile::apri() {
    chiudi();
    dimensione_ = 0;
    guasto_ = false;
    fd_ = file_anonimo(cartella_temporanea());
    return fd_ >= 0;
}

bool CorpoSuFile::aggiungi(std::string_view pezzo) {
    if (guasto_ || fd_ < 0) return false;
    for (std::size_t scritti = 0; scritti < pezzo.size();) {
        auto n = ::write(fd_, pezzo.data() + scritti, pezzo.size() - scritti);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            guasto_ = true;
            chiudi();  // what it holds of the disk goes back at once
            return false;
        }
        scritti += static_cast<std::size_t>(n);
    }
    dimensione_ += pezzo.size();
    return true;
}

Blocco CorpoSuFile::in_memoria() {
    Blocco corpo(dimensione_);
    for (std::size_t letti = 0; letti < dimensione_;) {
        auto n = ::pread(fd_, corpo.dati() + letti, dimensione_ - letti, static_cast<off_t>(letti));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "a request body's file");
        letti += static_cast<std::size_t>(n);
    }
    chiudi();
    return corpo;
}

}  // namespace tessivar::servizio
