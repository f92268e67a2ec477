"""Drains a large text file through a Telnet session and `cat` of it through an SSH session of one tessivar-prova,
each until the session's `fine` event, and prints both rates and their ratio.

The Telnet side is a loopback server of this script that sends the file and closes, so that the figure is the
client's (busybox telnetd relays at about 70 MB/s on its own, below the SSH path). Called by telnet_cat.sh inside a
private D-Bus session with an unlocked keyring. Arguments: tessivar-prova, SSH port, SSH user, file, size in
bytes."""
import socket
import sys
import threading
import time

from driver_prova import Driver

prova, porta_ssh, utente, file, dimensione = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])


def servi(ascolto):
    """The Telnet server: sends the file to each client once it has spoken (its opening), then closes."""
    while True:
        cliente, _ = ascolto.accept()
        cliente.recv(64)
        with open(file, "rb") as f:
            cliente.sendfile(f)
        cliente.close()


ascolto = socket.create_server(("127.0.0.1", 0))
porta_telnet = ascolto.getsockname()[1]
threading.Thread(target=servi, args=(ascolto,), daemon=True).start()
d = Driver(prova)
chiama, drena = d.chiama, d.drena


macchina, accettate = d.macchina_ssh(porta_ssh, utente)
locale = chiama("locale_salva", {"m": {"protocollo": "telnet", "name": "bench", "host": "127.0.0.1",
                                       "port": porta_telnet}})["ok"]
risultati = {}
canale = 1
for giro in range(2):
    canale += 1
    ssh = chiama("term_apri_ssh", {"richiesta": {"macchina": macchina, "accettate": accettate},
                                   "canale": {"canale": canale}})["ok"]
    risultati.setdefault("ssh", []).append(drena(ssh, canale, "stty raw -echo; cat %s; exit\n" % file))
    canale += 1
    inizio = time.monotonic()
    telnet = chiama("term_apri_locale", {"richiesta": {"id": locale, "colonne": 80, "righe": 24,
                                                       "accettoInChiaro": True}, "canale": {"canale": canale}})["ok"]
    risultati.setdefault("telnet", []).append(time.monotonic() - inizio + drena(telnet, canale, None))
d.chiudi()
migliore = {tipo: min(durate) for tipo, durate in risultati.items()}
mb = dimensione / 1e6
for tipo, nome in (("ssh", "term_apri_ssh (reference)"), ("telnet", "term_apri_locale Telnet")):
    print("%s: %.0f MB in %.2f s = %.1f MB/s (best of %d)" % (nome, mb, migliore[tipo], mb / migliore[tipo],
                                                              len(risultati[tipo])))
print("Telnet / SSH = %.2f (goal >= 1.5)" % (migliore["ssh"] / migliore["telnet"]))
