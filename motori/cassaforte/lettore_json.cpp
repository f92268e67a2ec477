/*
 * Walks a JSON text once, left to right, with one position that the methods share, and converts
 * values straight into typed results. guarda skips white space and shows the next byte, the leggi
 * methods choose from it what to parse, and the scanners for strings and numbers then move the
 * position. Lists and objects hand control to callbacks, which must consume exactly one value
 * before returning. The depth counter rises and falls with the nesting, and a failure is thrown as
 * ErroreJson with the place computed from the current position. The base64 pair at the end serves
 * byte fields carried inside JSON strings.
 */
#include "motori/cassaforte/lettore_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tessivar::cassaforte {
namespace {

bool spazio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Picks the sequence length from the size of the code point, then spreads its bits six at a time
// over the continuation bytes. U+20AC takes the three-byte branch and gives e2 82 ac. Surrogates
// are not tested here; scorri_stringa has combined or refused them before the call.
void aggiungi_utf8(std::string& uscita, std::uint32_t punto) {
    if (punto < 0x80) {
        uscita.push_back(static_cast<char>(punto));
    } else if (punto < 0x800) {
        uscita.push_back(static_cast<char>(0xc0 | (punto >> 6)));
        uscita.push_back(static_cast<char>(0x80 | (punto & 0x3f)));
    } else if (punto < 0x10000) {
        uscita.push_back(static_cast<char>(0xe0 | (punto >> 12)));
        uscita.push_back(static_cast<char>(0x80 | ((punto >> 6) & 0x3f)));
        uscita.push_back(static_cast<char>(0x80 | (punto & 0x3f)));
    } else {
        uscita.push_back(static_cast<char>(0xf0 | (punto >> 18)));
        uscita.push_back(static_cast<char>(0x80 | ((punto >> 12) & 0x3f)));
        uscita.push_back(static_cast<char>(0x80 | ((punto >> 6) & 0x3f)));
        uscita.push_back(static_cast<char>(0x80 | (punto & 0x3f)));
    }
}

// Length of the well-formed UTF-8 sequence at the start of `resto`, 0 when it is not one.
std::size_t sequenza_utf8(std::string_view resto) {
    // The cast to unsigned matters: with a signed char, bytes from 0x80 up would compare as
    // negative. b does no bounds check, so `resto` must hold at least one byte, and later bytes
    // may be read only after segue has accepted them.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(resto[i]); };
    auto segue = [&](std::size_t i) { return i < resto.size() && (b(i) & 0xc0) == 0x80; };
    unsigned char primo = b(0);
    if (primo < 0x80) return 1;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80,
    // which have a one-byte form. They end at the final return 0, as do stray continuation bytes
    // and leads above 0xf4.
    if (primo >= 0xc2 && primo <= 0xdf) return segue(1) ? 2 : 0;
    if (primo >= 0xe0 && primo <= 0xef) {
        if (!segue(1) || !segue(2)) return 0;
        if (primo == 0xe0 && b(1) < 0xa0) return 0;   // overlong
        if (primo == 0xed && b(1) >= 0xa0) return 0;  // surrogate
        return 3;
    }
    if (primo >= 0xf0 && primo <= 0xf4) {
        if (!segue(1) || !segue(2) || !segue(3)) return 0;
        if (primo == 0xf0 && b(1) < 0x90) return 0;  // overlong
        if (primo == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// The -1 for a byte that is no hex digit must be tested before the result is shifted into a code
// unit.
int valore_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Roughly the decimal exponent of a well-formed number literal: only its sign matters, to tell a number too large
// for a double from one too small.
long ordine_di_grandezza(std::string_view numero) {
    // The sign of the number says nothing about its magnitude, so it goes first. The result is the
    // written exponent adjusted by where the first nonzero digit stands: "1e400" gives 400 + 1 =
    // 401, which counts as too large.
    if (!numero.empty() && numero[0] == '-') numero.remove_prefix(1);
    auto fine_mantissa = numero.find_first_of("eE");
    auto mantissa = numero.substr(0, fine_mantissa);
    long esponente = 0;
    if (fine_mantissa != std::string_view::npos) {
        auto testo = numero.substr(fine_mantissa + 1);
        bool negativo = !testo.empty() && testo[0] == '-';
        if (!testo.empty() && (testo[0] == '-' || testo[0] == '+')) testo.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing: the product is at most 10000009
        // before min cuts it back, and the sign is applied afterwards.
        for (char c : testo) esponente = std::min(esponente * 10 + (c - '0'), 1000000L);
        if (negativo) esponente = -esponente;
    }
    auto punto = mantissa.find('.');
    auto intera = mantissa.substr(0, punto);
    auto prima_cifra = intera.find_first_not_of('0');
    // Leading zeros do not count, so the integer part adds the number of digits from its first
    // nonzero one: "250" adds 3.
    if (prima_cifra != std::string_view::npos) return esponente + static_cast<long>(intera.size() - prima_cifra);
    auto frazione = punto == std::string_view::npos ? std::string_view() : mantissa.substr(punto + 1);
    auto zeri = frazione.find_first_not_of('0');
    // Without a nonzero integer digit, the zeros after the point lower the exponent: "0.004e-400"
    // gives -400 - 2 = -402, hence too small.
    return esponente - static_cast<long>(zeri == std::string_view::npos ? frazione.size() : zeri);
}

// A symbol's index is its six-bit value. valore_base64 is the inverse mapping, written as ranges,
// so the two must change together.
constexpr char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valore_base64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// what() carries the full text with the place, while `messaggio` keeps the bare reason so that a
// caller can word the place itself.
ErroreJson::ErroreJson(const std::string& m, std::size_t r, std::size_t c)
    : std::runtime_error(m + " at line " + std::to_string(r) + " column " + std::to_string(c)),
      messaggio(m), riga(r), colonna(c) {}

void LettoreJson::fallisci(const std::string& messaggio) const {
    std::size_t riga = 1, colonna = 0;
    for (std::size_t i = 0; i < pos_ && i < testo_.size(); ++i) {
        if (testo_[i] == '\n') {
            ++riga;
            colonna = 0;
        } else {
            ++colonna;
        }
    }
    throw ErroreJson(messaggio, riga, colonna);
}

// It moves pos_ past the white space, so after a nonzero answer testo_[pos_] is in range and is
// the byte returned. The methods rely on this when they index or save a position right after the
// call.
char LettoreJson::guarda() {
    while (pos_ < testo_.size() && spazio(testo_[pos_])) ++pos_;
    return pos_ < testo_.size() ? testo_[pos_] : '\0';
}

// The end of input is tested first, both for its own message and because the next line indexes
// testo_ at pos_.
void LettoreJson::aspetta(char c) {
    if (guarda() == 0) fallisci("EOF while parsing a value");
    if (testo_[pos_] != c) fallisci(std::string("expected `") + c + "`");
    ++pos_;
}

// Expects pos_ on the first letter, where guarda has left it. It does not look past the word: in
// "nullx" the x is refused by whoever checks what follows the value.
void LettoreJson::letterale(std::string_view parola) {
    if (testo_.substr(pos_, parola.size()) != parola) fallisci("expected value");
    pos_ += parola.size();
}

// Nesting costs call stack, because salta_valore and leggi_valore recurse through their callbacks,
// so the depth is bounded before going deeper. 128 levels pass and the 129th throws. A throw skips
// the matching esci, so the depth stays raised in a reader that has failed.
void LettoreJson::entra() {
    if (++profondita_ > profondita_massima) fallisci("recursion limit exceeded");
}

// Checks the value as leggi_valore would and keeps nothing of it: an unknown field of any size costs no memory.
void LettoreJson::salta_valore() {
    switch (guarda()) {
        // fallisci does not return, so this case cannot run on into the next one.
        case '\0': fallisci("EOF while parsing a value");
        case 'n': letterale("null"); return;
        case 't': letterale("true"); return;
        case 'f': letterale("false"); return;
        case '"': scorri_stringa(nullptr); return;
        case '[': leggi_lista([this] { salta_valore(); }); return;
        case '{': scorri_oggetto(nullptr, [this](const std::string&) { salta_valore(); }); return;
        default: {
            char c = guarda();
            if (c != '-' && (c < '0' || c > '9')) fallisci("expected value");
            (void)leggi_numero();
        }
    }
}

// Needed because the value readers stop right after their value: in "{} x" the object is read
// without complaint and the x is noticed here.
void LettoreJson::fine_testo() {
    if (!finito()) fallisci("trailing characters");
}

std::string LettoreJson::stringa_grezza() {
    std::string uscita;
    scorri_stringa(&uscita);
    return uscita;
}

// Checking and decoding share this loop so that a skipped string meets the same rules as one that
// is kept. Decoded text is appended to `decodificata`, so a caller reusing a buffer must clear it
// first. pos_ ends just after the closing quote.
void LettoreJson::scorri_stringa(std::string* decodificata) {
    aspetta('"');
    std::string scarto;  // without `decodificata`, one escape's few bytes at a time: never leaves its inline room
    std::string& uscita = decodificata ? *decodificata : scarto;
    for (;;) {
        // Empties the throwaway buffer, not the caller's string, which keeps growing across the
        // passes.
        scarto.clear();
        if (pos_ >= testo_.size()) fallisci("EOF while parsing a string");
        char c = testo_[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        // JSON wants these bytes written as escapes. The cast keeps UTF-8 bytes, negative where
        // char is signed, from being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) fallisci("control character found while parsing a string");
        if (c != '\\') {
            // A whole sequence is validated and copied at once, so the loop never stops in the
            // middle of a character.
            auto lunghezza = sequenza_utf8(testo_.substr(pos_));
            if (lunghezza == 0) fallisci("invalid unicode code point");
            if (decodificata) uscita.append(testo_.substr(pos_, lunghezza));
            pos_ += lunghezza;
            continue;
        }
        // Steps over the backslash and checks that a letter follows; the next line takes that
        // letter, leaving pos_ on the hex digits in the case of `u`.
        if (++pos_ >= testo_.size()) fallisci("EOF while parsing a string");
        char e = testo_[pos_++];
        switch (e) {
            case '"': uscita.push_back('"'); break;
            case '\\': uscita.push_back('\\'); break;
            case '/': uscita.push_back('/'); break;
            case 'b': uscita.push_back('\b'); break;
            case 'f': uscita.push_back('\f'); break;
            case 'n': uscita.push_back('\n'); break;
            case 'r': uscita.push_back('\r'); break;
            case 't': uscita.push_back('\t'); break;
            case 'u': {
                // Reads four hex digits into one 16-bit unit, checking first that all four are
                // there: "20ac" gives 0x20ac.
                auto quattro = [&]() -> std::uint32_t {
                    if (pos_ + 4 > testo_.size()) fallisci("EOF while parsing a string");
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = valore_hex(testo_[pos_++]);
                        if (h < 0) fallisci("invalid escape");
                        v = v << 4 | static_cast<std::uint32_t>(h);
                    }
                    return v;
                };
                std::uint32_t punto = quattro();
                // A low surrogate means something only as the second half of a pair, so one that
                // comes first is refused.
                if (punto >= 0xdc00 && punto <= 0xdfff) fallisci("lone leading surrogate in hex escape");
                if (punto >= 0xd800 && punto <= 0xdbff) {
                    // A high surrogate must be followed at once by a second escape. substr yields
                    // a shorter view near the end of the text, so this comparison also covers
                    // input that stops here.
                    if (testo_.substr(pos_, 2) != "\\u") fallisci("unexpected end of hex escape");
                    pos_ += 2;
                    std::uint32_t basso = quattro();
                    if (basso < 0xdc00 || basso > 0xdfff) fallisci("lone leading surrogate in hex escape");
                    // Each half supplies ten bits above 0x10000: for d83d and de00 that is 0x10000
                    // + 0xf400 + 0x200 = 0x1f600.
                    punto = 0x10000 + ((punto - 0xd800) << 10) + (basso - 0xdc00);
                }
                aggiungi_utf8(uscita, punto);
                break;
            }
            default: fallisci("invalid escape");
        }
    }
}

// Checks the JSON grammar by hand, then leaves the conversion to from_chars. pos_ must already be
// on the first character, since no white space is skipped here. Both an integer and a double
// reading are filled in, so each caller can apply its own rule: `intero` tells how the number was
// written, so 3.0 is no integer, and `entra` whether its magnitude fits 64 bits.
LettoreJson::Numero LettoreJson::leggi_numero() {
    Numero n;
    std::size_t inizio = pos_;
    auto cifre = [&] {
        std::size_t da = pos_;
        while (pos_ < testo_.size() && testo_[pos_] >= '0' && testo_[pos_] <= '9') ++pos_;
        return pos_ - da;
    };
    if (pos_ < testo_.size() && testo_[pos_] == '-') {
        n.negativo = true;
        ++pos_;
    }
    std::size_t inizio_intero = pos_;
    std::size_t intere = cifre();
    if (intere == 0) fallisci("invalid number");
    // A zero may stand alone but not lead other digits: "0" and "0.5" pass, "01" does not.
    if (intere > 1 && testo_[inizio_intero] == '0') fallisci("invalid number");
    n.intero = true;
    if (pos_ < testo_.size() && testo_[pos_] == '.') {
        ++pos_;
        if (cifre() == 0) fallisci("invalid number");
        n.intero = false;
    }
    if (pos_ < testo_.size() && (testo_[pos_] == 'e' || testo_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < testo_.size() && (testo_[pos_] == '+' || testo_[pos_] == '-')) ++pos_;
        if (cifre() == 0) fallisci("invalid number");
        n.intero = false;
    }
    n.testo = testo_.substr(inizio, pos_ - inizio);
    if (n.intero) {
        // Parsing starts after the minus because an unsigned from_chars takes no sign. For
        // 18446744073709551616 it reports overflow, `entra` stays false and only the double is
        // usable.
        auto [fine, errore] = std::from_chars(testo_.data() + inizio_intero, testo_.data() + inizio_intero + intere,
                                              n.assoluto);
        n.entra = errore == std::errc{} && fine == testo_.data() + inizio_intero + intere;
    }
    auto errore = std::from_chars(n.testo.data(), n.testo.data() + n.testo.size(), n.doppio).ec;
    if (errore == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here: too large is refused, too small is zero.
        if (ordine_di_grandezza(n.testo) > 0) fallisci("number out of range");
        // The sign survives the underflow, so "-1e-400" becomes minus zero.
        n.doppio = n.negativo ? -0.0 : 0.0;
    }
    return n;
}

std::string LettoreJson::descrivi_prossimo() {
    switch (guarda()) {
        case '\0': return "EOF";
        case '"': return "string";
        case 't':
        case 'f': return "boolean";
        case 'n': return "null";
        case '[': return "sequence";
        case '{': return "map";
        default: return "number";
    }
}

// Separates input that ended from input that holds another kind of value, and names the kind
// found. The first byte alone decides that name; nothing is parsed.
void LettoreJson::tipo_sbagliato(const std::string& atteso) {
    if (guarda() == 0) fallisci("EOF while parsing a value");
    fallisci("invalid type: " + descrivi_prossimo() + ", expected " + atteso);
}

// The first byte is tested before parsing so that a string or a list gets a type message rather
// than "invalid number". Fractions, exponents, any minus sign ("-0" too) and magnitudes beyond 64
// bits are then refused.
std::uint64_t LettoreJson::leggi_u64() {
    char c = guarda();
    if (c != '-' && (c < '0' || c > '9')) tipo_sbagliato("u64");
    auto posizione = pos_;
    Numero n = leggi_numero();
    if (!n.intero || !n.entra || n.negativo) {
        // Moves back so that the error points at the start of the number, not behind it. n.testo
        // stays valid, being a view into the input.
        pos_ = posizione;
        fallisci("invalid value: `" + std::string(n.testo) + "`, expected u64");
    }
    return n.assoluto;
}

// Narrows only after leggi_u64 has accepted the number: 4294967295 passes, 4294967296 is refused.
std::uint32_t LettoreJson::leggi_u32() {
    auto posizione = pos_;
    std::uint64_t v = leggi_u64();
    if (v > 0xffffffffu) {
        pos_ = posizione;
        fallisci("invalid value: integer `" + std::to_string(v) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(v);
}

std::int64_t LettoreJson::leggi_i64() {
    char c = guarda();
    if (c != '-' && (c < '0' || c > '9')) tipo_sbagliato("i64");
    auto posizione = pos_;
    Numero n = leggi_numero();
    // This is 2^63, one more than the largest int64. A negative number may reach it and a positive
    // one must stay below.
    constexpr std::uint64_t limite = 0x8000000000000000ull;
    // "-0" reads as the double minus zero, so it is no integer here either.
    bool entra = n.intero && n.entra && (n.negativo ? n.assoluto != 0 && n.assoluto <= limite : n.assoluto < limite);
    if (!entra) {
        pos_ = posizione;
        fallisci("invalid value: `" + std::string(n.testo) + "`, expected i64");
    }
    // Negating while still unsigned avoids signed overflow at the lowest value: 0 - 2^63 wraps to
    // 2^63, which converts to -9223372036854775808.
    return n.negativo ? static_cast<std::int64_t>(0 - n.assoluto) : static_cast<std::int64_t>(n.assoluto);
}

bool LettoreJson::leggi_bool() {
    char c = guarda();
    if (c == 't') {
        letterale("true");
        return true;
    }
    if (c == 'f') {
        letterale("false");
        return false;
    }
    tipo_sbagliato("a boolean");
}

std::string LettoreJson::leggi_testo() {
    if (guarda() != '"') tipo_sbagliato("a string");
    return stringa_grezza();
}

// Two layers are decoded: first the JSON string with its escapes, then its base64 content. A
// base64 failure is reported at the opening quote, because offsets in the decoded text need not
// match places in the input.
std::vector<std::uint8_t> LettoreJson::leggi_byte() {
    if (guarda() != '"') tipo_sbagliato("a base64 string");
    auto posizione = pos_;
    std::string testo = stringa_grezza();
    std::vector<std::uint8_t> byte;
    std::string errore;
    if (!da_base64(testo, byte, errore)) {
        pos_ = posizione;
        fallisci(errore);
    }
    return byte;
}

// Builds the tree by recursion, with entra bounding the depth inside leggi_lista and
// leggi_oggetto. What it accepts must stay in step with salta_valore.
nlohmann::json LettoreJson::leggi_valore() {
    switch (guarda()) {
        case '\0': fallisci("EOF while parsing a value");
        case 'n': letterale("null"); return nullptr;
        case 't': letterale("true"); return true;
        case 'f': letterale("false"); return false;
        case '"': return stringa_grezza();
        case '[': {
            nlohmann::json lista = nlohmann::json::array();
            leggi_lista([&] { lista.push_back(leggi_valore()); });
            return lista;
        }
        case '{': {
            nlohmann::json oggetto = nlohmann::json::object();
            // A key given twice keeps its last value, as a map insert would.
            leggi_oggetto([&](const std::string& chiave) { oggetto[chiave] = leggi_valore(); });
            return oggetto;
        }
        default: {
            char c = guarda();
            if (c != '-' && (c < '0' || c > '9')) fallisci("expected value");
            // Integers that fit stay integers; -0, fractions, exponents and larger magnitudes are doubles.
            Numero n = leggi_numero();
            if (n.intero && n.entra && !n.negativo) return n.assoluto;
            if (n.intero && n.entra && n.assoluto != 0 && n.assoluto <= 0x8000000000000000ull)
                return static_cast<std::int64_t>(0 - n.assoluto);
            return n.doppio;
        }
    }
}

// `elemento` is not called for an empty array. After a comma it is called without looking for a
// closing bracket, so "[1,]" fails inside the callback, which finds no value there.
void LettoreJson::leggi_lista(const std::function<void()>& elemento) {
    if (guarda() != '[') tipo_sbagliato("a sequence");
    entra();
    ++pos_;
    if (guarda() == ']') {
        ++pos_;
        esci();
        return;
    }
    for (;;) {
        elemento();
        char c = guarda();
        if (c == ',') {
            ++pos_;
            continue;
        }
        if (c == ']') break;
        if (c == 0) fallisci("EOF while parsing a list");
        fallisci("expected `,` or `]`");
    }
    ++pos_;
    esci();
}

// The key buffer is local to this call, so reading a nested object inside `membro` does not
// overwrite the outer key.
void LettoreJson::leggi_oggetto(const std::function<void(const std::string&)>& membro) {
    std::string chiave;
    scorri_oggetto(&chiave, membro);
}

// A null `chiave` lets salta_valore pass over keys without storing them, though they are still
// checked as strings. A comma must be followed by another key, so `{"a":1,}` is refused.
void LettoreJson::scorri_oggetto(std::string* chiave, const std::function<void(const std::string&)>& membro) {
    static const std::string non_letta;
    if (guarda() != '{') tipo_sbagliato("a map");
    entra();
    ++pos_;
    if (guarda() == '}') {
        ++pos_;
        esci();
        return;
    }
    for (;;) {
        if (guarda() == 0) fallisci("EOF while parsing an object");
        if (guarda() != '"') fallisci("key must be a string");
        // The buffer is reused from member to member and scorri_stringa appends, so without this
        // the second key would begin with the first. A callback must copy a key it wants to keep.
        if (chiave) chiave->clear();
        scorri_stringa(chiave);
        aspetta(':');
        membro(chiave ? *chiave : non_letta);
        char c = guarda();
        if (c == ',') {
            ++pos_;
            continue;
        }
        if (c == '}') break;
        if (c == 0) fallisci("EOF while parsing an object");
        fallisci("expected `,` or `}`");
    }
    ++pos_;
    esci();
}

// The index given to `leggi_campo` is the position in `campi`, so a caller's switch must follow
// that order. The array form needs all fields in that order and ignores `facoltativi`; the object
// form takes them in any order.
void LettoreJson::leggi_struttura(const Struttura& s, const std::function<void(std::size_t)>& leggi_campo) {
    const std::string atteso = std::string("struct ") + s.nome;
    char c = guarda();
    if (c == '[') {
        entra();
        ++pos_;
        for (std::size_t i = 0; i < s.campi.size(); ++i) {
            // A closing bracket is let through here so that the next test can report the short
            // length: three elements for four fields give "invalid length 3".
            if (i > 0 && guarda() == ',') ++pos_;
            else if (i > 0 && guarda() != ']') fallisci("expected `,` or `]`");
            if (guarda() == ']')
                fallisci("invalid length " + std::to_string(i) + ", expected " + atteso + " with " +
                         std::to_string(s.campi.size()) + " elements");
            leggi_campo(i);
        }
        if (guarda() == 0) fallisci("EOF while parsing a list");
        // An extra element shows up here as a comma where the bracket should be.
        if (guarda() != ']') fallisci("trailing characters");
        ++pos_;
        esci();
        return;
    }
    if (c != '{') tipo_sbagliato(atteso);
    // One bit per field, in the same numbering as `facoltativi`. The mask has 32 bits, so a
    // structure can have at most 32 fields.
    std::uint32_t visti = 0;
    leggi_oggetto([&](const std::string& chiave) {
        for (std::size_t i = 0; i < s.campi.size(); ++i) {
            if (chiave != s.campi[i]) continue;
            // Tested before the second value is read, so the first is not overwritten. Unknown
            // names are not tracked and may repeat.
            if (visti & (1u << i)) fallisci("duplicate field `" + chiave + "`");
            visti |= 1u << i;
            leggi_campo(i);
            return;
        }
        salta_valore();
    });
    for (std::size_t i = 0; i < s.campi.size(); ++i) {
        std::uint32_t bit = 1u << i;
        // A field is missing when neither its seen bit nor its optional bit is set. With
        // `facoltativi` 0b1000, only the field at index 3 may be absent.
        if (!(visti & bit) && !(s.facoltativi & bit)) fallisci(std::string("missing field `") + s.campi[i] + "`");
    }
}

// Three bytes become four symbols, and a remainder of one or two bytes is filled up with "=". One
// byte 0x4d gives v = 0x4d0000, indexes 19 and 16, and so "TQ==". Empty input gives an empty
// string.
std::string base64(std::span<const std::uint8_t> byte) {
    std::string testo;
    testo.reserve((byte.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= byte.size(); i += 3) {
        std::uint32_t v = std::uint32_t(byte[i]) << 16 | std::uint32_t(byte[i + 1]) << 8 | byte[i + 2];
        for (int s = 18; s >= 0; s -= 6) testo.push_back(alfabeto[(v >> s) & 0x3f]);
    }
    std::size_t resto = byte.size() - i;
    if (resto > 0) {
        std::uint32_t v = std::uint32_t(byte[i]) << 16 | (resto == 2 ? std::uint32_t(byte[i + 1]) << 8 : 0);
        testo.push_back(alfabeto[(v >> 18) & 0x3f]);
        testo.push_back(alfabeto[(v >> 12) & 0x3f]);
        testo.push_back(resto == 2 ? alfabeto[(v >> 6) & 0x3f] : '=');
        testo.push_back('=');
    }
    return testo;
}

// Each group of four symbols is gathered into 24 bits and split into bytes. `byte` is cleared
// first, but after a failure it may hold the groups decoded so far, so it counts only when the
// answer is true.
bool da_base64(std::string_view testo, std::vector<std::uint8_t>& byte, std::string& errore) {
    byte.clear();
    if (testo.size() % 4 != 0) {
        errore = "invalid base64: length " + std::to_string(testo.size()) + " is not a multiple of 4";
        return false;
    }
    std::size_t riempimento = 0;
    // Counts "=" in the last two places only. Elsewhere it is no symbol and fails in
    // valore_base64, as in "TQ=A", where one fill is counted and the "=" at offset 2 is still read
    // as a symbol.
    if (!testo.empty() && testo.back() == '=') ++riempimento;
    if (testo.size() >= 2 && testo[testo.size() - 2] == '=') ++riempimento;
    byte.reserve(testo.size() / 4 * 3);
    for (std::size_t i = 0; i < testo.size(); i += 4) {
        bool ultimo = i + 4 == testo.size();
        std::size_t simboli = ultimo ? 4 - riempimento : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Fill places add zero bits, so v has the same layout for short groups and the shifts
            // below need no special case.
            int s = j < simboli ? valore_base64(testo[i + j]) : 0;
            if (s < 0) {
                errore = "invalid base64: symbol at offset " + std::to_string(i + j);
                return false;
            }
            v = v << 6 | static_cast<std::uint32_t>(s);
        }
        byte.push_back(static_cast<std::uint8_t>(v >> 16));
        if (simboli >= 3) byte.push_back(static_cast<std::uint8_t>(v >> 8));
        if (simboli == 4) byte.push_back(static_cast<std::uint8_t>(v));
        // Bits that belong to no output byte must be zero, so that one byte string has one
        // spelling. "TQ==" gives 0x4d0000 and passes; "TR==" gives 0x4d1000, would yield the same
        // byte, and is refused.
        bool bit_avanzati = (simboli == 2 && (v & 0xffff)) || (simboli == 3 && (v & 0xff));
        if (bit_avanzati) {
            errore = "invalid base64: trailing bits are not zero";
            return false;
        }
    }
    return true;
}

}  // namespace tessivar::cassaforte
