// The bridge the window shell puts into the page before the page's scripts run: window.__TESSIVAR__.
//   invoke(name, args)        Promise of the answer; rejects with the core's error object or the shell's text
//   listen(event, handler)    handler({event, id, payload}) for each broadcast event; Promise of the listener id
//   new Channel(onmessage)    pass it as an argument; messages arrive in order (bytes as ArrayBuffer, JSON as values)
//   finestra                  the current window: minimize(), toggleMaximize(), close()
// Elements with the attribute data-tessivar-drag-region drag the window ("deep", "true", "false" or no value).
(function () {
  'use strict';
  if (window.__TESSIVAR__) return;

  const callbacks = new Map();
  let prossimoCallback = 1;
  let prossimaChiamata = 1;
  const attese = new Map();

  function registra(fn) {
    const id = prossimoCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function inBase64(byte) {
    let binario = '';
    for (let i = 0; i < byte.length; i += 0x8000)
      binario += String.fromCharCode.apply(null, byte.subarray(i, i + 0x8000));
    return btoa(binario);
  }

  // A handler's fault stays its own: the messages after it are still delivered.
  function consegna(id, dati) {
    const fn = callbacks.get(id);
    if (!fn) return;
    try {
      fn(dati);
    } catch (e) {
      console.error(e);
    }
  }

  const decodifica = new TextDecoder();

  // A screen frame's exact bytes from its compact form (frame_compatto.hpp): its length, its header, then per row
  // its line and count of extras, its cells in groups (a control byte: the words that differ from the cell before
  // in its low bits, the cells that repeat it in its high bits; then those words as varints), its extras.
  const PICCOLO = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  function espandi(c) {
    const n = c[0] | (c[1] << 8) | (c[2] << 16) | (c[3] << 24);
    const uscita = new ArrayBuffer(n >>> 0);
    const u = new Uint8Array(uscita);
    const v = new DataView(uscita);
    const parole = new Uint32Array(uscita, 0, uscita.byteLength >> 2);
    u.set(c.subarray(4, 24));
    const colonne = u[4] | (u[5] << 8);
    const righe = u[12] | (u[13] << 8);
    let p = 24, q = 20;
    const varint = () => {
      let w = 0;
      for (let s = 0; s < 35; s += 7) {
        const b = c[p++];
        w += (b & 0x7f) * 2 ** s;
        if (b < 0x80) break;
      }
      return w >>> 0;
    };
    for (let r = 0; r < righe && p < c.length; r++) {
      u.set(c.subarray(p, p + 4), q);
      const extra = c[p + 2] | (c[p + 3] << 8);
      p += 4;
      q += 4;
      let w0 = 32, w1 = 256, w2 = 257, w3 = 0;
      for (let x = 0; x < colonne && p < c.length; ) {
        const k = c[p++];
        if (k & 1) w0 = varint();
        if (k & 2) w1 = varint();
        if (k & 4) w2 = varint();
        if (k & 8) w3 = varint();
        let j = Math.min((k >> 4) + 1, colonne - x);
        x += j;
        if (PICCOLO && (q & 3) === 0) {
          // Words in place, on a machine that keeps them little-endian (rows start on a word unless an extra of
          // odd length came before).
          for (let i = q >> 2; j > 0; j--, i += 4, q += 16) {
            parole[i] = w0;
            parole[i + 1] = w1;
            parole[i + 2] = w2;
            parole[i + 3] = w3;
          }
        } else {
          for (; j > 0; j--, q += 16) {
            v.setUint32(q, w0, true);
            v.setUint32(q + 4, w1, true);
            v.setUint32(q + 8, w2, true);
            v.setUint32(q + 12, w3, true);
          }
        }
      }
      for (let e = 0; e < extra; e++) {
        const l = 4 + (c[p + 2] | (c[p + 3] << 8));
        u.set(c.subarray(p, p + l), q);
        p += l;
        q += l;
      }
    }
    return uscita;
  }

  // The window's messages, one call "tira" pending at a time, answered with every message queued since as one
  // body: records of one byte kind (0 bytes for a channel, 1 JSON for a channel, 2 an event, 3 a screen frame in
  // its compact form), the callback id and the length as little-endian 32-bit words, the payload.
  function smista(buf) {
    const vista = new DataView(buf);
    for (let off = 0; off + 9 <= buf.byteLength; ) {
      const tipo = vista.getUint8(off);
      const id = vista.getUint32(off + 1, true);
      const n = vista.getUint32(off + 5, true);
      off += 9;
      if (tipo === 0) consegna(id, buf.slice(off, off + n));
      else if (tipo === 3) consegna(id, espandi(new Uint8Array(buf, off, n)));
      else consegna(id, JSON.parse(decodifica.decode(new Uint8Array(buf, off, n))));
      off += n;
    }
  }

  // The body comes as base64 text: a reply carries no ArrayBuffer.
  const inByte = Uint8Array.fromBase64
    ? (testo) => Uint8Array.fromBase64(testo).buffer
    : (testo) => {
        const binario = atob(testo);
        const byte = new Uint8Array(binario.length);
        for (let i = 0; i < binario.length; i++) byte[i] = binario.charCodeAt(i);
        return byte.buffer;
      };

  async function tira(gestore) {
    for (;;) {
      let buf;
      try {
        buf = await gestore.postMessage('tira');
      } catch (e) {
        await new Promise((ok) => setTimeout(ok, 100));
        continue;
      }
      if (typeof buf === 'string') smista(inByte(buf));
    }
  }

  // Over the WebSocket: [{c: channel, j: value} | {e: handler, v: event}]
  function ricevi(lista) {
    for (const m of lista) {
      if ('j' in m) consegna(m.c, m.j);
      else if ('e' in m) consegna(m.e, m.v);
    }
  }

  function esito(risposta) {
    return 'ok' in risposta ? Promise.resolve(risposta.ok) : Promise.reject(risposta.err);
  }

  // Two carriers behind one interface: the window's message handler, or the test-only loopback WebSocket.
  let invia, apriCollegamento;
  const gestore = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessivar;
  if (gestore) {
    invia = (msg) => gestore.postMessage(JSON.stringify(msg)).then((testo) => esito(JSON.parse(testo)));
    apriCollegamento = (url) => gestore.postMessage(JSON.stringify({ apri: url }));
    tira(gestore);
  } else if (typeof window.__TESSIVAR_WS__ === 'string') {
    const ws = new WebSocket(window.__TESSIVAR_WS__);
    ws.binaryType = 'arraybuffer';
    const aperto = new Promise((ok, ko) => {
      ws.onopen = ok;
      ws.onerror = () => ko('bridge unavailable');
    });
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') {
        const vista = new DataView(ev.data);
        consegna(vista.getUint32(0, true), ev.data.slice(4));
        return;
      }
      const m = JSON.parse(ev.data);
      if (Array.isArray(m)) return ricevi(m);
      const attesa = attese.get(m.id);
      if (!attesa) return;
      attese.delete(m.id);
      esito(m).then(attesa.ok, attesa.ko);
    };
    invia = (msg) =>
      aperto.then(
        () =>
          new Promise((ok, ko) => {
            msg.id = prossimaChiamata++;
            attese.set(msg.id, { ok, ko });
            ws.send(JSON.stringify(msg));
          })
      );
    apriCollegamento = (url) => aperto.then(() => ws.send(JSON.stringify({ apri: url })));
  } else {
    invia = () => Promise.reject('bridge unavailable');
    apriCollegamento = () => {};
  }

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = registra((m) => this.onmessage(m));
    }
    toJSON() {
      return { __canale__: this.id };
    }
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const byte = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return invia({ cmd, grezzi: inBase64(byte) });
    }
    return invia({ cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
  }

  function listen(event, handler) {
    return invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: registra(handler) });
  }

  const finestra = {
    minimize: () => invoke('plugin:window|minimize', { label: 'main' }),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize', { label: 'main' }),
    close: () => invoke('plugin:window|close', { label: 'main' }),
  };

  Object.defineProperty(window, '__TESSIVAR__', {
    value: Object.freeze({ invoke, listen, Channel, finestra }),
    writable: false,
    configurable: false,
  });

  const ATTRIBUTO = 'data-tessivar-drag-region';
  const CLICCABILI = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const RUOLI = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

  function cliccabile(el) {
    if (CLICCABILI.has(el.tagName) || el.isContentEditable) return true;
    if (el.hasAttribute('tabindex') && el.getAttribute('tabindex') !== '-1') return true;
    return RUOLI.has(el.getAttribute('role'));
  }

  function trascina(ev) {
    for (const el of ev.composedPath()) {
      if (!(el instanceof HTMLElement)) continue;
      const ha = el.hasAttribute(ATTRIBUTO);
      if (!ha) {
        if (cliccabile(el)) return false;
        continue;
      }
      const valore = el.getAttribute(ATTRIBUTO);
      if (valore === 'false') return false;
      if (valore === 'deep') return true;
      return el === ev.target;
    }
    return false;
  }

  window.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || (ev.detail !== 1 && ev.detail !== 2) || !trascina(ev)) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    invoke(ev.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging').catch(() => {});
  });

  // Links meant for a browser leave through the system's URL opener; the page itself never navigates away.
  window.addEventListener('click', (ev) => {
    if (ev.defaultPrevented || ev.button !== 0 || ev.altKey || ev.metaKey) return;
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a) return;
    const base = document.querySelector('base[target]');
    const bersaglio = a.target || (base ? base.target : '');
    if (bersaglio !== '_blank' && !ev.ctrlKey && !ev.shiftKey) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch (e) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    ev.preventDefault();
    apriCollegamento(url.href);
  });
})();
