#pragma once
// A value or the error that stopped it: how every fallible operation of the vault library answers.
#include <utility>
#include <variant>

namespace tessivar::cassaforte {

template <class E>
struct Fallimento {
    E errore;
};
template <class E>
Fallimento<std::decay_t<E>> fallisce(E&& errore) {
    return {std::forward<E>(errore)};
}

template <class T, class E>
class [[nodiscard]] Risultato {
public:
    Risultato(T valore) : stato_(std::in_place_index<0>, std::move(valore)) {}
    template <class F>
    Risultato(Fallimento<F> f) : stato_(std::in_place_index<1>, E(std::move(f.errore))) {}

    bool ok() const { return stato_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() & { return std::get<0>(stato_); }
    const T& operator*() const& { return std::get<0>(stato_); }
    T&& operator*() && { return std::get<0>(std::move(stato_)); }
    T* operator->() { return &std::get<0>(stato_); }
    const T* operator->() const { return &std::get<0>(stato_); }
    const E& errore() const { return std::get<1>(stato_); }

private:
    std::variant<T, E> stato_;
};

// For operations that give nothing back but can fail.
struct Nulla {
    bool operator==(const Nulla&) const = default;
};

}  // namespace tessivar::cassaforte
