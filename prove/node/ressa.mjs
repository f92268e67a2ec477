// A churn of silent connections to a server on loopback: `quante` clients each open a connection, send nothing and
// open the next once the server closes it, until `ferma()`, which closes those still open and resolves once all
// have stopped. `aperte()` counts the connections opened so far.
import * as net from 'node:net';

export function ressa_silenziosa(porta, quante) {
  const aperte = new Set();
  let basta = false;
  let contate = 0;
  const clienti = Array.from({ length: quante }, async () => {
    while (!basta) {
      const c = await new Promise((fatto) => {
        const s = net.connect(porta, '127.0.0.1', () => fatto(s));
        s.on('error', () => fatto(null));
      });
      if (!c) continue;
      if (basta) { c.destroy(); break; }
      contate += 1;
      aperte.add(c);
      await new Promise((fatto) => c.on('close', fatto));
      aperte.delete(c);
    }
  });
  return {
    aperte: () => contate,
    ferma: async () => {
      basta = true;
      for (const c of aperte) c.destroy();
      await Promise.all(clienti);
    },
  };
}
