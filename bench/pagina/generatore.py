"""A full-screen program for the benchmark: redraws 50 rows of 200 coloured cells 60 times a second for the
seconds given, then clears the screen and prints fine-generatore. Every row changes in every frame, or, with a
second argument n, only the first n rows change while the whole screen is still written (as top does)."""
import sys
import time

secondi = float(sys.argv[1])
cambiano = int(sys.argv[2]) if len(sys.argv) > 2 else 50
fuori = sys.stdout.buffer
parole = [b"alfa", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"theta", b"kappa", b"lambda", b"omicron"]


def riga(y, n):
    pezzi, lunghezza, k = [], 0, y + n
    while lunghezza < 200:
        parola = parole[k % len(parole)][: 200 - lunghezza]
        pezzi.append(b"\x1b[%dm%s" % (31 + k % 7, parola))
        lunghezza += len(parola)
        if lunghezza < 200:
            pezzi.append(b" ")
            lunghezza += 1
        k += 3
    return b"".join(pezzi)


fuori.write(b"\x1b[?25l\x1b[2J")
inizio = time.monotonic()
n = 0
while time.monotonic() - inizio < secondi:
    fuori.write(b"\x1b[H" + b"\r\n".join(riga(y, n if y < cambiano else 0) for y in range(50)) + b"\x1b[0m")
    fuori.flush()
    n += 1
    time.sleep(max(0.0, inizio + n / 60 - time.monotonic()))
fuori.write(b"\x1b[?25h\x1b[2J\x1b[Hfine-generatore %d\r\n" % n)
fuori.flush()
