// A churn of connections to a server on loopback: `quante` clients each open a connection, send `primo` at once and
// then one more byte of `goccia` every `ogni` ms while there is one, and open the next once the server closes it,
// until `ferma()`, which closes those still open and resolves once all have stopped. `aperte()` counts the
// connections opened so far. With neither `primo` nor `goccia` the connections are silent.
import * as net from 'node:net';

export function ressa(porta, quante, { primo = '', goccia = '', ogni = 1000 } = {}) {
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
      if (primo) c.write(primo);
      let dato = 0;
      const passo = goccia ? setInterval(() => { if (dato < goccia.length && !c.destroyed) c.write(goccia[dato++]); }, ogni) : null;
      await new Promise((fatto) => c.on('close', fatto));
      clearInterval(passo);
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

export const ressa_silenziosa = (porta, quante) => ressa(porta, quante);
