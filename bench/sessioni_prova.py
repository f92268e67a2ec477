"""Five terminal sessions through term_apri_ssh in tessivar-prova, each catting a file that fills its history.

Called by sessioni.sh inside a private D-Bus session with an unlocked keyring. Prints the core's resident memory
idle and with the five full histories, then the time from term_scorri to its frame for every page of one history,
from the bottom to the top. Arguments: tessivar-prova, port, user, remote file."""
import base64
import re
import struct
import sys
import time

from driver_prova import Driver

prova, porta, utente, file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
COLONNE, RIGHE, SESSIONI = 200, 50, 5
frame = {}  # channel -> the frames seen, newest last: (time received, view offset, bytes)
finite = set()  # the channels whose frames have shown FINE


def tieni_frame(riga):
    if "canale" in riga and "bin" in riga:
        dati = base64.b64decode(riga["bin"])
        if dati[0] == 1:
            frame.setdefault(riga["canale"], []).append((time.monotonic(), struct.unpack_from("<I", dati, 16)[0], dati))
            # A frame carries only the lines that changed: the one with FINE may be followed at once by one with the
            # prompt alone.
            if scrive_fine(dati):
                finite.add(riga["canale"])
            del frame[riga["canale"]][:-2]


d = Driver(prova, tieni_frame)
chiama, leggi_riga = d.chiama, d.riga


def residente_mib():
    return d.memoria_kib("VmRSS") / 1024


# FINE in four cells side by side: a cell is four 32-bit words, its character first.
FINE = re.compile(b"".join(re.escape(c.encode()) + b"\0\0\0" + b".{12}" for c in "FIN") + b"E\0\0\0", re.DOTALL)


def scrive_fine(dati):
    """Whether a frame shows FINE: the line that `echo` prints after the cat (the command line has FI''NE)."""
    return FINE.search(dati) is not None


macchina = chiama("macchina_salva", {"m": {"name": "bench", "host": "127.0.0.1", "port": porta, "username": utente,
                                           "authMethod": "none"}})["ok"]
time.sleep(1)
riposo = residente_mib()
richiesta = {"macchina": macchina, "colonne": COLONNE, "righe": RIGHE}
domanda = chiama("term_apri_ssh", {"richiesta": richiesta, "canale": {"canale": 100}})["err"]
richiesta["accettate"] = {domanda["host"]: domanda["impronta"]}
sessioni = []
for k in range(SESSIONI):
    aperta = chiama("term_apri_ssh", {"richiesta": richiesta, "canale": {"canale": k + 1}})
    sessioni.append(aperta["ok"])
inizio = time.monotonic()
for s in sessioni:
    chiama("term_scrivi", {"id": s, "testo": "cat %s; echo FI''NE\n" % file})
while len(finite) < SESSIONI:
    if leggi_riga(60) is None:
        sys.exit("no frame for 60 s; FINE seen on channels %s" % sorted(finite))
durata = time.monotonic() - inizio
while leggi_riga(1.0) is not None:
    pass
piene = residente_mib()
print("%d sessions %dx%d, 12,000 coloured lines of 180 characters each, in %.2f s" % (SESSIONI, COLONNE, RIGHE, durata))
print("%-44s %8s %10s %10s" % ("resident memory of the core", "ours", "before", "goal"))
print("%-44s %8.1f %10s %10s" % ("idle, before any session (MiB)", riposo, "16", ""))
print("%-44s %8.1f %10s %10s" % ("five full histories (MiB)", piene, "109", "<= 60"))

# One session's view from the bottom of its history to the top, a page at a time. Each page waits out the frame
# interval first, so that the time is that of the scroll and its frame, not of the frame pacing. The same redraw of
# the live screen (no scroll) is the baseline: the time both share is the frame's way out to this script.
canale, sessione = 1, sessioni[0]


def pagina(righe):
    """Scrolls by `righe` and waits for the frame: milliseconds and the new view offset, or None."""
    time.sleep(0.03)
    invio = time.monotonic()
    chiama("term_scorri", {"id": sessione, "righe": righe})
    while not frame.get(canale) or frame[canale][-1][0] < invio:
        if leggi_riga(5) is None:
            return None
    ricevuto, spostamento, _ = frame[canale][-1]
    return (ricevuto - invio) * 1000, spostamento


def mediana(v):
    return sorted(v)[len(v) // 2]


base = [pagina(0)[0] for _ in range(20)]
tempi, spostamento = [], 0
while True:
    esito = pagina(RIGHE)
    if esito is None or esito[1] == spostamento:
        break
    tempi.append(esito[0])
    spostamento = esito[1]
d.chiudi()
print("term_scorri to its frame through tessivar-prova, 200x50 (ms): %d pages, median %.2f, 90th percentile %.2f; "
      "the live screen redrawn: median %.2f; the view reached %d lines back"
      % (len(tempi), mediana(tempi), sorted(tempi)[len(tempi) * 9 // 10], mediana(base), spostamento))
