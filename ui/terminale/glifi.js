// Glyph coverages: a cell's text in one of its four faces, drawn once in white and kept as the list of the pixels it
// touches, shared by every screen drawn with the same font and cell metrics.
import { CORSIVO, GRASSETTO, LARGO } from './celle.js';

const MAX_MASCHERE = 8192;     // coverages kept of characters without a slot of their own
const BREVI = 0x2600;          // characters below this (Latin, Greek, Cyrillic, lines and blocks) have a slot each

const perMetriche = new Map();

// The coverages of one font and cell metrics: `brevi` has a slot per character below BREVI, face and width;
// `altri` holds the rest by key; `lab` is the canvas they are drawn on first.
class Glifi {
  constructor(fontBase, cw, ch, base) {
    this.cw = cw;
    this.ch = ch;
    this.base = base;
    // The four faces a cell may ask for, by its italic and bold bits.
    this.fonti = [0, 2, 4, 6].map((b) => (b & CORSIVO ? 'italic ' : '') + (b & GRASSETTO ? '500 ' : '') + fontBase);
    this.brevi = new Array(BREVI * 8).fill(undefined);
    this.altri = new Map();
    this.lab = null;
  }

  // The coverage of a cell's text in its face (by the italic and bold bits), drawn in the cell's width (two for a
  // wide character); the pixels it covers wholly come first in its list.
  maschera(car, ex, fl) {
    const faccia = (fl & (CORSIVO | GRASSETTO)) >> 1;
    const largo = fl & LARGO ? 1 : 0;
    const chiave = ex ? `${car} ${faccia} ${largo} ${ex}` : car * 8 + faccia * 2 + largo;
    const breve = !ex && car < BREVI;
    let m = breve ? this.brevi[chiave] : this.altri.get(chiave);
    if (m !== undefined) return m;
    const { cw, ch } = this;
    const celle = largo ? 2 : 1;
    // Drawn on a canvas of their own first, with room for a wide character and a cell on either side.
    const lw = 4 * cw;
    if (!this.lab) {
      const tela = Object.assign(document.createElement('canvas'), { width: lw, height: ch });
      this.lab = tela.getContext('2d', { willReadFrequently: true });
    }
    const lab = this.lab;
    lab.clearRect(0, 0, lw, ch);
    lab.font = this.fonti[faccia];
    lab.fillStyle = '#fff';
    lab.fillText((car === 0 ? ' ' : String.fromCodePoint(car)) + (ex || ''), cw, this.base, celle * cw);
    const dati = lab.getImageData(0, 0, lw, ch).data;
    const punti = [];
    for (let r = 0; r < ch; r++)
      for (let x = 0; x < lw; x++) {
        const a = dati[(r * lw + x) * 4 + 3];
        if (a !== 0) punti.push([x - cw, r, a + (a >> 7)]);
      }
    punti.sort((p, q) => q[2] - p[2]);
    m = {
      xs: Int16Array.from(punti, (p) => p[0]), ys: Int16Array.from(punti, (p) => p[1]),
      copertura: Uint16Array.from(punti, (p) => p[2]), n: punti.length, pieni: punti.filter((p) => p[2] === 256).length,
      scarti: new Int32Array(punti.length), passo: 0,
    };
    if (breve) {
      this.brevi[chiave] = m;
      return m;
    }
    // Programs that show many different characters would grow the table without end.
    if (this.altri.size >= MAX_MASCHERE) this.altri.clear();
    this.altri.set(chiave, m);
    return m;
  }
}

// The coverages for a font and its cell metrics; `caricata` tells glyphs of the web font from those of the fallback
// font drawn before it had loaded.
export function glifiPer(fontBase, cw, ch, base, caricata) {
  const chiave = `${fontBase} ${cw} ${ch} ${base} ${caricata}`;
  let g = perMetriche.get(chiave);
  if (!g) perMetriche.set(chiave, (g = new Glifi(fontBase, cw, ch, base)));
  return g;
}
