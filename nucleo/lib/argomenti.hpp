#pragma once
// Reading a command's arguments out of the page's JSON argument object, with the window shell's exact error
// texts. The dispatcher reads them in the table's order and stops at the first one that cannot be read.
#include "motori/runtime/segreto.hpp"
#include "nucleo/lib/invocazione.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::nucleo {

enum class TipoArgomento : std::uint8_t {
    Testo,
    TestoOpzionale,
    Booleano,
    U16,
    U32,
    I32,
    Json,    // any JSON value, null included, but the key must be present
    Modulo,  // a typed form, read by the form reader registered under its name
    Canale,
};

// A form reader answers the read form, or the reason it refused the value.
struct LetturaModulo {
    std::any valore;
    std::optional<std::string> errore;
};
using LettoreModulo = std::function<LetturaModulo(const nlohmann::json&)>;

using ValoreArgomento = std::variant<std::string, std::optional<std::string>, bool, std::uint16_t, std::uint32_t,
                                     std::int32_t, nlohmann::json, std::any, std::shared_ptr<Canale>>;

// The reason the JSON reader gives for a value of the wrong type or out of range, e.g.
// "invalid value: integer `65536`, expected u16"; nothing when the value fits the kind.
std::optional<std::string> motivo_rifiuto(const nlohmann::json& valore, TipoArgomento tipo);

// "invalid type: <what was found>, expected <atteso>", as the JSON reader words it.
// The whole arguments' type error when they are neither an object nor an array (nor absent): a number or a string
// cannot hold named arguments.
std::optional<std::string> motivo_argomenti_rifiutati(const nlohmann::json& argomenti);
std::string tipo_invalido(const nlohmann::json& valore, std::string_view atteso);

std::string errore_chiave_mancante(std::string_view comando, std::string_view chiave);
std::string errore_argomento(std::string_view comando, std::string_view chiave, std::string_view motivo);
std::string errore_byte_grezzi(std::string_view comando, std::string_view chiave);

// Reads one scalar kind (text, optional text, boolean, integers, any JSON value): the value, or the argument
// error text.
std::variant<ValoreArgomento, std::string> leggi_argomento(const nlohmann::json& argomenti, std::string_view comando,
                                                           std::string_view chiave, TipoArgomento tipo);

// The arguments of one call, already read and checked against the command table.
class Argomenti {
public:
    void metti(std::string chiave, ValoreArgomento valore) { valori_[std::move(chiave)] = std::move(valore); }

    const std::string& testo(const std::string& chiave) const { return std::get<std::string>(valori_.at(chiave)); }
    const std::optional<std::string>& testo_opzionale(const std::string& chiave) const {
        return std::get<std::optional<std::string>>(valori_.at(chiave));
    }
    bool booleano(const std::string& chiave) const { return std::get<bool>(valori_.at(chiave)); }
    std::uint16_t u16(const std::string& chiave) const { return std::get<std::uint16_t>(valori_.at(chiave)); }
    std::uint32_t u32(const std::string& chiave) const { return std::get<std::uint32_t>(valori_.at(chiave)); }
    std::int32_t i32(const std::string& chiave) const { return std::get<std::int32_t>(valori_.at(chiave)); }
    const nlohmann::json& json(const std::string& chiave) const { return std::get<nlohmann::json>(valori_.at(chiave)); }
    template <class T>
    const T& modulo(const std::string& chiave) const {
        return std::any_cast<const T&>(std::get<std::any>(valori_.at(chiave)));
    }
    const std::shared_ptr<Canale>& canale(const std::string& chiave) const {
        return std::get<std::shared_ptr<Canale>>(valori_.at(chiave));
    }
    // Secret texts are taken out, so the caller can wipe them; no byte of them stays behind here (a short text
    // lives inside the string itself, and moving it copies those bytes).
    std::string prendi_testo(const std::string& chiave) {
        auto& valore = std::get<std::string>(valori_.at(chiave));
        std::string preso = std::move(valore);
        valore.resize(valore.capacity());
        cancella(valore);
        return preso;
    }
    std::optional<std::string> prendi_testo_opzionale(const std::string& chiave) {
        auto& valore = std::get<std::optional<std::string>>(valori_.at(chiave));
        if (!valore) return std::nullopt;
        std::optional<std::string> preso = std::move(*valore);
        valore->resize(valore->capacity());
        cancella(*valore);
        valore.reset();
        return preso;
    }

private:
    std::map<std::string, ValoreArgomento, std::less<>> valori_;
};

}  // namespace tessivar::nucleo
