// The terminal screen's canvas in headless Chromium, compared pixel by pixel with a plain drawing of the same rows
// (one text call per cell, made by schermo_pagina.js): colours of every kind, attributes, wide characters,
// combining marks, underline and strike, the cursor shapes, the selection, both themes, a theme change, a frame
// that changes only some rows, and sequences of row changes, cursor moves and focus changes at one, one and a half
// and two device pixels to the CSS pixel. Screenshots go to the folder given.
// The page's files under /ui/ are the build's bundled assets, as the window serves them.
// Usage: node schermo_chromium.mjs <folder for the screenshots> [<bundled page folder>, default build/guscio/pagina]
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { lanciaChromium } from './pagina_aiuti.mjs';

const radice = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [artefatti, impacchettata = join(radice, 'build', 'guscio', 'pagina')] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
const ORIGINE = 'http://schermo.prova';
const TIPI = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.svg': 'image/svg+xml' };
const PAGINA = `<!doctype html><html data-theme="dark"><head><meta charset="utf-8">
<link rel="stylesheet" href="/ui/tokens.css"><link rel="stylesheet" href="/ui/stile.css">
<style>#nodo { position: absolute; left: 0; top: 0; width: 660px; height: 230px; }</style>
<script type="module">import * as P from '/prove/node/schermo_pagina.js'; window.__P = P;</script>
</head><body><div id="nodo" class="schermo"></div></body></html>`;

// A pixel may differ from the plain drawing by a few steps in a glyph's edge shading (the screen lays the glyph's
// coverage over its cell itself; 19 at most here); a missing glyph or stroke or a wrong colour is far beyond this.
const SOGLIA = 48;

// [row, column, text, foreground, background, flags]: P(i) a palette index, D(v) a 24-bit colour, 256 and 257 the
// default colours, 259-266 dim named colours; flags as the frame carries them.
const PEZZI = `[
  [0, 0, 'user@host:~$ ls -la /etc | grep conf && echo "done" {}[]()|_~'],
  ...Array.from({ length: 16 }, (_, i) => [1, i * 3, 'Ab', i]),
  ...Array.from({ length: 12 }, (_, i) => [2, 4 + i * 5, 'x' + i, P(16 + i * 20), P(200 + i * 4)]),
  [2, 0, 'INV', 2, 4, 1],
  [3, 0, 'bold', 256, 257, 2], [3, 5, 'italic', 256, 257, 4], [3, 12, 'both', 256, 257, 6], [3, 17, 'dim', 256, 257, 64],
  [3, 21, 'dimred', 1, 257, 64], [3, 28, 'named', 261, 257], [3, 34, 'fg267', 267, 257], [3, 40, 'grey', P(244), P(232)],
  [4, 0, 'under', 256, 257, 8], [4, 6, 'double', 2, 257, 512], [4, 13, 'curly', 3, 257, 1024 + 2048],
  [4, 19, 'strike', 256, 257, 256], [4, 26, 'hidden', 256, 5, 128 + 8], [4, 33, 'u s', 6, 257, 8 + 256],
  [5, 0, 'wide: 日本語 한국어 mixed', 6], [5, 30, 'cafe\\u0301 e\\u0301', 3, 257, 8], [5, 45, '日x', 1, 257, 8 + 1],
  ...Array.from({ length: 20 }, (_, i) => [6, i * 3, '█▌', D((i * 0x0d1f37) & 0xffffff), D((i * 0x3a2b1c) & 0xffffff)]),
  [7, 0, '┌──┐ │ab│ └──┘ ░▒▓ ✓ ✗ → ← λ π Ω'],
  [8, 0, 'vim ~ ~ "file" 12L, 300B', 4, 257, 2],
  [9, 0, '$ '],
]`;

// name, theme, cursor byte (bit 0 visible, shape above), focused, selection, what happens after the first frame,
// then optionally the device pixel ratio and the frame's columns and rows (the canvas holds 72 x 11 cells at 1).
const CASI = [
  ['dark, focused block cursor, a selection over two rows', 'dark', 1, true, [40, 2, 10, 3], null],
  ['light, unfocused: a hollow cursor', 'light', 1, false, null, null],
  ['underline cursor', 'dark', 1 | (1 << 1), true, null, null],
  ['bar cursor', 'light', 1 | (2 << 1), true, null, null],
  ['hollow block cursor, focused', 'dark', 1 | (3 << 1), true, null, null],
  ['hidden cursor', 'dark', 0, true, null, null],
  ['a frame of two rows and a moved cursor drawn over the first', 'dark', 1, true, null, 'righe'],
  ['the theme changed to light after drawing', 'dark', 1, true, null, 'tema'],
  ['a block cursor in its off phase, drawn after the on phase', 'light', 1, true, null, 'spento'],
  ['two device pixels to the CSS pixel, underline cursor', 'dark', 1 | (1 << 1), true, [3, 4, 8, 4], null, 2],
  ['a frame wider and taller than the canvas, cut at its edges', 'light', 1, false, null, null, 1, [76, 13]],
];

let tuttoBene = true;
function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} schermo ${testo}`);
  if (!condizione) tuttoBene = false;
}

const browser = await lanciaChromium();
try {
  const pagine = new Map();
  const paginaA = async (scala) => {
    if (pagine.has(scala)) return pagine.get(scala);
    const pagina = await browser.newPage({ viewport: { width: 700, height: 260 }, deviceScaleFactor: scala });
    pagina.on('pageerror', (e) => verifica(false, `page error: ${e.message}`));
    await pagina.route(`${ORIGINE}/**`, (route) => {
      const percorso = normalize(new URL(route.request().url()).pathname);
      if (percorso === '/') return route.fulfill({ contentType: 'text/html', body: PAGINA });
      if (!percorso.startsWith('/ui/') && !['/prove/node/schermo_pagina.js', '/prove/node/frame_prova.mjs'].includes(percorso)) return route.fulfill({ status: 404 });
      const tipo = TIPI[extname(percorso)] || 'application/octet-stream';
      const file = percorso.startsWith('/ui/') ? join(impacchettata, percorso.slice(4)) : join(radice, percorso);
      return route.fulfill({ contentType: tipo, body: readFileSync(file) });
    });
    await pagina.goto(`${ORIGINE}/`);
    await pagina.waitForFunction(() => window.__P);
    pagine.set(scala, pagina);
    return pagina;
  };
  for (const [i, [nome, tema, cursore, fuoco, sel, poi, scala = 1, [colonne, righe] = [70, 10]]] of CASI.entries()) {
    const pagina = await paginaA(scala);
    const esito = await pagina.evaluate(async ({ tema, cursore, fuoco, sel, poi, colonne, righe, PEZZI, SOGLIA }) => {
      const { frame, nuovoSchermo, confronta, P, D } = window.__P;
      document.documentElement.dataset.theme = tema;
      const s = await nuovoSchermo();
      s.tema();
      const pezzi = new Function('P', 'D', `return ${PEZZI}`)(P, D);
      // Drawn at once, in this task: the blink timer cannot flip the cursor in between.
      if (colonne > 70) pezzi.push([0, 64, 'at the edge'], [12, 0, 'below the canvas']);
      s.applica(frame(colonne, righe, pezzi, { cursore, cx: 2, cy: 9 }));
      s.fuoco = fuoco;
      s.acceso = true;
      if (sel) s.sel = { da: { x: sel[0], y: sel[1] }, a: { x: sel[2], y: sel[3] } };
      s.segnaTutto();
      s.disegna();
      if (poi === 'righe') {
        pezzi.push([3, 0, 'BOLD changed', 9, P(22), 2], [7, 10, '新しい', 5, 257, 8]);
        s.applica(frame(colonne, righe, pezzi, { cursore, cx: 5, cy: 7, solo: [3, 7] }));
        s.disegna();
      }
      if (poi === 'spento') {
        s.acceso = false;
        s.sporche.add(s.cur.y);
        s.disegna();
      }
      if (poi === 'tema') {
        document.documentElement.dataset.theme = 'light';
        s.tema();
        s.disegna();
      }
      return confronta(s, SOGLIA);
    }, { tema, cursore, fuoco, sel, poi, colonne, righe, PEZZI, SOGLIA });
    verifica(esito.celle.length === 0, `${nome}: the canvas is the plain drawing (largest difference ${esito.massimo}` +
      `${esito.celle.length ? `; cells off, with their pixels: ${JSON.stringify(esito.celle)}` : ''})`);
    await pagina.screenshot({ path: join(artefatti, `schermo-${i}-${tema}.png`) });
  }
  // A change frame draws its rows and the cursor's row, with the row the cursor left when it moved to another; a
  // drawn row whose cells and cursor are as they were already stands on the canvas and is not put again. The canvas
  // stays the plain drawing either way. [case, cursor byte, column and row of the cursor in the second frame,
  // whether row 3 changes, rows drawn, rows put on the canvas]
  const CURSORI = [
    ['the cursor stays', 1, 2, 9, true, [3, 9], [3]],
    ['the cursor moves to another row', 1, 5, 7, true, [3, 7, 9], [3, 7, 9]],
    ['the cursor moves along its row', 1, 6, 9, true, [3, 9], [3, 9]],
    ['the cursor is hidden', 0, 2, 9, true, [3, 9], [3, 9]],
    ['the cursor changes shape', 1 + 2 * 1, 2, 9, true, [3, 9], [3, 9]],
    ['the row comes again as it was, the cursor stays', 1, 2, 9, false, [9], []],
  ];
  const cursoriPerScala = [1, 2].flatMap((scala) => CURSORI.map((caso) => [scala, caso]));
  for (const [scala, [nome, cursore, cx, cy, cambia, disegnateAttese, messeAttese]] of cursoriPerScala) {
    const esito = await (await paginaA(scala)).evaluate(async ({ cursore, cx, cy, cambia, SOGLIA }) => {
      const { frame, nuovoSchermo, confronta } = window.__P;
      document.documentElement.dataset.theme = 'dark';
      const s = await nuovoSchermo();
      s.tema();
      const pezzi = [[1, 0, 'prima riga'], [3, 4, 'cambia'], [9, 0, '$ ']];
      s.applica(frame(70, 10, pezzi, { cursore: 1, cx: 2, cy: 9 }));
      s.fuoco = true;
      s.acceso = true;
      s.segnaTutto();
      s.disegna();
      const disegnaRiga = s.disegnaRiga;
      const disegnate = [];
      s.disegnaRiga = function (y) {
        disegnate.push(y);
        return disegnaRiga.call(this, y);
      };
      const metti = s.ctx.putImageData;
      const messe = [];
      s.ctx.putImageData = function (immagine, x, y, ...resto) {
        messe.push(y / s.ch);
        return metti.call(this, immagine, x, y, ...resto);
      };
      if (cambia) pezzi[1] = [3, 4, 'cambiata'];
      s.applica(frame(70, 10, pezzi, { cursore, cx, cy, solo: [3] }));
      s.disegna();
      const ordina = (a) => a.sort((x, y) => x - y);
      return { disegnate: ordina(disegnate), messe: ordina(messe), ...confronta(s, SOGLIA) };
    }, { cursore, cx, cy, cambia, SOGLIA });
    verifica(JSON.stringify(esito.disegnate) === JSON.stringify(disegnateAttese) &&
      JSON.stringify(esito.messe) === JSON.stringify(messeAttese) && esito.celle.length === 0,
      `${nome}, at ${scala} device pixels to the CSS pixel: rows drawn ${JSON.stringify(esito.disegnate)} ` +
      `(expected ${JSON.stringify(disegnateAttese)}), put ` +
      `${JSON.stringify(esito.messe)} (expected ${JSON.stringify(messeAttese)}), largest difference ` +
      `${esito.massimo}${esito.celle.length ? `; cells off: ${JSON.stringify(esito.celle)}` : ''}`);
  }
  // The hollow cursor's line is `dpr` wide about a path half a pixel inside its cell: beyond one device pixel to the
  // CSS pixel it reaches into the rows beside the cursor's. Whatever the rows drawn again since, the canvas stays the
  // plain drawing after every step, and a frame that changes nothing after the last step puts no row on the canvas.
  // [case, cursor byte, focused at first, steps]; a step is a frame [rows changed, cursor column, cursor row, cursor
  // byte (the case's when absent)], 'fuoco' or 'sfuoco' (the text area gains or loses the focus), or 'lampo' (a
  // blink phase ends).
  const SEQUENZE = [
    ['rows beside the cursor change', 1, false, [[[3], 5, 4], [[5], 5, 4], [[3, 5], 5, 4]]],
    ['the cursor moves to other rows and back', 1, false, [[[], 5, 7], [[], 9, 6], [[], 9, 5], [[], 5, 4]]],
    ["the cursor's row changes again and again", 1, false, [[[4], 5, 4], [[4], 5, 4], [[4], 5, 4], [[4], 5, 4]]],
    ['the focus comes and goes', 1, false, ['fuoco', [[], 5, 5], 'sfuoco', [[4], 5, 4], 'fuoco', 'sfuoco']],
    ['a hollow block cursor blinks while focused', 1 | (3 << 1), true, ['lampo', 'lampo', [[3, 5], 5, 4], 'lampo', [[], 6, 3]]],
    ['the cursor is hidden, then shown on another row', 1, false, [[[], 5, 4, 0], [[3], 6, 3], [[2, 4], 6, 3, 0], [[], 6, 3]]],
    ['the cursor on the first and the last row', 1, false, [[[], 0, 0], [[1], 69, 0], [[], 69, 9], [[8], 0, 9], [[], 0, 8]]],
  ];
  for (const scala of [1, 1.5, 2]) {
    for (const [nome, cursore, fuoco, passi] of SEQUENZE) {
      const esito = await (await paginaA(scala)).evaluate(async ({ cursore, fuoco, passi, SOGLIA }) => {
        const { frame, nuovoSchermo, confronta } = window.__P;
        document.documentElement.dataset.theme = 'dark';
        const s = await nuovoSchermo();
        s.tema();
        const pezzi = [[2, 0, 'sopra sopra sopra'], [3, 0, 'la riga sopra'], [4, 0, '$ ls -la'], [5, 0, 'la riga sotto'],
          [6, 2, '日本語'], [8, 0, '█████ ▓▓▓▓▓'], [9, 0, '$ ']];
        let ultimo = { cursore, cx: 5, cy: 4 };
        s.applica(frame(70, 10, pezzi, ultimo));
        s.fuoco = fuoco;
        s.acceso = true;
        s.segnaTutto();
        s.disegna();
        // Drawn at once, in this task: the blink timer cannot flip the cursor in between.
        for (const [k, passo] of passi.entries()) {
          if (passo === 'fuoco') s.area.dispatchEvent(new FocusEvent('focus'));
          else if (passo === 'sfuoco') s.area.dispatchEvent(new FocusEvent('blur'));
          else if (passo === 'lampo') {
            s.acceso = !s.acceso;
            s.sporche.add(s.cur.y);
          } else {
            const [righe, cx, cy, c = cursore] = passo;
            for (const y of righe) pezzi.push([y, 20, `passo ${k}`, 3, 257, 2]);
            ultimo = { cursore: c, cx, cy };
            s.applica(frame(70, 10, pezzi, { ...ultimo, solo: righe }));
          }
          s.disegna();
          const confronto = confronta(s, SOGLIA);
          if (confronto.celle.length) return { passo: k, ...confronto };
        }
        const metti = s.ctx.putImageData;
        const messe = [];
        s.ctx.putImageData = function (immagine, x, y, ...resto) {
          messe.push(y / s.ch);
          return metti.call(this, immagine, x, y, ...resto);
        };
        s.applica(frame(70, 10, pezzi, { ...ultimo, solo: [] }));
        s.disegna();
        s.distruggi();
        return { messe, ...confronta(s, SOGLIA) };
      }, { cursore, fuoco, passi, SOGLIA });
      verifica(esito.passo === undefined && esito.messe.length === 0 && esito.celle.length === 0,
        `${nome}, at ${scala} device pixels to the CSS pixel: ` + (esito.passo !== undefined
          ? `after step ${esito.passo} cells off (largest difference ${esito.massimo}): ${JSON.stringify(esito.celle)}`
          : `the plain drawing after every step (largest difference ${esito.massimo}), rows put by a frame that ` +
            `changes nothing ${JSON.stringify(esito.messe)}`));
    }
  }
  // The surface is one opaque canvas, the node's first child; frames only update the mirror, and however many come
  // and however often a drawing is asked for, the screen is drawn once per display frame, in that frame.
  const disegni = await (await paginaA(1)).evaluate(async () => {
    const { frame, nuovoSchermo } = window.__P;
    const s = await nuovoSchermo();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    const nodo = document.getElementById('nodo');
    const tele = nodo.querySelectorAll('canvas');
    const struttura = {
      tele: tele.length, prima: nodo.firstElementChild === s.canvas && tele[0] === s.canvas,
      opaca: s.ctx === s.canvas.getContext('2d') && s.ctx.getContextAttributes().alpha === false,
    };
    const disegna = s.disegna;
    let n = 0;
    s.disegna = function () {
      n++;
      return disegna.call(this);
    };
    for (let k = 0; k < 5; k++) {
      s.applica(frame(70, 10, [[0, 0, `frame ${k}`]], { solo: [0] }));
      s.richiedi();
    }
    const subito = n;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    return { ...struttura, subito, dopo: n };
  });
  verifica(disegni.tele === 1 && disegni.prima && disegni.opaca && disegni.subito === 0 && disegni.dopo === 1,
    `one opaque canvas, first in the node, drawn once in the next display frame: ${JSON.stringify(disegni)}`);
  // A frame's rows are read where they lie: no part of the frame is copied out first.
  const copie = await (await paginaA(1)).evaluate(async () => {
    const { frame, nuovoSchermo } = window.__P;
    const s = await nuovoSchermo();
    const buf = frame(70, 10, [[0, 0, 'allineate'], [5, 3, 'righe']]);
    const slice = ArrayBuffer.prototype.slice;
    let n = 0;
    ArrayBuffer.prototype.slice = function (...argomenti) {
      n++;
      return slice.apply(this, argomenti);
    };
    try {
      s.applica(buf);
    } finally {
      ArrayBuffer.prototype.slice = slice;
    }
    return { n, primo: String.fromCodePoint(s.celle[0][0]), riga5: String.fromCodePoint(s.celle[5][12]) };
  });
  verifica(copie.n === 0 && copie.primo === 'a' && copie.riga5 === 'r', `aligned rows are read in place: ${JSON.stringify(copie)}`);
} finally {
  await browser.close();
}
process.exit(tuttoBene ? 0 : 1);
