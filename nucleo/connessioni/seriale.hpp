#pragma once
namespace tessivar::nucleo {
class GestoreComandi;
// The serial commands: `porte_seriali`.
void registra_comandi_seriale(GestoreComandi& gestore);
}  // namespace tessivar::nucleo
