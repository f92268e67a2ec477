#!/usr/bin/env python3
# Samples, every 50 ms while the file FLAG exists, the CPU time of every process below PID (the children of a
# listener, theirs, ...); then prints the sum of each one's last figure in seconds. A process's last 50 ms before
# it ends may be missed.
#   cpu_albero.py PID FLAG
import os
import sys
import time

radice, bandiera = int(sys.argv[1]), sys.argv[2]
tick = os.sysconf("SC_CLK_TCK")
ultimo = {}


def giro():
    figli = {}
    for nome in os.listdir("/proc"):
        if not nome.isdigit():
            continue
        try:
            with open(f"/proc/{nome}/stat") as f:
                campi = f.read()
        except OSError:
            continue
        resto = campi[campi.rindex(")") + 2:].split()
        figli.setdefault(int(resto[1]), []).append((int(nome), int(resto[11]) + int(resto[12])))
    pila = [radice]
    while pila:
        for pid, t in figli.get(pila.pop(), []):
            ultimo[pid] = max(ultimo.get(pid, 0), t)
            pila.append(pid)


while os.path.exists(bandiera):
    giro()
    time.sleep(0.05)
giro()
print(f"{sum(ultimo.values()) / tick:.2f}")
