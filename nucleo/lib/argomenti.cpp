/*
 * Checks JSON values against the argument kinds and either converts them or words the refusal.
 * leggi_argomento tests the shape of the whole arguments, then the key, then the value, and
 * converts last, so a conversion meets only values already known to fit. Refusals travel back as
 * strings, not as exceptions, and the functions share no state.
 */
#include "nucleo/lib/argomenti.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace tessivar::nucleo {

namespace {

// What the JSON reader calls the value it found, e.g. "integer `-1`", "floating point `22.0`".
std::string inatteso(const nlohmann::json& v) {
    // The JSON library keeps negative and non-negative integers as two types; both are worded as
    // "integer", but each must be read with its own signedness.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: {
            const double d = v.get<double>();
            // dump() writes a non-finite number as null, which is why the decimal point is added
            // to finite numbers only.
            std::string testo = nlohmann::json(d).dump();
            // A whole float keeps a decimal point, as the reader prints it.
            if (std::isfinite(d) && testo.find_first_of(".eE") == std::string::npos) testo += ".0";
            return "floating point `" + testo + "`";
        }
        // dump() supplies the quotes and the escapes.
        case nlohmann::json::value_t::string: return "string " + v.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

// Range check shared by the integer kinds. The unsigned branch compares only with massimo, so
// minimo must be zero or less and massimo must not be negative. For u16, -1 takes the signed
// branch and gives "invalid value: integer `-1`, expected u16".
std::optional<std::string> intero(const nlohmann::json& v, std::int64_t minimo, std::int64_t massimo,
                                  std::string_view nome) {
    // Tested first because is_number_integer() is also true for unsigned values: one above the
    // int64 maximum would turn negative if read as signed.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(massimo))
            return "invalid value: " + inatteso(v) + ", expected " + std::string(nome);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < minimo || n > massimo) return "invalid value: " + inatteso(v) + ", expected " + std::string(nome);
        return std::nullopt;
    }
    // Floats end here even when whole: 22.0 for u16 is a type error, not a range error.
    return tipo_invalido(v, nome);
}

}  // namespace

std::string tipo_invalido(const nlohmann::json& v, std::string_view atteso) {
    return "invalid type: " + inatteso(v) + ", expected " + std::string(atteso);
}

std::optional<std::string> motivo_rifiuto(const nlohmann::json& v, TipoArgomento tipo) {
    switch (tipo) {
        case TipoArgomento::Testo:
            if (v.is_string()) return std::nullopt;
            return tipo_invalido(v, "a string");
        // Null fits too, yet the refusal still says "a string".
        case TipoArgomento::TestoOpzionale:
            if (v.is_string() || v.is_null()) return std::nullopt;
            return tipo_invalido(v, "a string");
        case TipoArgomento::Booleano:
            if (v.is_boolean()) return std::nullopt;
            return tipo_invalido(v, "a boolean");
        case TipoArgomento::U16: return intero(v, 0, std::numeric_limits<std::uint16_t>::max(), "u16");
        case TipoArgomento::U32: return intero(v, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
        case TipoArgomento::I32:
            return intero(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
        // No check here: Json takes any value, and GestoreComandi::leggi deals with forms and
        // channels itself.
        case TipoArgomento::Json:
        case TipoArgomento::Modulo:
        case TipoArgomento::Canale: return std::nullopt;
    }
    return std::nullopt;
}

// Null counts as a call without arguments. An array passes as well, but it has no named keys, so
// the lookup that follows reports the first required key as missing.
std::optional<std::string> motivo_argomenti_rifiutati(const nlohmann::json& argomenti) {
    if (argomenti.is_object() || argomenti.is_array() || argomenti.is_null()) return std::nullopt;
    return tipo_invalido(argomenti, "a map");
}

std::string errore_chiave_mancante(std::string_view comando, std::string_view chiave) {
    return "command " + std::string(comando) + " missing required key " + std::string(chiave);
}

std::string errore_argomento(std::string_view comando, std::string_view chiave, std::string_view motivo) {
    return "invalid args `" + std::string(chiave) + "` for command `" + std::string(comando) + "`: " + std::string(motivo);
}

std::string errore_byte_grezzi(std::string_view comando, std::string_view chiave) {
    return "command " + std::string(comando) + " expected a value for key " + std::string(chiave) +
           " but the IPC call used a bytes payload";
}

std::variant<ValoreArgomento, std::string> leggi_argomento(const nlohmann::json& argomenti, std::string_view comando,
                                                           std::string_view chiave, TipoArgomento tipo) {
    if (auto motivo = motivo_argomenti_rifiutati(argomenti)) return errore_argomento(comando, chiave, *motivo);
    const auto it = argomenti.is_object() ? argomenti.find(chiave) : argomenti.end();
    if (it == argomenti.end()) {
        // An absent optional text still yields a value, an empty optional;
        // Argomenti::testo_opzionale uses at() and would throw if no entry were stored.
        if (tipo == TipoArgomento::TestoOpzionale) return ValoreArgomento(std::optional<std::string>());
        return errore_chiave_mancante(comando, chiave);
    }
    const nlohmann::json& v = *it;
    // Must precede the conversions below: get<std::uint16_t>() does not check the range and would
    // turn 65536 into 0.
    if (auto motivo = motivo_rifiuto(v, tipo)) return errore_argomento(comando, chiave, *motivo);
    switch (tipo) {
        // The explicit ValoreArgomento is needed: a bare std::string would select the error side
        // of the returned variant, and the text would be taken for a refusal.
        case TipoArgomento::Testo: return ValoreArgomento(v.get<std::string>());
        case TipoArgomento::TestoOpzionale:
            return ValoreArgomento(v.is_null() ? std::optional<std::string>() : v.get<std::string>());
        case TipoArgomento::Booleano: return ValoreArgomento(v.get<bool>());
        case TipoArgomento::U16: return ValoreArgomento(v.get<std::uint16_t>());
        case TipoArgomento::U32: return ValoreArgomento(v.get<std::uint32_t>());
        case TipoArgomento::I32: return ValoreArgomento(v.get<std::int32_t>());
        case TipoArgomento::Json:
        case TipoArgomento::Modulo:
        case TipoArgomento::Canale: return ValoreArgomento(v);
    }
    return ValoreArgomento(v);
}

}  // namespace tessivar::nucleo
