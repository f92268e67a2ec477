// The page's bridge takes a screen frame in the compact form the window shell sends (record kind 3) and hands the
// channel the frame's exact bytes. The bridge runs in a context of its own with the shell's message handler played
// by the test: its first pull answers one body, as the shell writes it, and the later ones never answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { scriviFrame } from '../frame_prova.mjs';

const sorgente = readFileSync(new URL('../../../guscio/ponte.js', import.meta.url), 'utf8');

// The compact form, as the shell's header describes it: the frame's length, its header, then per row its line and
// count of extras, its cells in groups (control byte: the differing words in the low bits, the repeats above; then
// those words as varints), its extras.
function compatta(buf) {
  const f = new Uint8Array(buf);
  const v = new DataView(buf);
  const u = [f.length & 0xff, (f.length >> 8) & 0xff, (f.length >> 16) & 0xff, f.length >>> 24, ...f.subarray(0, 20)];
  const varint = (w) => {
    for (; w >= 0x80; w = Math.floor(w / 128)) u.push((w & 0x7f) | 0x80);
    u.push(w);
  };
  const colonne = v.getUint16(4, true);
  let p = 20;
  for (let r = v.getUint16(12, true); r > 0; r--) {
    const extra = v.getUint16(p + 2, true);
    u.push(...f.subarray(p, p + 4));
    p += 4;
    let prima = [32, 256, 257, 0];
    for (let x = 0; x < colonne; ) {
      const cella = [0, 1, 2, 3].map((k) => v.getUint32(p + 16 * x + 4 * k, true));
      let ripetute = 0;
      while (ripetute < 15 && x + 1 + ripetute < colonne && [0, 1, 2, 3].every((k) => v.getUint32(p + 16 * (x + 1 + ripetute) + 4 * k, true) === cella[k])) ripetute++;
      const diverse = [0, 1, 2, 3].filter((k) => cella[k] !== prima[k]);
      u.push((ripetute << 4) | diverse.reduce((m, k) => m | (1 << k), 0));
      for (const k of diverse) varint(cella[k]);
      prima = cella;
      x += 1 + ripetute;
    }
    p += colonne * 16;
    const inizio = p;
    for (let e = 0; e < extra; e++) p += 4 + v.getUint16(p + 2, true);
    u.push(...f.subarray(inizio, p));
  }
  return u;
}

// What the channel with id 1 receives when the shell's body holds these records [kind, payload].
async function ricevuti(record) {
  const corpo = [];
  for (const [tipo, dati] of record) corpo.push(tipo, 1, 0, 0, 0, ...[0, 8, 16, 24].map((s) => (dati.length >>> s) & 0xff), ...dati);
  let tirato = false;
  const gestore = {
    postMessage: (m) => {
      if (m !== 'tira' || tirato) return new Promise(() => {});
      tirato = true;
      return Promise.resolve(Buffer.from(corpo).toString('base64'));
    },
  };
  const finestra = { webkit: { messageHandlers: { tessivar: gestore } }, addEventListener() {} };
  const contesto = vm.createContext({ window: finestra, document: { addEventListener() {} }, atob, btoa, TextDecoder, console, setTimeout, Uint8Array, ArrayBuffer, DataView, Uint32Array });
  vm.runInContext(sorgente, contesto);
  const arrivati = [];
  new finestra.__TESSIVAR__.Channel((m) => arrivati.push(m));
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 10 && arrivati.length < record.length; i++) await new Promise((r) => setTimeout(r, 10));
  return arrivati;
}

test('a compact screen frame reaches the channel as its exact bytes', async () => {
  let x = 5;
  const caso = (n) => ((x = (x * 1103515245 + 12345) >>> 0) >>> 8) % n;
  const parole = [0, 32, 97, 0x7f, 0x80, 0x3fff, 0x4000, 0x4e2d, 0x10ffff, 256, 257, (1 << 24) | 17, (2 << 24) | 0xffffff, 8192, 0xffffffff];
  const frames = [[1, 1], [17, 3], [200, 5], [3, 0]].map(([colonne, righe]) => {
    const elenco = Array.from({ length: righe }, (_, y) => {
      const celle = [];
      let cella = [];
      for (let c = 0, resto = 0; c < colonne; c++, resto--) {
        if (resto <= 0) {
          resto = 1 + caso(40);
          cella = [0, 1, 2, 3].map(() => parole[caso(parole.length)] >>> 0);
        }
        celle.push(...cella);
      }
      // An extra of odd length puts the next row off the word boundary.
      return { y, celle, extra: y % 2 ? [[0, '\u0301'], [colonne - 1, 'z'.repeat(301)]] : [] };
    });
    return scriviFrame({ colonne, righe: Math.max(righe, 1) }, elenco);
  });
  const arrivati = await ricevuti(frames.map((f) => [3, compatta(f)]));
  assert.equal(arrivati.length, frames.length);
  arrivati.forEach((m, i) => {
    assert.ok(m instanceof ArrayBuffer || Object.prototype.toString.call(m) === '[object ArrayBuffer]', `frame ${i} as bytes`);
    assert.deepEqual([...new Uint8Array(m)], [...new Uint8Array(frames[i])], `frame ${i}`);
  });
});
