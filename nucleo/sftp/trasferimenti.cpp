#include "nucleo/lib/comandi.hpp"
#include "nucleo/sftp/sftp.hpp"

namespace tessivar::nucleo {

void registra_comandi_trasferimenti(GestoreComandi&) {}

}  // namespace tessivar::nucleo
