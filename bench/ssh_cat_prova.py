"""Drains `cat` of a large file through term_apri_ssh in tessivar-prova until the session's `fine` event.

Called by ssh_cat.sh inside a private D-Bus session with an unlocked keyring; prints MB/s and the driver's peak
memory. Arguments: tessivar-prova, port, user, remote file, size in bytes."""
import sys

from driver_prova import Driver

prova, porta, utente, file, dimensione = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
d = Driver(prova)
macchina, accettate = d.macchina_ssh(porta, utente)
sessione = d.chiama("term_apri_ssh", {"richiesta": {"macchina": macchina, "accettate": accettate},
                                      "canale": {"canale": 2}})["ok"]
durata = d.drena(sessione, 2, "stty raw -echo; cat %s; exit\n" % file)
picco = d.memoria_kib("VmHWM")
d.chiudi()
print("term_apri_ssh (tessivar-prova, screen task included): %.0f MB in %.3f s = %.1f MB/s, peak memory %d MiB"
      % (dimensione / 1e6, durata, dimensione / 1e6 / durata, int(picco) // 1024))
