#pragma once
// The sftp_* commands as the dispatcher sees them: one registration; their state stays in this folder.
namespace tessivar::nucleo {

class GestoreComandi;

void registra_comandi_sftp(GestoreComandi& gestore);

}  // namespace tessivar::nucleo
