// Loaded by schermo_chromium.mjs in headless Chromium: builds screen frames from rows of text, and draws the rows
// of a screen the plain way, one text call per cell, as the reference the screen's canvas is compared with.
import { scriviFrame } from '/prove/node/frame_prova.mjs';
import { Schermo, INVERSO, GRASSETTO, CORSIVO, LARGO, SPAZIO_LARGO, ATTENUATO, NASCOSTO, BARRATO, SOTTOLINEATI } from '/ui/terminale.js';

export const P = (i) => (1 << 24) | i;  // palette index
export const D = (v) => (2 << 24) | v;  // 24-bit colour
export const FG = 256;
export const BG = 257;

// A frame of `colonne` x `righe` cells from pieces [row, column, text, foreground, background, flags]; the cursor
// byte and position as given. "\u0301" in a text attaches to the cell before it; CJK and Hangul are wide.
export function frame(colonne, righe, pezzi, { cursore = 1, cx = 0, cy = 0, solo = null } = {}) {
  const celle = Array.from({ length: righe }, () => Array.from({ length: colonne }, () => [32, FG, BG, 0]));
  const extra = Array.from({ length: righe }, () => new Map());
  for (const [y, x0, testo, fg = FG, bg = BG, fl = 0] of pezzi) {
    let x = x0;
    for (const c of testo) {
      const cp = c.codePointAt(0);
      if (cp === 0x301) {
        extra[y].set(x - 1, (extra[y].get(x - 1) || '') + c);
        continue;
      }
      const largo = (cp >= 0x3000 && cp < 0xa000) || (cp >= 0xac00 && cp < 0xd7a4);
      celle[y][x++] = [cp, fg, bg, fl | (largo ? LARGO : 0)];
      if (largo) celle[y][x++] = [0, fg, bg, fl | SPAZIO_LARGO];
    }
  }
  const elenco = (solo ?? celle.map((_, y) => y)).map((y) => ({ y, celle: celle[y].flat(), extra: [...extra[y]] }));
  return scriviFrame({ cursore, colonne, righe, cx, cy }, elenco);
}

export async function nuovoSchermo() {
  const nodo = document.getElementById('nodo');
  nodo.replaceChildren();
  const s = new Schermo(nodo, { invia() {}, ridimensiona() {}, scorri() {}, appunti: { scrivi() {}, leggi: async () => '' } });
  for (const f of ['', '500 ', 'italic ', 'italic 500 ']) await document.fonts.load(f + '14px "IBM Plex Mono"');
  s.misura();
  s.adatta(true);
  return s;
}

// Every row of the screen as the drawing rules say, each cell's text in its own call, each row clipped to itself.
export function riferimento(s) {
  const tela = document.createElement('canvas');
  tela.width = s.canvas.width;
  tela.height = s.canvas.height;
  const ctx = tela.getContext('2d', { alpha: false });
  const { cw, ch, cur } = s;
  ctx.fillStyle = s.bg;
  ctx.fillRect(0, 0, tela.width, tela.height);
  for (let y = 0; y < s.righe; y++) {
    const c = s.celle[y];
    const py = y * ch;
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, py, tela.width, ch);
    ctx.clip();
    for (let x = 0; x < s.colonne; x++) {
      const fl = c[x * 4 + 3];
      ctx.fillStyle = s.sel && s.selezionata(x, y) ? s.selezione : s.colore(fl & INVERSO ? c[x * 4 + 1] : c[x * 4 + 2]);
      ctx.fillRect(x * cw, py, cw, ch);
    }
    const blocco = cur.vis && cur.y === y && cur.forma === 0 && s.fuoco && s.acceso;
    if (blocco) {
      ctx.fillStyle = s.cursore;
      ctx.fillRect(cur.x * cw, py, cw, ch);
    }
    for (let x = 0; x < s.colonne; x++) {
      const fl = c[x * 4 + 3];
      if (fl & SPAZIO_LARGO) continue;
      ctx.fillStyle = blocco && x === cur.x ? s.bg : s.colore(fl & INVERSO ? c[x * 4 + 2] : c[x * 4 + 1]);
      const ex = s.extra[y] && s.extra[y].get(x);
      if (!(fl & NASCOSTO) && (c[x * 4] > 32 || ex)) {
        ctx.font = (fl & CORSIVO ? 'italic ' : '') + (fl & GRASSETTO ? '500 ' : '') + s.fontBase;
        ctx.globalAlpha = fl & ATTENUATO ? 0.65 : 1;
        ctx.fillText((c[x * 4] === 0 ? ' ' : String.fromCodePoint(c[x * 4])) + (ex || ''), x * cw, py + s.base, (fl & LARGO ? 2 : 1) * cw);
        ctx.globalAlpha = 1;
      }
      if (fl & SOTTOLINEATI) ctx.fillRect(x * cw, py + Math.round(ch - 2 * s.dpr), cw, Math.ceil(s.dpr));
      if (fl & BARRATO) ctx.fillRect(x * cw, py + Math.round(ch / 2), cw, Math.ceil(s.dpr));
    }
    ctx.restore();
  }
  if (cur.vis && !(cur.forma === 0 && s.fuoco && s.acceso)) {
    const px = cur.x * cw, py = cur.y * ch, sp = Math.ceil(s.dpr * 1.5);
    ctx.fillStyle = ctx.strokeStyle = s.cursore;
    ctx.lineWidth = s.dpr;
    if (!s.fuoco || cur.forma === 3) ctx.strokeRect(px + 0.5, py + 0.5, cw - 1, ch - 1);
    else if (s.acceso && cur.forma === 1) ctx.fillRect(px, py + ch - sp, cw, sp);
    else if (s.acceso && cur.forma === 2) ctx.fillRect(px, py, sp, ch);
  }
  return tela;
}

// How far the screen's canvas is from the reference: the cells with the most pixels whose colour is off by more
// than `scarto` in some channel, with their count and largest difference.
export function confronta(s, soglia) {
  const w = s.canvas.width, h = s.canvas.height;
  const a = s.ctx.getImageData(0, 0, w, h).data;
  const b = riferimento(s).getContext('2d').getImageData(0, 0, w, h).data;
  const quanti = new Map();
  let massimo = 0;
  for (let i = 0; i < a.length; i += 4) {
    const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
    massimo = Math.max(massimo, d);
    if (d <= soglia) continue;
    const k = `${Math.floor(((i >> 2) % w) / s.cw)},${Math.floor((i >> 2) / w / s.ch)}`;
    quanti.set(k, (quanti.get(k) || 0) + 1);
  }
  return { massimo, celle: [...quanti].sort((p, q) => q[1] - p[1]).slice(0, 4) };
}
