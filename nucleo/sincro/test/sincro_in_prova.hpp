/*
 * Opens the engine's inner steps to the tests through a derived struct made only of
 * using-declarations. It adds no state and overrides nothing, so a test that calls one step,
 * inspects what was stored and calls the next runs the engine's own code.
 */
#pragma once
// The engine with its own steps reachable, for tests that drive them one at a time.
#include "nucleo/sincro/sincro.hpp"

namespace tessivar::nucleo::prova {

// A using-declaration compiles only for members this struct may access, so each step named here
// must stay at least protected in Sincro.
struct SincroInProva : Sincro {
    using Sincro::Sincro;
    using Sincro::StatoDispositivo;

    using Sincro::annulla_revoca;
    using Sincro::azzera_storia_sync;
    using Sincro::chiave_dal_portachiavi;
    using Sincro::chiudi_cassaforte;
    using Sincro::conserva_chiave;
    using Sincro::copia_cassaforte_aperta;
    using Sincro::dati_di_altro_account;
    using Sincro::dimentica_chiave_e_storia;
    using Sincro::dimentica_dispositivo;
    using Sincro::errore_sync;
    using Sincro::fine_sessione;
    using Sincro::generazione;
    using Sincro::ha_allarme;
    using Sincro::lega_account;
    using Sincro::leggi_contatore_visto;
    using Sincro::leggi_dispositivo;
    using Sincro::leggi_etag;
    using Sincro::leggi_impronta_chiave;
    using Sincro::leggi_stato_dispositivo;
    using Sincro::registra_dispositivo;
    using Sincro::salva_allarme;
    using Sincro::salva_dispositivo;
    using Sincro::salva_etag;
    using Sincro::segna_revocato;
    using Sincro::sessione_valida;
    using Sincro::togli_allarme;
};

}  // namespace tessivar::nucleo::prova
