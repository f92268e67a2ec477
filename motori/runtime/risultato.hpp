#pragma once
// Risultato<T, E>: a value or the reason there is none, the one result type that crosses module seams (each module
// keeps its own error type E). Vuoto stands for "no value, only success".
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessivar::runtime {

using Vuoto = std::monostate;

// The error side named explicitly (`return fallisce(e);`), for the results whose T and E could convert into each
// other and wherever a reader should see at once that a return is a failure.
template <class E>
struct Fallimento {
    E errore;
};
template <class E>
Fallimento<std::decay_t<E>> fallisce(E&& errore) {
    return {std::forward<E>(errore)};
}

template <class T, class E>
    requires(!std::same_as<T, E> && !std::is_reference_v<T> && !std::is_reference_v<E>)
class [[nodiscard]] Risultato {
public:
    using Valore = T;
    using Errore = E;

    Risultato()
        requires std::default_initializable<T>
        : v_(std::in_place_index<0>) {}
    Risultato(T valore) : v_(std::in_place_index<0>, std::move(valore)) {}
    Risultato(E errore) : v_(std::in_place_index<1>, std::move(errore)) {}
    template <class F>
        requires std::constructible_from<E, F>
    Risultato(Fallimento<F> f) : v_(std::in_place_index<1>, E(std::move(f.errore))) {}

    bool ha_valore() const { return v_.index() == 0; }
    explicit operator bool() const { return ha_valore(); }

    // Reading the side that is not there throws std::bad_variant_access.
    T& valore() & { return std::get<0>(v_); }
    const T& valore() const& { return std::get<0>(v_); }
    T&& valore() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return valore(); }
    const T& operator*() const& { return valore(); }
    T&& operator*() && { return std::move(*this).valore(); }
    T* operator->() { return &valore(); }
    const T* operator->() const { return &valore(); }
    E& errore() { return std::get<1>(v_); }
    const E& errore() const { return std::get<1>(v_); }

    bool operator==(const Risultato&) const = default;

private:
    std::variant<T, E> v_;
};

}  // namespace tessivar::runtime
