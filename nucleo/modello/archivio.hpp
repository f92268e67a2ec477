#pragma once
// The encrypted local archive `archivio.bin`: a 20-byte header, a fresh 24-byte nonce and the content JSON sealed
// with XChaCha20-Poly1305 under a 32-byte key kept in the credential store as "archivio-locale". Every change is
// written whole, through a temporary file that replaces the archive by a rename.
#include "motori/cassaforte/record_chiaro.hpp"
#include "motori/runtime/segreto.hpp"
#include "nucleo/modello/lista_record.hpp"
#include "nucleo/portachiavi/portachiavi.hpp"
#include "nucleo/modello/stato_conto.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::nucleo {

inline constexpr std::string_view intestazione_archivio = "TESSIVAR-ARCHIVIO-1\n";
inline constexpr std::size_t lunghezza_nonce = 24;
inline constexpr std::size_t lunghezza_chiave_archivio = 32;
inline constexpr const char* voce_chiave_archivio = "archivio-locale";

struct Contenuto {
    ListaRecord record;
    std::vector<nlohmann::json> solo_qui;  // Telnet and serial entries, never synchronised
    std::optional<std::string> legato_a;
    std::map<std::string, StatoConto> conti;
    bool benvenuto = false;

    bool operator==(const Contenuto&) const = default;
};

struct Archivio {
    std::filesystem::path percorso;
    Contenuto contenuto;
    Segreto chiave;  // 32 bytes, wiped on release
    // Set when the archive was set aside and replaced: its holders may still read it, but no save may bring the
    // file back under the old key.
    bool dismesso = false;
    // Size of the last content JSON: the next one is written into a buffer reserved from it, so that the secret
    // text is not left behind in unwiped buffers by reallocations.
    mutable std::size_t ultima_dimensione_json = 0;
};

struct ErroreArchivio {
    enum class Tipo : std::uint8_t { Illeggibile, Portachiavi, Disco };
    Tipo tipo;
    std::string testo;  // the credential store's or the disk's reason; empty for Illeggibile

    // "archivio locale illeggibile", "portachiavi: <reason>" or "disco: <reason>".
    std::string messaggio() const;
    bool operator==(const ErroreArchivio&) const = default;
};
ErroreArchivio illeggibile();
ErroreArchivio errore_portachiavi(std::string testo);
ErroreArchivio errore_disco(std::string testo);
// Disco from an errno value, with the system's text.
ErroreArchivio errore_disco_errno(int numero);
// A step on the archive file that gives nothing back, or the archive's error.
using EsitoArchivioVuoto = runtime::Risultato<runtime::Vuoto, ErroreArchivio>;

// The content JSON: compact, keys record, solo_qui, legato_a, conti, benvenuto. The reader refuses a key given
// twice (an account given twice in `conti` keeps its later state), a missing required key, a wrong type and anything
// after the object; it throws cassaforte::ErroreJson.
void scrivi_contenuto(const Contenuto& contenuto, std::string& uscita);
Contenuto leggi_contenuto(std::string_view testo);

runtime::Risultato<Archivio, ErroreArchivio> apri_archivio(const std::filesystem::path& percorso, Portachiavi& portachiavi);
// The caller holds the archive lock. On failure the file keeps its previous content and no temporary file stays.
// A set-aside archive is not written: Disco "archivio accantonato".
EsitoArchivioVuoto salva_archivio(const Archivio& archivio);
EsitoArchivioVuoto accantona_archivio(const std::filesystem::path& percorso, Portachiavi& portachiavi);

// Record list operations by (tipo, id), compared byte for byte.
void inserisci_record(Archivio& archivio, RecordChiaro record);
const RecordChiaro* trova_record(const Archivio& archivio, std::string_view tipo, std::string_view id);
void trattieni_record(Archivio& archivio, std::string_view tipo, std::string_view id);
StatoConto& inserisci_voce_mappa(Archivio& archivio, const std::string& uid);
bool modifiche_non_inviate(const Archivio& archivio, const std::string& uid);

// The archive and its lock, shared by the services, the known-host store and the synchronisation engine. The
// lock is held for a whole change, the file write included.
class ArchivioCondiviso {
public:
    explicit ArchivioCondiviso(Archivio archivio) : archivio_(std::move(archivio)) {}
    template <class F>
    auto con(F&& f) {
        std::lock_guard lock(mutex_);
        return f(archivio_);
    }

private:
    std::mutex mutex_;
    Archivio archivio_;
};

// Unix milliseconds from the system clock; 0 before 1970.
std::int64_t ora_ms();
// A random version 4 UUID, 36 lower-case characters.
std::string nuovo_uuid();

}  // namespace tessivar::nucleo
