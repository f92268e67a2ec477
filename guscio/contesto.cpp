/*
 * Builds the application context on a short-lived thread and returns it by value. A Lavoro on the
 * caller's stack carries the result or the error text out of that thread. A failure at either
 * stage ends the program, so a caller that gets control back holds a valid context.
 */
#include "guscio/contesto.hpp"

#include "guscio/risorse.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace tessivar::guscio {

namespace {

constexpr std::size_t pila_contesto = 8 * 1024 * 1024;  // 8,388,608 bytes, as the shell's builder expects

struct Lavoro {
    std::optional<ContestoApplicazione> contesto;
    std::string errore;
};

void* costruisci(void* argomento) {
    auto* lavoro = static_cast<Lavoro*>(argomento);
    lavoro->contesto = costruisci_contesto(lavoro->errore);
    return nullptr;
}

}  // namespace

std::optional<ContestoApplicazione> costruisci_contesto(std::string& errore) {
    const auto indice = servi("/index.html", origine_pagina);
    // The name is compared as well, so an answer that carries another asset does not pass for the
    // page.
    if (!indice || indice->nome != "/index.html" || !indice->politica) {
        errore = "the embedded assets have no readable /index.html";
        return std::nullopt;
    }
    return ContestoApplicazione{*indice->politica};
}

ContestoApplicazione contesto_su_thread_dedicato() {
    pthread_attr_t attributi;
    pthread_t thread;
    Lavoro lavoro;
    if (pthread_attr_init(&attributi) != 0 || pthread_attr_setstacksize(&attributi, pila_contesto) != 0 ||
        pthread_create(&thread, &attributi, costruisci, &lavoro) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributi);
    // The thread writes into `lavoro` on this stack frame, so it must be joined before the result
    // is read.
    pthread_join(thread, nullptr);
    if (!lavoro.contesto) {
        std::fprintf(stderr, "failed to build the application context: %s\n", lavoro.errore.c_str());
        std::exit(101);
    }
    return std::move(*lavoro.contesto);
}

}  // namespace tessivar::guscio
