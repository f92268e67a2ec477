"""One SFTP transfer through the command a user's click runs: tessivar-prova opens a handle on the loopback sshd
(untimed, as a file tab already open), then sftp_scarica or sftp_carica runs with the dialog answered at once and
its progress messages read as the page reads them. Run inside a session bus with an unlocked keyring and an agent
holding the user key. Usage:
  sftp_comando.py PROVA PORT USER giu|su REMOTE LOCAL
Prints "seconds peak-KiB client-CPU": the command's time, the core's resident growth during it, the core's CPU."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_prova import Driver  # noqa: E402


def cpu_secondi(pid):
    with open("/proc/%d/stat" % pid) as f:
        campi = f.read().rsplit(")", 1)[1].split()
    return (int(campi[11]) + int(campi[12])) / os.sysconf("SC_CLK_TCK")


def main():
    prova, porta, utente, verso, remoto, locale = sys.argv[1:7]
    d = Driver(prova)
    macchina, accettate = d.macchina_ssh(int(porta), utente)
    handle = d.chiama("sftp_apri", {"richiesta": {"macchina": macchina, "accettate": accettate}})["ok"]["id"]
    pid = d.p.pid
    prima_kib = d.memoria_kib("VmRSS")
    prima_cpu = cpu_secondi(pid)
    if verso == "giu":
        dialogo = {"dialogo": {"salva": locale}}
        comando = ("sftp_scarica", {"id": handle, "trasferimento": 1, "remoto": remoto,
                                    "nome": os.path.basename(remoto), "canale": {"canale": 9}})
    else:
        dialogo = {"dialogo": {"apri": [locale]}}
        comando = ("sftp_carica", {"id": handle, "trasferimento": 1, "cartella": os.path.dirname(remoto),
                                   "segui": False, "canale": {"canale": 9}})
    d.p.stdin.write(json.dumps(dialogo) + "\n")
    inizio = time.monotonic()
    r = d.chiama(*comando)
    durata = time.monotonic() - inizio
    if "ok" not in r:
        sys.exit("failed: %s" % json.dumps(r))
    picco = max(0, d.memoria_kib("VmHWM") - prima_kib)
    cpu = cpu_secondi(pid) - prima_cpu
    d.chiama("sftp_chiudi", {"id": handle})
    print("%.3f %d %.2f" % (durata, picco, cpu))


main()
