#!/usr/bin/python3
# A scripted SFTP server for tests: OpenSSH's sftp-server behind a filter that follows a script of rules read at
# start from the JSON file given as first argument, and appends the kind of every request it sees to the file given
# as second argument, one per line. sshd runs it as the "sftp" Subsystem; every channel starts a fresh copy.
#
# Rules, a JSON object:
#   "versione": {"tipo": "STATUS"} answers INIT with a STATUS; {"numero": N} sends VERSION N with the same extensions.
#   "regole": a list of {"richiesta": kind, "numero": n, "azione": ...}: the reply to the n-th request (from 1) of
#   that kind is changed by the action:
#     "tipo:K"    a reply of kind K (HANDLE, NAME, ATTRS, DATA, EXTENDED_REPLY, STATUS) with the same id
#     "corta"     a DATA reply cut to its first half
#     "eof"       STATUS EOF
#     "rifiuta"   STATUS permission denied
#     "ignoto"    the real reply, after a reply to an id never sent
#     "silenzio"  nothing, and no reply to anything from then on
#     "elenco:N"  (READDIR) never forwarded; answered with NAMEs of 1000 made-up entries, N entries in all, then EOF
#     "trattieni:MS"  the request itself, and every one after it, reaches the server MS milliseconds late; the reply
#                 is the real one
#   "server": the server's command line, a list; OpenSSH's sftp-server when absent (for instance the filter without
#   posix-rename in front of it).
#   "fine_brusca": true ends the server at the client's EOF, with the requests still waiting for it dropped (a server
#   may stop there: OpenSSH's sftp-server does when the EOF comes while requests wait in its input).
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time

TIPI = {1: "INIT", 2: "VERSION", 3: "OPEN", 4: "CLOSE", 5: "READ", 6: "WRITE", 7: "LSTAT", 8: "FSTAT",
        9: "SETSTAT", 10: "FSETSTAT", 11: "OPENDIR", 12: "READDIR", 13: "REMOVE", 14: "MKDIR", 15: "RMDIR",
        16: "REALPATH", 17: "STAT", 18: "RENAME", 19: "READLINK", 20: "SYMLINK", 101: "STATUS", 102: "HANDLE",
        103: "DATA", 104: "NAME", 105: "ATTRS", 200: "EXTENDED", 201: "EXTENDED_REPLY"}
CODICI = {v: k for k, v in TIPI.items()}

copione = json.load(open(sys.argv[1]))
registro = open(sys.argv[2], "a", buffering=1)
regole = {(r["richiesta"], r["numero"]): r["azione"] for r in copione.get("regole", [])}
inventate_in_tutto = next((int(a[7:]) for a in regole.values() if a.startswith("elenco:")), None)

server = subprocess.Popen(copione.get("server", ["/usr/lib/openssh/sftp-server"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
uscita = os.fdopen(1, "wb", buffering=0)
blocco_uscita = threading.Lock()
richieste = {}  # id -> (kind, ordinal)
conteggi = {}
muto = threading.Event()


def leggi(f, n):
    dati = b""
    while len(dati) < n:
        pezzo = f.read(n - len(dati))
        if not pezzo:
            return None
        dati += pezzo
    return dati


def leggi_pacchetto(f):
    testa = leggi(f, 4)
    if testa is None:
        return None
    return leggi(f, struct.unpack(">I", testa)[0])


def manda(corpo):
    if muto.is_set():
        return
    with blocco_uscita:
        uscita.write(struct.pack(">I", len(corpo)) + corpo)


def stringa(b):
    return struct.pack(">I", len(b)) + b


def risposta_di(tipo, rid, dati=b""):
    corpo = {"STATUS": struct.pack(">I", 4) + stringa(b"scripted") + stringa(b""),
             "HANDLE": stringa(b"h"), "DATA": stringa(dati or b"x"),
             "NAME": struct.pack(">I", 1) + stringa(b"n") + stringa(b"n") + struct.pack(">I", 0),
             "ATTRS": struct.pack(">I", 0), "EXTENDED_REPLY": b""}[tipo]
    return struct.pack(">BI", CODICI[tipo], rid) + corpo


def stato(rid, codice, testo):
    return struct.pack(">BII", 101, rid, codice) + stringa(testo) + stringa(b"")


def nomi_inventati(rid, base):
    if base >= inventate_in_tutto:
        return stato(rid, 1, b"End of file")
    voci = []
    for i in range(min(1000, inventate_in_tutto - base)):
        nome = b"voce-%09d" % (base + i)
        voci.append(stringa(nome) + stringa(nome) + struct.pack(">II", 4, 0o100644))
    return struct.pack(">BII", 104, rid, len(voci)) + b"".join(voci)


def dal_client():
    # The client's packets are read as they come, into a queue the server is fed from (as a server reads into its
    # own buffer), so that the EOF is seen at once even while requests wait.
    while True:
        p = leggi_pacchetto(sys.stdin.buffer)
        if p is None:
            break
        coda.put(p)
    if copione.get("fine_brusca"):
        server.kill()
    else:
        coda.put(None)


def al_server():
    inventate = 0
    while True:
        p = coda.get()
        if p is None:
            break
        tipo = TIPI.get(p[0], str(p[0]))
        registro.write(tipo + "\n")
        if p[0] != 1 and len(p) >= 5:
            rid = struct.unpack(">I", p[1:5])[0]
            conteggi[tipo] = conteggi.get(tipo, 0) + 1
            richieste[rid] = (tipo, conteggi[tipo])
            azione = regole.get((tipo, conteggi[tipo]), "")
            if azione.startswith("trattieni:"):
                time.sleep(int(azione[10:]) / 1000)
            if inventate_in_tutto is not None and tipo == "READDIR":
                manda(nomi_inventati(rid, inventate))
                inventate += 1000
                continue
        try:
            server.stdin.write(struct.pack(">I", len(p)) + p)
        except (BrokenPipeError, ValueError):
            break
    server.stdin.close()


coda = queue.Queue()
threading.Thread(target=al_server, daemon=True).start()
threading.Thread(target=dal_client, daemon=True).start()

versione = leggi_pacchetto(server.stdout)
if versione is None:
    sys.exit(1)
regola_versione = copione.get("versione", {})
if regola_versione.get("tipo") == "STATUS":
    manda(stato(0, 4, b"no version for you"))
elif "numero" in regola_versione:
    manda(struct.pack(">BI", 2, regola_versione["numero"]) + versione[5:])
else:
    manda(versione)

while True:
    p = leggi_pacchetto(server.stdout)
    if p is None:
        break
    rid = struct.unpack(">I", p[1:5])[0]
    azione = regole.get(richieste.pop(rid, (None, 0)))
    if azione is None or azione.startswith("trattieni:"):
        manda(p)
    elif azione.startswith("tipo:"):
        manda(risposta_di(azione[5:], rid))
    elif azione == "corta":
        dati = p[9:]
        manda(struct.pack(">BII", 103, rid, len(dati) // 2) + dati[:len(dati) // 2])
    elif azione == "eof":
        manda(stato(rid, 1, b"End of file"))
    elif azione == "rifiuta":
        manda(stato(rid, 3, b"Permission denied"))
    elif azione == "ignoto":
        manda(stato(rid + 1000000, 0, b""))
        manda(p)
    elif azione == "silenzio":
        muto.set()
server.wait()
