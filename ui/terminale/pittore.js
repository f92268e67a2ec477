// The screen's painting: the font's metrics, the theme's colours as pixels and as CSS texts, and the rows of the
// mirror and the cursor drawn on the screen's one canvas. A row is composed in pixels of its own, then copied.
import { INVERSO, SPAZIO_LARGO, ATTENUATO, NASCOSTO, BARRATO, SOTTOLINEATI, uguali } from './celle.js';
import { rgbCubo, coloreParola } from './colori.js';
import { glifiPer } from './glifi.js';
import { dentro } from './selezione.js';

export const FONT = '"IBM Plex Mono", ui-monospace, monospace';

const MAX_COLORI = 4096;       // colour words kept with their CSS text
const OPACITA_ATTENUATO = 166; // 0.65 of 256: a dim glyph's opacity
const OPACO = 0xff000000 | 0;  // a pixel's opacity byte, as a signed word
const SENZA_CELLE = new Uint32Array(0); // the cells of the strip below the last row

// Paints the screen `s` from its mirror, cursor, selection, theme and metrics.
export class Pittore {
  constructor(s) {
    this.s = s;
    // Fonts are measured and CSS colours read on a canvas of its own.
    this.penna = document.createElement('canvas').getContext('2d');
    // What each row's pixels on the canvas were drawn from: its cells and the cursor's state on it. A marked row
    // drawn from the same again would give the same pixels, and is not put again (the cursor's row is marked with
    // every frame; a row put on the canvas damages the picture from it to every other row put in the same frame).
    this.dipinte = [];
    // The rows beside the cursor's that hold the edge of its outline on the canvas.
    this.bordi = new Set();
  }

  // The metrics of the font at `dimFont` CSS pixels, in device pixels: {dpr, fontBase, cw, ch, base}; the glyphs
  // are drawn with them from now on.
  misura(dimFont) {
    const dpr = window.devicePixelRatio || 1;
    const dim = dimFont * dpr;
    const fontBase = dim + 'px ' + FONT;
    this.penna.font = fontBase;
    const m = this.penna.measureText('M');
    const cw = Math.ceil(m.width);
    const sopra = m.fontBoundingBoxAscent || dim;
    const sotto = m.fontBoundingBoxDescent || dim * 0.3;
    const alto = sopra + sotto;
    const ch = Math.ceil(alto * 1.08);
    const base = Math.round((ch - alto) / 2 + sopra);
    // Glyphs drawn before the web font has loaded are the fallback font's, whatever the metrics.
    const px = `${dimFont}px "IBM Plex Mono"`;
    const caricata = document.fonts.check(px) && document.fonts.check('500 ' + px);
    this.glifi = glifiPer(fontBase, cw, ch, base, caricata);
    return { dpr, fontBase, cw, ch, base };
  }

  // The screen's theme colours, just read, as pixels; the colour texts kept so far are dropped.
  tema() {
    const s = this.s;
    this.cache = new Map();
    this.pixelTavola = new Int32Array(256);
    for (let i = 0; i < 256; i++) this.pixelTavola[i] = this.pixelTesto(i < 16 ? s.tavola[i] : rgbCubo(i));
    this.pixelFg = this.pixelTesto(s.fg);
    this.pixelBg = this.pixelTesto(s.bg);
    this.pixelCursore = this.pixelTesto(s.cursore);
    this.pixelSelezione = this.pixelTesto(s.selezione);
  }

  // A CSS colour text as an opaque pixel, read back through the context, which writes it as "#rrggbb" or "rgba(...)".
  pixelTesto(testo) {
    this.penna.fillStyle = '#000';
    this.penna.fillStyle = testo;
    const t = String(this.penna.fillStyle);
    let r = 0, g = 0, b = 0;
    if (t[0] === '#') {
      const v = parseInt(t.slice(1, 7), 16);
      [r, g, b] = [v >> 16, (v >> 8) & 0xff, v & 0xff];
    } else {
      [r, g, b] = t.replace(/[^\d.,]/g, '').split(',').map(Number);
    }
    return OPACO | (b << 16) | (g << 8) | r;
  }

  colore(w) {
    let c = this.cache.get(w);
    if (c === undefined) {
      const s = this.s;
      c = coloreParola(w, s.tavola, s.fg, s.bg);
      // Programs that paint with many 24-bit colours would grow the table without end.
      if (this.cache.size >= MAX_COLORI) this.cache.clear();
      this.cache.set(w, c);
    }
    return c;
  }

  // A colour word as a pixel of the row being composed (bytes red, green, blue, opacity in memory order).
  pixelColore(w) {
    const tipo = w >>> 24;
    const v = w & 0xffffff;
    if (tipo === 2) return OPACO | ((v & 0xff) << 16) | (v & 0xff00) | (v >>> 16);
    if (tipo === 1) return this.pixelTavola[v & 0xff];
    const n = v & 0xffff;
    if (n < 16) return this.pixelTavola[n];
    if (n >= 259 && n <= 266) return this.pixelTavola[n - 259];
    return n === 257 ? this.pixelBg : this.pixelFg;
  }

  // A canvas just sized: an opaque canvas starts black, so until the rows are drawn it shows the terminal's
  // background.
  pulisci(w, h) {
    const { ctx } = this.s;
    ctx.fillStyle = this.s.bg;
    ctx.fillRect(0, 0, w, h);
  }

  // Before the rows of a drawing: the pixels of one row, as wide as the canvas; with every row to draw, the theme
  // background below the last row (the canvas may outgrow the grid until the core's next frame).
  inizia(tutto) {
    const s = this.s;
    const { width: w, height: h } = s.canvas;
    if (!this.immagine || this.immagine.width !== w || this.immagine.height !== s.ch) {
      this.immagine = new ImageData(w, s.ch);
      this.pixel = new Int32Array(this.immagine.data.buffer);
    }
    if (!tutto) return;
    this.dipinte = [];
    this.bordi.clear();
    const sotto = Math.min(s.righe * s.ch, h);
    if (sotto < h) {
      s.ctx.fillStyle = s.bg;
      s.ctx.fillRect(0, sotto, w, h - sotto);
    }
  }

  // Row y, composed in its own pixels and copied to the canvas. Answers false when the row's pixels are already
  // those on the canvas, or it lies below it, and nothing was put.
  disegnaRiga(y) {
    return this.metti(y, this.s.celle[y]);
  }

  // The strip of the canvas below the last row (the canvas may outgrow the grid until the core's next frame), drawn
  // as a row without cells, in the theme background: the edge of the cursor's outline on the last row may reach it.
  disegnaSotto() {
    return this.metti(this.s.righe, SENZA_CELLE);
  }

  // Row y, from cells c, put on the canvas unless its pixels are already there.
  metti(y, c) {
    const s = this.s;
    const w = s.canvas.width;
    const alto = Math.min(s.ch, s.canvas.height - y * s.ch);
    if (alto <= 0) return false;
    if (this.comePrima(y, c)) return false;
    if (c === SENZA_CELLE) this.pixel.fill(this.pixelBg, 0, w * alto);
    else this.componi(c, y, alto);
    s.ctx.putImageData(this.immagine, 0, y * s.ch, 0, 0, w, alto);
    this.bordi.delete(y);
    return true;
  }

  // The pixels of row y, `alto` lines of it, from its cells c: the theme background, the cells' backgrounds
  // (selection and inverse video applied), the block cursor, then each cell's glyph, underline and strike in its
  // text colour. Glyphs are cut at the row's edges.
  componi(c, y, alto) {
    const s = this.s;
    const { cw, ch, cur } = s;
    const { pixel } = this;
    const w = s.canvas.width;
    const larghezza = Math.min(s.colonne * cw, w);
    this.disegnaFondi(c, y, larghezza);
    const blocco = this.bloccoSu(y) ? cur.x : -1;
    if (blocco >= 0 && blocco * cw < w) pixel.fill(this.pixelCursore, blocco * cw, Math.min((blocco + 1) * cw, w));
    // The first pixel line holds the row's backgrounds; every other line of the row starts as a copy of it.
    for (let r = 1; r < alto; r++) pixel.copyWithin(r * w, 0, w);
    const extra = s.extra[y];
    const sp = Math.ceil(s.dpr);
    const ySotto = Math.round(ch - 2 * s.dpr);
    const yBarra = Math.round(ch / 2);
    for (let x = 0; x < s.colonne && x * cw < w; x++) {
      const i = x * 4;
      const fl = c[i + 3];
      if (fl & SPAZIO_LARGO) continue;
      const colore = x === blocco ? this.pixelBg : this.pixelColore(fl & INVERSO ? c[i + 2] : c[i + 1]);
      const car = c[i];
      const ex = extra && extra.get(x);
      if (!(fl & NASCOSTO) && (car > 32 || ex)) {
        const m = this.glifi.maschera(car, ex, fl);
        this.fondi(m, colore, fl & ATTENUATO ? OPACITA_ATTENUATO : 256, x * cw, alto, w);
      }
      if (fl & SOTTOLINEATI) this.riempi(colore, x * cw, ySotto, sp, alto, w);
      if (fl & BARRATO) this.riempi(colore, x * cw, yBarra, sp, alto, w);
    }
  }

  // Whether row y, with cells c, is drawn on the canvas from the same cells and cursor state as now; otherwise these
  // are kept as the row's. A row with extra text or under a selection is always drawn again.
  comePrima(y, c) {
    const s = this.s;
    const cursore = this.cursoreSu(y);
    const prima = this.dipinte[y];
    if (s.sel || s.extra[y]) {
      this.dipinte[y] = undefined;
      return false;
    }
    if (!prima || prima.celle.length !== c.length) {
      this.dipinte[y] = { celle: c.slice(), cursore };
      return false;
    }
    if (prima.cursore === cursore && uguali(prima.celle, c)) return true;
    prima.celle.set(c);
    prima.cursore = cursore;
    return false;
  }

  // The cursor's state on row y, as a number: 0 when no part of the cursor lies on it; for a row beside the cursor's
  // that holds the edge of its outline, the column and the side.
  cursoreSu(y) {
    const s = this.s;
    const { cur } = s;
    if (!cur.vis) return 0;
    if (cur.y === y) return 1 + (cur.x * 4 + cur.forma) * 4 + (s.fuoco ? 2 : 0) + (s.acceso ? 1 : 0);
    if (Math.abs(cur.y - y) === 1 && this.contornoFuori()) return -(1 + cur.x * 2 + (y > cur.y ? 1 : 0));
    return 0;
  }

  // Whether the cursor is drawn as an outline that reaches over its row's edges: its line, `dpr` wide, runs half a
  // pixel inside the cell, so beyond one device pixel to the CSS pixel it covers part of the rows above and below.
  contornoFuori() {
    const s = this.s;
    return s.cur.vis && (!s.fuoco || s.cur.forma === 3) && s.dpr > 1;
  }

  // The rows to draw with the marked ones for the cursor's outline: those that hold its edge and those it is to
  // reach. Those whose cells and cursor state are as drawn are not put again.
  righeBordo() {
    const { cur } = this.s;
    const righe = [...this.bordi];
    if (this.contornoFuori()) righe.push(cur.y - 1, cur.y + 1);
    return righe.filter((y) => y >= 0);
  }

  bloccoSu(y) {
    const { cur } = this.s;
    return cur.vis && cur.y === y && cur.forma === 0 && this.s.fuoco && this.s.acceso;
  }

  // Runs of one background colour on the row's first pixel line; the rest of the line is the theme background.
  disegnaFondi(c, y, larghezza) {
    const s = this.s;
    const { pixel } = this;
    const { cw, colonne } = s;
    const w = s.canvas.width;
    pixel.fill(this.pixelBg, 0, w);
    const selezione = s.sel ? s.ordine() : null;
    let inizio = 0;
    let corrente = this.pixelBg;
    for (let x = 0; x <= colonne; x++) {
      let f = this.pixelBg;
      if (x < colonne) {
        const fl = c[x * 4 + 3];
        f = selezione && dentro(selezione, x, y) ? this.pixelSelezione : this.pixelColore(fl & INVERSO ? c[x * 4 + 1] : c[x * 4 + 2]);
      }
      if (f === corrente && x < colonne) continue;
      if (corrente !== this.pixelBg) pixel.fill(corrente, inizio * cw, Math.min(x * cw, larghezza));
      corrente = f;
      inizio = x;
    }
  }

  // Pixel lines [da, da + quanti) of a cell, clipped to the row, in one colour.
  riempi(colore, px, da, quanti, alto, w) {
    const fine = Math.min(px + this.s.cw, w);
    for (let r = Math.max(da, 0); r < Math.min(da + quanti, alto); r++) this.pixel.fill(colore, r * w + px, r * w + fine);
  }

  // A glyph's coverage laid over the pixels of the cell at px, in colour, at opacity (of 256), clipped to the row.
  // Pixels are handled as 32-bit signed words and channels as small integers, which the script engine keeps fast;
  // the pixels a glyph covers wholly come first in its list.
  fondi(m, colore, opacita, px, alto, w) {
    if (m.passo !== w) {
      for (let k = 0; k < m.n; k++) m.scarti[k] = m.ys[k] * w + m.xs[k];
      m.passo = w;
    }
    const { cw, ch } = this.s;
    if (px < cw || px + 3 * cw > w || alto !== ch) return this.fondiAlBordo(m, colore, opacita, px, alto, w);
    const { pixel } = this;
    const { scarti, copertura, n } = m;
    let k = 0;
    if (opacita === 256) for (; k < m.pieni; k++) pixel[px + scarti[k]] = colore;
    const fr = colore & 0xff, fg = (colore >> 8) & 0xff, fb = (colore >> 16) & 0xff;
    for (; k < n; k++) {
      const a = (copertura[k] * opacita) >> 8;
      const i = px + scarti[k];
      const d = pixel[i];
      const r = d & 0xff, g = (d >> 8) & 0xff, b = (d >> 16) & 0xff;
      pixel[i] = OPACO | ((b + (((fb - b) * a) >> 8)) << 16) | ((g + (((fg - g) * a) >> 8)) << 8) | (r + (((fr - r) * a) >> 8));
    }
  }

  // The same for a cell near the canvas's edge or in a row the canvas cuts: each pixel is checked.
  fondiAlBordo(m, colore, opacita, px, alto, w) {
    const { pixel } = this;
    const { xs, ys, copertura, n } = m;
    const fr = colore & 0xff, fg = (colore >> 8) & 0xff, fb = (colore >> 16) & 0xff;
    for (let k = 0; k < n; k++) {
      const x = px + xs[k];
      if (x < 0 || x >= w || ys[k] >= alto) continue;
      const a = (copertura[k] * opacita) >> 8;
      const i = ys[k] * w + x;
      const d = pixel[i];
      const r = d & 0xff, g = (d >> 8) & 0xff, b = (d >> 16) & 0xff;
      pixel[i] = OPACO | ((b + (((fb - b) * a) >> 8)) << 16) | ((g + (((fg - g) * a) >> 8)) << 8) | (r + (((fr - r) * a) >> 8));
    }
  }

  // The cursors other than the block, drawn on the canvas over the rows just put (`messe`) that they touch, each
  // part cut at its row's edges: a row not put keeps the part drawn over it before, and no part is laid twice.
  disegnaCursore(messe) {
    const { cur } = this.s;
    const righe = this.contornoFuori() ? [cur.y - 1, cur.y, cur.y + 1] : [cur.y];
    for (const y of righe) if (messe.has(y)) this.cursoreNellaRiga(y);
  }

  // The part on row y of a hollow box without the focus or for shape 3, else of an underline or a bar in the blink's
  // on phase.
  cursoreNellaRiga(y) {
    const s = this.s;
    const { cw, ch, cur, ctx } = s;
    const py = cur.y * ch;
    if (y * ch >= s.canvas.height || !cur.vis || this.bloccoSu(cur.y)) return;
    const px = cur.x * cw;
    const sp = Math.ceil(s.dpr * 1.5);
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, y * ch, s.canvas.width, ch);
    ctx.clip();
    if (!s.fuoco || cur.forma === 3) {
      ctx.strokeStyle = s.cursore;
      ctx.lineWidth = s.dpr;
      ctx.strokeRect(px + 0.5, py + 0.5, cw - 1, ch - 1);
      if (y !== cur.y) this.bordi.add(y);
    } else if (s.acceso) {
      ctx.fillStyle = s.cursore;
      if (cur.forma === 1) ctx.fillRect(px, py + ch - sp, cw, sp);
      else if (cur.forma === 2) ctx.fillRect(px, py, sp, ch);
    }
    ctx.restore();
  }
}
