#pragma once
// Reading a call's JSON text from outside (the page, the test transport, the headless driver) with the bound on
// nesting that every reader of outside JSON keeps (motori/rete/json.hpp).
#include "motori/rete/json.hpp"

namespace tessivar::nucleo {

using rete::annidamento_entro;
using rete::annidamento_massimo;
using rete::leggi_json_limitato;

}  // namespace tessivar::nucleo
