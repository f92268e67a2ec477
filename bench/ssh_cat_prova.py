"""Drains `cat` of a large file through term_apri_ssh in tessivar-prova until the session's `fine` event.

Called by ssh_cat.sh inside a private D-Bus session with an unlocked keyring; prints MB/s and the driver's peak
memory. Arguments: tessivar-prova, port, user, remote file, size in bytes."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

prova, porta, utente, file, dimensione = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
casa = tempfile.mkdtemp()
ambiente = dict(os.environ, HOME=casa, XDG_DATA_HOME=os.path.join(casa, "dati"))
p = subprocess.Popen([prova], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=ambiente, text=True, bufsize=1)
prossimo = 0


def chiama(cmd, args):
    global prossimo
    prossimo += 1
    p.stdin.write(json.dumps({"id": prossimo, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    while True:
        riga = json.loads(p.stdout.readline())
        if riga.get("id") == prossimo:
            return riga


macchina = chiama("macchina_salva", {"m": {"name": "bench", "host": "127.0.0.1", "port": porta, "username": utente,
                                           "authMethod": "none"}})["ok"]
domanda = chiama("term_apri_ssh", {"richiesta": {"macchina": macchina}, "canale": {"canale": 1}})["err"]
aperta = chiama("term_apri_ssh", {"richiesta": {"macchina": macchina, "accettate": {domanda["host"]: domanda["impronta"]}},
                                  "canale": {"canale": 2}})
sessione = aperta["ok"]
inizio = time.monotonic()
chiama("term_scrivi", {"id": sessione, "testo": "stty raw -echo; cat %s; exit\n" % file})
while True:
    riga = json.loads(p.stdout.readline())
    if riga.get("canale") == 2 and "bin" in riga:
        messaggio = base64.b64decode(riga["bin"])
        if messaggio[0] == 2 and json.loads(messaggio[1:]).get("t") == "fine":
            break
durata = time.monotonic() - inizio
with open("/proc/%d/status" % p.pid) as stato:
    picco = next(l.split()[1] for l in stato if l.startswith("VmHWM"))
p.stdin.close()
p.wait()
print("term_apri_ssh (tessivar-prova, screen task included): %.0f MB in %.2f s = %.1f MB/s, peak memory %d MiB"
      % (dimensione / 1e6, durata, dimensione / 1e6 / durata, int(picco) // 1024))
