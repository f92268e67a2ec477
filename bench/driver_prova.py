"""The headless driver tessivar-prova as the benchmark scripts drive it: started on a fresh data folder, calls
answered one at a time, session channels drained until their `fine` event."""
import base64
import json
import os
import select
import subprocess
import tempfile
import time


class Driver:
    def __init__(self, prova, leggi=None):
        """`leggi`, when given, sees every output line first (the five-session bench keeps frames with it)."""
        casa = tempfile.mkdtemp()
        ambiente = dict(os.environ, HOME=casa, XDG_DATA_HOME=os.path.join(casa, "dati"))
        self.p = subprocess.Popen([prova], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=ambiente, text=True,
                                  bufsize=1)
        self.prossimo = 0
        self.leggi = leggi

    def riga(self, attesa=None):
        """The next output line, or None once `attesa` seconds pass without one."""
        if attesa is not None and not select.select([self.p.stdout], [], [], attesa)[0]:
            return None
        r = json.loads(self.p.stdout.readline())
        if self.leggi:
            self.leggi(r)
        return r

    def chiama(self, cmd, args):
        self.prossimo += 1
        self.p.stdin.write(json.dumps({"id": self.prossimo, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            r = self.riga()
            if r.get("id") == self.prossimo:
                return r

    def ok(self, cmd, args):
        """The value of a call that must succeed; a refusal stops the benchmark with the core's answer."""
        r = self.chiama(cmd, args)
        if "ok" not in r:
            raise RuntimeError("%s was refused: %s" % (cmd, json.dumps(r.get("err"))))
        return r["ok"]

    def macchina_ssh(self, porta, utente):
        """A machine record for the loopback sshd, and the host key accepted from its first question."""
        macchina = self.ok("macchina_salva", {"m": {"name": "bench", "host": "127.0.0.1", "port": porta,
                                                    "username": utente, "authMethod": "none"}})
        domanda = self.chiama("term_apri_ssh", {"richiesta": {"macchina": macchina}, "canale": {"canale": 1}})["err"]
        return macchina, {domanda["host"]: domanda["impronta"]}

    def drena(self, sessione, canale, comando):
        """Seconds from writing `comando` (when given) to the session's `fine` event."""
        inizio = time.monotonic()
        if comando:
            self.chiama("term_scrivi", {"id": sessione, "testo": comando})
        while True:
            r = self.riga()
            if r.get("canale") == canale and "bin" in r:
                messaggio = base64.b64decode(r["bin"])
                if messaggio[0] == 2 and json.loads(messaggio[1:]).get("t") == "fine":
                    return time.monotonic() - inizio

    def memoria_kib(self, voce):
        """A line of /proc/PID/status in KiB: VmRSS now, VmHWM the peak."""
        with open("/proc/%d/status" % self.p.pid) as stato:
            return next(int(l.split()[1]) for l in stato if l.startswith(voce + ":"))

    def chiudi(self):
        self.p.stdin.close()
        self.p.wait()
