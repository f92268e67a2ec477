// The screen frame reader: the core's own bytes, rows of every kind of cell, and frames that break off or lie.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { testaFrame, RigheFrame, MAX_COLONNE, MAX_RIGHE } from '../../../ui/terminale/fotogramma.js';
import { scriviFrame } from '../frame_prova.mjs';

// Every row of a frame: { y, celle (plain array), extra (entries or null) }, and whether all of them were whole.
function leggi(buf) {
  const t = testaFrame(buf);
  if (!t) return null;
  const lettore = new RigheFrame(buf, t.colonne);
  const righe = [];
  const celle = new Uint32Array(t.colonne * 4);
  let intero = true;
  for (let i = 0; i < t.n; i++) {
    if (!lettore.prossima(celle)) {
      intero = false;
      break;
    }
    righe.push({ y: lettore.y, celle: [...celle], extra: lettore.extra && [...lettore.extra] });
  }
  return { t, righe, intero };
}

// The frame the core writes for a 4 x 2 screen fed "\e[1;31;48;5;17mA\e[0m中e\u0301xy" (its test pins these bytes):
// the header, then per row its line, its count of extras, four little-endian words a cell, and its extras.
const parole = (lista, n) => lista.flatMap((w) => Array.from({ length: n }, (_, i) => (w >>> (8 * i)) & 0xff));
const DAL_NUCLEO = [
  1, 1, 0, 0, ...parole([4, 2, 2, 1, 2, 0], 2), ...parole([0], 4),
  ...parole([0, 1], 2),
  ...parole([0x41, 1, (1 << 24) | 17, 2, 0x4e2d, 256, 257, 16, 0x20, 256, 257, 32, 0x65, 256, 257, 0x2000], 4),
  ...parole([3, 2], 2), 0xcc, 0x81,
  ...parole([1, 0], 2),
  ...parole([0x78, 256, 257, 0, 0x79, 256, 257, 0, 0x20, 256, 257, 0, 0x20, 256, 257, 0], 4),
];

test("the core's frame reads back as the cells it holds", () => {
  const { t, righe, intero } = leggi(new Uint8Array(DAL_NUCLEO).buffer);
  assert.deepEqual([t.cursore, t.colonne, t.righe, t.cx, t.cy, t.n, intero], [1, 4, 2, 2, 1, 2, true]);
  assert.deepEqual(righe, [
    { y: 0, celle: [0x41, 1, (1 << 24) | 17, 2, 0x4e2d, 256, 257, 16, 0x20, 256, 257, 32, 0x65, 256, 257, 0x2000], extra: [[3, '\u0301']] },
    { y: 1, celle: [0x78, 256, 257, 0, 0x79, 256, 257, 0, 0x20, 256, 257, 0, 0x20, 256, 257, 0], extra: null },
  ]);
});

test('rows of every kind of character, colour word and attribute come back as they went', () => {
  let x = 7;
  const caso = (n) => ((x = (x * 1103515245 + 12345) >>> 0) >>> 8) % n;
  const caratteri = [0, 32, 0x41, 0x7f, 0x80, 0x7ff, 0x800, 0xd800, 0xffff, 0x10000, 0x1f600, 0x1fffff];
  const colori = [0, 7, 15, 256, 257, 266, 1 << 24, (1 << 24) | 255, 2 << 24, (2 << 24) | 0xffffff, 3 << 24, 0xffffffff];
  for (const colonne of [1, 3, 200, MAX_COLONNE]) {
    const elenco = [0, 1, 2].map((y) => {
      const celle = [];
      for (let c = 0; c < colonne; c++) {
        const nuovo = c === 0 || caso(4) === 0;
        celle.push(caratteri[caso(caratteri.length)], ...(nuovo ? [colori[caso(12)], colori[caso(12)], caso(0x10000)] : celle.slice(-3)));
      }
      return { y: y * 2, celle: celle.map((w) => w >>> 0), extra: y === 1 ? [[0, '\u0301\u0302'], [colonne - 1, 'é'.repeat(200)]].slice(colonne > 1 ? 0 : 1) : [] };
    });
    const { righe, intero } = leggi(scriviFrame({ colonne, righe: 6 }, elenco));
    assert.ok(intero, `${colonne} columns`);
    assert.deepEqual(righe, elenco.map(({ y, celle, extra }) => ({ y, celle, extra: extra.length ? extra : null })), `${colonne} columns`);
  }
});

test('a frame that breaks off or lies stops at the row it breaks, in time, without throwing', () => {
  const riga = { y: 1, celle: [0x41, 1, 2, 3, 0x4e2d, (2 << 24) | 5, 257, 16, 0, 256, 257, 32], extra: [[0, '\u0301']] };
  const valido = new Uint8Array(scriviFrame({ colonne: 3, righe: 4 }, [riga, { ...riga, y: 2 }]));
  // Cut at every length: the header's fields, or fewer whole rows than it announces.
  for (let n = 0; n < valido.length; n++) {
    const letto = leggi(valido.slice(0, n).buffer);
    if (n < 20) assert.equal(letto, null, `cut at ${n}`);
    else assert.ok(!letto.intero && letto.righe.length < 2, `cut at ${n}`);
  }
  const con = (pezzi, colonne = 3, n = 1) => {
    const b = new Uint8Array(scriviFrame({ colonne, righe: 4 }, []));
    b[12] = n;
    return leggi(new Uint8Array([...b, ...pezzi]).buffer);
  };
  const cella = parole([65, 256, 257, 0], 4);
  // [case, row bytes after the header]
  const casi = [
    ['cells short of the columns', [1, 0, 0, 0, ...cella, ...cella, ...cella.slice(0, 15)]],
    ['a row cut in its line', [1]],
    ['an extra cut in its column', [1, 0, 1, 0, ...cella, ...cella, ...cella, 0]],
    ['an extra longer than the frame', [1, 0, 1, 0, ...cella, ...cella, ...cella, 0, 0, 0xff, 0xff, 0xcc]],
    ['more extras than there are', [1, 0, 0xff, 0xff, ...cella, ...cella, ...cella, 0, 0, 2, 0, 0xcc, 0x81]],
  ];
  for (const [nome, pezzi] of casi) assert.deepEqual([con(pezzi).intero, con(pezzi).righe.length], [false, 0], nome);
  // A row past the last line is read and left to the caller, which drops it.
  assert.equal(con([200, 0, 0, 0, ...cella, ...cella, ...cella]).righe[0].y, 200);
  // A row after an extra of odd length starts off the word boundary and reads the same.
  const dopo = con([1, 0, 1, 0, ...cella, ...cella, ...cella, 0, 0, 1, 0, 0x41, 2, 0, 0, 0, ...parole([66, 1, 2, 3, 67, 4, 5, 6, 68, 7, 8, 9], 4)], 3, 2);
  assert.ok(dopo.intero);
  assert.deepEqual(dopo.righe[1], { y: 2, celle: [66, 1, 2, 3, 67, 4, 5, 6, 68, 7, 8, 9], extra: null });
  // Sizes beyond the largest screen, and bytes that are no frame.
  for (const [colonne, righe] of [[MAX_COLONNE + 1, 1], [1, MAX_RIGHE + 1], [65535, 65535]]) {
    const b = new Uint8Array(20);
    new DataView(b.buffer).setUint8(0, 1);
    new DataView(b.buffer).setUint16(4, colonne, true);
    new DataView(b.buffer).setUint16(6, righe, true);
    assert.equal(testaFrame(b.buffer), null, `${colonne} x ${righe}`);
  }
  assert.equal(testaFrame(new Uint8Array(64).fill(2).buffer), null, 'an event is no frame');
  // Noise after a header of the largest screen and 65,535 rows: every read ends within the bytes there are.
  let x = 3;
  const inizio = performance.now();
  for (let k = 0; k < 2000; k++) {
    const b = new Uint8Array(20 + (k % 300));
    for (let i = 20; i < b.length; i++) b[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
    const v = new DataView(b.buffer);
    v.setUint8(0, 1);
    v.setUint16(4, 1 + (k % MAX_COLONNE), true);
    v.setUint16(6, MAX_RIGHE, true);
    v.setUint16(12, 65535, true);
    const letto = leggi(b.buffer);
    assert.ok(letto.righe.length <= b.length, `noise ${k}`);
  }
  assert.ok(performance.now() - inizio < 20000, 'noise is read in bounded time');
});
