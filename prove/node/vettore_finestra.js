// Put into a page in headless Chromium before the bridge: the window's message handler, as the page sees it in
// WebKitGTK, carried over the test transport's WebSocket. A fake, since WebKit's handler cannot run in Chromium; it
// keeps what matters to the page's timing: one call "tira" pending at a time, answered with every message queued
// since as one body of records (bytes, JSON for a channel, an event), so that the page handles in one turn all that
// came while it was busy, as it does in the window. Screen frames cross as plain bytes (record kind 0).
(function () {
  'use strict';
  const codifica = new TextEncoder();
  const attese = new Map();
  let prossima = 1;
  let ws = null;
  let aperto = null;
  let coda = [];
  let tira = null;
  let programmata = false;

  function corpo() {
    let n = 0;
    for (const [, , byte] of coda) n += 9 + byte.length;
    const u = new Uint8Array(n);
    const v = new DataView(u.buffer);
    let p = 0;
    for (const [tipo, id, byte] of coda) {
      v.setUint8(p, tipo);
      v.setUint32(p + 1, id, true);
      v.setUint32(p + 5, byte.length, true);
      u.set(byte, p + 9);
      p += 9 + byte.length;
    }
    coda = [];
    let binario = '';
    for (let i = 0; i < u.length; i += 0x8000) binario += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return btoa(binario);
  }

  // As the window posts its delivery to its own loop: what arrives before that turn joins the body.
  function consegna() {
    programmata = false;
    if (!tira || coda.length === 0) return;
    const r = tira;
    tira = null;
    r(corpo());
  }

  function metti(tipo, id, byte) {
    coda.push([tipo, id, byte]);
    if (!programmata) {
      programmata = true;
      setTimeout(consegna, 0);
    }
  }

  function collega() {
    if (aperto) return aperto;
    ws = new WebSocket(window.__TESSIVAR_WS__);
    ws.binaryType = 'arraybuffer';
    aperto = new Promise((ok, ko) => {
      ws.onopen = ok;
      ws.onerror = () => ko(new Error('bridge unavailable'));
    });
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') {
        metti(0, new DataView(ev.data).getUint32(0, true), new Uint8Array(ev.data, 4));
        return;
      }
      const m = JSON.parse(ev.data);
      if (Array.isArray(m)) {
        for (const x of m) {
          if ('j' in x) metti(1, x.c, codifica.encode(JSON.stringify(x.j)));
          else if ('e' in x) metti(2, x.e, codifica.encode(JSON.stringify(x.v)));
        }
        return;
      }
      const attesa = attese.get(m.id);
      if (!attesa) return;
      attese.delete(m.id);
      attesa(JSON.stringify(m));
    };
    return aperto;
  }

  async function postMessage(messaggio) {
    await collega();
    if (messaggio === 'tira') {
      return new Promise((ok) => {
        tira = ok;
        if (coda.length !== 0) consegna();
      });
    }
    const m = JSON.parse(messaggio);
    if ('apri' in m) return ws.send(messaggio);
    return new Promise((ok) => {
      m.id = prossima++;
      attese.set(m.id, ok);
      ws.send(JSON.stringify(m));
    });
  }

  window.webkit = { messageHandlers: { tessivar: { postMessage } } };
})();
