#pragma once
// How every fallible operation of the vault library answers: a value or the vault's error, as runtime's Risultato.
#include "motori/runtime/risultato.hpp"

namespace tessivar::cassaforte {

using runtime::Fallimento;
using runtime::fallisce;
using runtime::Risultato;
using runtime::Vuoto;  // for operations that give nothing back but can fail

}  // namespace tessivar::cassaforte
