#pragma once
// A strict JSON reader for the vault's typed records: it sees what a value tree hides (a key given twice, an
// integer written as 3.0, the nesting depth) and reports a failure with its line and column.
//
// Its methods throw ErroreJson; the module's public readers catch it and return it as a value, so the exception
// never leaves the vault library unless a caller drives the reader itself through `leggi_con`.
#include "motori/cassaforte/risultato.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::cassaforte {

struct ErroreJson : std::runtime_error {
    ErroreJson(const std::string& messaggio, std::size_t riga, std::size_t colonna);
    std::string messaggio;
    std::size_t riga;
    std::size_t colonna;
};

// Largest number of nested arrays and objects the reader accepts.
inline constexpr std::size_t profondita_massima = 128;

class LettoreJson {
public:
    explicit LettoreJson(std::string_view testo) : testo_(testo) {}

    // Skips white space and gives the next byte without taking it; 0 at the end of the input.
    char guarda();
    bool finito() { return guarda() == 0; }
    std::size_t posizione() const { return pos_; }

    // Field rules: each reads one value at the current place or throws.
    std::uint64_t leggi_u64();
    std::uint32_t leggi_u32();
    std::int64_t leggi_i64();
    bool leggi_bool();
    std::string leggi_testo();
    std::vector<std::uint8_t> leggi_byte();  // strict standard base64
    nlohmann::json leggi_valore();            // any JSON value
    void salta_valore();                      // any JSON value, checked as leggi_valore does, without building it

    // Reads an array element by element; `elemento` reads one value at the current place.
    void leggi_lista(const std::function<void()>& elemento);
    // Reads an object member by member; `membro` gets the decoded key and must read its value.
    void leggi_oggetto(const std::function<void(const std::string&)>& membro);

    // A record in object or array form. `campi` are the field names in declared order; `leggi_campo(i)` reads field
    // i's value; fields whose `facoltativo` bit is set may be missing from the object form.
    struct Struttura {
        const char* nome;  // "Sigillo": texts say "struct Sigillo"
        std::span<const char* const> campi;
        std::uint32_t facoltativi = 0;
    };
    void leggi_struttura(const Struttura& struttura, const std::function<void(std::size_t)>& leggi_campo);

    // Only white space may follow the value.
    void fine_testo();

    [[noreturn]] void fallisci(const std::string& messaggio) const;

private:
    struct Numero {
        bool intero = false;
        bool negativo = false;
        std::uint64_t assoluto = 0;  // meaningful when `intero` and the magnitude fits
        bool entra = false;
        double doppio = 0;
        std::string_view testo;
    };
    Numero leggi_numero();
    std::string stringa_grezza();
    // A string checked as stringa_grezza does; decoded into `decodificata` when given, else only passed over.
    void scorri_stringa(std::string* decodificata);
    // leggi_oggetto with each key decoded into `chiave` when given; without it `membro` gets an empty key.
    void scorri_oggetto(std::string* chiave, const std::function<void(const std::string&)>& membro);
    void aspetta(char c);
    void letterale(std::string_view parola);
    void entra();
    void esci() { --profondita_; }
    std::string descrivi_prossimo();
    [[noreturn]] void tipo_sbagliato(const std::string& atteso);

    std::string_view testo_;
    std::size_t pos_ = 0;
    std::size_t profondita_ = 0;
};

// Runs `leggi` on a reader over `testo`, requires only white space after what it read, and turns a thrown
// ErroreJson into a value.
template <class T>
Risultato<T, ErroreJson> leggi_con(std::string_view testo, const std::function<T(LettoreJson&)>& leggi) {
    try {
        LettoreJson lettore(testo);
        T valore = leggi(lettore);
        lettore.fine_testo();
        return valore;
    } catch (const ErroreJson& e) {
        return fallisce(e);
    }
}

// Standard base64 (RFC 4648): written with "=" fill; read strictly (fill required, canonical final bits, nothing
// outside the alphabet). `da_base64` answers false and says why in `errore`.
std::string base64(std::span<const std::uint8_t> byte);
bool da_base64(std::string_view testo, std::vector<std::uint8_t>& byte, std::string& errore);

}  // namespace tessivar::cassaforte
