#!/usr/bin/env python3
"""Records what real programs write to an 80x24 terminal, as the fixture files the tmux comparison replays.

Run by hand from this folder after changing a recording; the .bin files are committed. Needs vim, less, htop,
git and coreutils. Each program runs in a fresh pseudo-terminal with TERM=xterm-256color; keys are typed after
fixed delays; everything the program writes is saved as it came.
"""
import fcntl, os, pty, select, shutil, struct, subprocess, sys, tempfile, termios, time

COLONNE, RIGHE = 80, 24


def registra(nome, argv, tasti=(), durata=3.0, cartella=None):
    pid, fd = pty.fork()
    if pid == 0:
        if cartella:
            os.chdir(cartella)
        env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8", "HOME": cartella or "/tmp",
               "LESS": "", "GIT_PAGER": "cat", "COLUMNS": str(COLONNE), "LINES": str(RIGHE), "TZ": "UTC"}
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", RIGHE, COLONNE, 0, 0))
    uscita = bytearray()
    inizio = time.monotonic()
    coda = sorted(tasti)
    while True:
        ora = time.monotonic() - inizio
        while coda and coda[0][0] <= ora:
            os.write(fd, coda.pop(0)[1])
        if ora > durata:
            os.kill(pid, 9)
            break
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                dati = os.read(fd, 65536)
            except OSError:
                break
            if not dati:
                break
            uscita += dati
    os.waitpid(pid, 0)
    with open(nome + ".bin", "wb") as f:
        f.write(uscita)
    print(nome, len(uscita), "byte")


def prepara(cartella):
    for i, nome in enumerate(["alfa.txt", "beta.sh", "gamma", "delta.tar.gz", "eta.png"]):
        with open(os.path.join(cartella, nome), "w") as f:
            f.write("riga %d\n" % i * (i + 1))
    os.chmod(os.path.join(cartella, "beta.sh"), 0o755)
    os.mkdir(os.path.join(cartella, "cartella"))
    os.symlink("alfa.txt", os.path.join(cartella, "collegamento"))
    with open(os.path.join(cartella, "testo.txt"), "w") as f:
        for i in range(200):
            f.write("Riga %03d: il terminale mostra questa riga di testo, un po' lunga per andare a capo %s\n"
                    % (i, "x" * (i % 40)))
    git = ["git", "-c", "user.name=Prova", "-c", "user.email=prova@esempio.it"]
    amb = dict(os.environ, GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
    subprocess.run(git + ["init", "-q", "-b", "main"], cwd=cartella, check=True, env=amb)
    for i in range(6):
        if i == 3:
            subprocess.run(git + ["checkout", "-q", "-b", "ramo"], cwd=cartella, check=True, env=amb)
        if i == 5:
            subprocess.run(git + ["checkout", "-q", "main"], cwd=cartella, check=True, env=amb)
        with open(os.path.join(cartella, "f%d" % i), "w") as f:
            f.write(str(i))
        subprocess.run(git + ["add", "."], cwd=cartella, check=True, env=amb)
        subprocess.run(git + ["commit", "-q", "-m", "modifica numero %d" % i], cwd=cartella, check=True, env=amb)
    subprocess.run(git + ["merge", "-q", "--no-ff", "-m", "unione del ramo", "ramo"], cwd=cartella, check=True,
                   env=amb)


def main():
    qui = os.path.dirname(os.path.abspath(__file__))
    os.chdir(qui)
    cartella = tempfile.mkdtemp()
    try:
        prepara(cartella)
        registra("ls", ["ls", "-la", "--color=always", "--time-style=+X"], cartella=cartella, durata=1)
        registra("vim", ["vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-c", "syntax on", "testo.txt"],
                 tasti=[(0.8, b"20j"), (1.0, b"Vjj"), (1.3, b"\x1b:qa!\r")], cartella=cartella, durata=2.5)
        registra("less", ["less", "testo.txt"], tasti=[(0.5, b" "), (0.8, b"/capo\r"), (1.2, b"q")],
                 cartella=cartella, durata=2)
        registra("htop", ["htop", "-d", "10"], tasti=[(1.2, b"q")], cartella=cartella, durata=2.5)
        registra("git", ["git", "log", "--graph", "--color=always", "--decorate", "--all"], cartella=cartella,
                 durata=1)
        registra("unicode", ["printf", "%s",
                             "CJK: 中文字符 한국어 日本語テキスト\r\n"
                             "emoji: 😀 👍🏽 🇮🇹 ❤️ fine\r\n"
                             "combinanti: e\u0301 a\u0300\u0323 n\u0303\r\n"
                             + "larghi a capo: " + "漢字" * 40 + "\r\n"],
                 durata=1)
    finally:
        shutil.rmtree(cartella)


if __name__ == "__main__":
    main()
