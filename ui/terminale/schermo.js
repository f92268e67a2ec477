// The terminal screen: a mirror of the rows in view, drawn from the core's screen frames on one canvas, with its
// selection and copy; its listeners send keys, text, paste, mouse, wheel and focus through the encoders of
// terminale/ingresso.js.
import { M, codificaTasto, testoSemplice, preparaIncolla, codificaMouse, mods, codificaFuoco, frecceRotella } from './ingresso.js';
import { testaFrame, RigheFrame } from './fotogramma.js';

// Flags of a cell's fourth word.
export const INVERSO = 1;
export const GRASSETTO = 2;
export const CORSIVO = 4;
export const SOTTOLINEATO = 8;
export const LARGO = 16;
export const SPAZIO_LARGO = 32;
export const ATTENUATO = 64;
export const NASCOSTO = 128;
export const BARRATO = 256;
export const SOTTOLINEATI = 8 + 512 + 1024 + 2048 + 4096;
export const A_CAPO_MORBIDO = 8192;

export const FONT = '"IBM Plex Mono", ui-monospace, monospace';
export const NOMI_COLORI = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
];

const INTERVALLO_LAMPO = 600;  // blink phase of the focused cursor
const ATTESA_ADATTA = 40;      // a burst of size changes leads to one fit, this long after the last
const PASSO_ROTELLA = 40;      // pixels of wheel movement per step
const MAX_COLORI = 4096;       // colour words kept with their CSS text
const MAX_MASCHERE = 8192;     // glyph coverages kept
const OPACITA_ATTENUATO = 166; // 0.65 of 256: a dim glyph's opacity
const BREVI = 0x2600;          // characters below this (Latin, Greek, Cyrillic, lines and blocks) have a slot each
const OPACO = 0xff000000 | 0;  // a pixel's opacity byte, as a signed word

// Indices 16-255: the 6 x 6 x 6 cube and the 24 greys.
export function rgbCubo(i) {
  if (i >= 232) {
    const v = 8 + 10 * (i - 232);
    return `rgb(${v},${v},${v})`;
  }
  const n = i - 16;
  const livello = (k) => (k === 0 ? 0 : 55 + 40 * k);
  return `rgb(${livello(Math.floor(n / 36))},${livello(Math.floor(n / 6) % 6)},${livello(n % 6)})`;
}

// A colour word as CSS colour text, given the theme's palette of 16 and its foreground and background.
export function coloreParola(w, tavola, fg, bg) {
  const tipo = w >>> 24;
  const v = w & 0xffffff;
  if (tipo === 2) return '#' + v.toString(16).padStart(6, '0');
  if (tipo === 1) {
    const i = v & 0xff;
    return i < 16 ? tavola[i] : rgbCubo(i);
  }
  const n = v & 0xffff;
  if (n < 16) return tavola[n];
  if (n >= 259 && n <= 266) return tavola[n - 259];
  if (n === 257) return bg;
  return fg;
}

// Glyph coverages by font and cell metrics, shared by every screen: `brevi` has a slot per character below BREVI,
// face and width; `altri` holds the rest by key; `lab` is the canvas they are drawn on first.
const perMetriche = new Map();

function glifiPer(chiave) {
  let g = perMetriche.get(chiave);
  if (!g) perMetriche.set(chiave, (g = { brevi: new Array(BREVI * 8).fill(undefined), altri: new Map(), lab: null }));
  return g;
}

// Whether cell (x, y) lies in the stream from start s to end e, both included.
function dentro([s, e], x, y) {
  return s.y <= y && y <= e.y && (y > s.y || x >= s.x) && (y < e.y || x <= e.x);
}

function uguali(a, b) {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export class Schermo {
  constructor(contenitore, { invia, ridimensiona, scorri, appunti }) {
    this.contenitore = contenitore;
    this.invia = invia;
    this.ridimensiona = ridimensiona;
    this.scorri = scorri;
    this.appunti = appunti;
    // The drawing surface, the node's first child, opaque.
    this.canvas = document.createElement('canvas');
    contenitore.append(this.canvas);
    this.ctx = this.canvas.getContext('2d', { alpha: false });
    // Fonts are measured and CSS colours read on a canvas of its own.
    this.penna = document.createElement('canvas').getContext('2d');
    this.area = document.createElement('textarea');
    this.area.setAttribute('autocapitalize', 'off');
    this.area.setAttribute('aria-label', 'terminale');
    this.area.spellcheck = false;
    contenitore.append(this.area);
    this.colonne = 80;
    this.righe = 24;
    this.celle = [];
    this.extra = [];
    this.cur = { x: 0, y: 0, vis: true, forma: 0 };
    this.modi = 0;
    this.sporche = new Set();
    this.tutto = true;
    this.fuoco = false;
    this.acceso = true;
    this.sel = null;
    this.dimFont = 14;
    this.attesa = 0;
    this.morto = false;
    this.premuto = -1;
    this.ultimoM = null;
    this.trascina = null;
    this.medio = false; // the middle button is down
    this.tema();
    this.misura();
    this.ascolta();
    this.oss = new ResizeObserver(() => {
      clearTimeout(this.t);
      this.t = setTimeout(() => this.adatta(), ATTESA_ADATTA);
    });
    this.oss.observe(contenitore);
    this.lampo = setInterval(() => {
      if (!this.fuoco) return;
      this.acceso = !this.acceso;
      this.sporche.add(this.cur.y);
      this.richiedi();
    }, INTERVALLO_LAMPO);
    const px = `${this.dimFont}px "IBM Plex Mono"`;
    Promise.all([document.fonts.load(px), document.fonts.load('500 ' + px)]).then(
      () => {
        if (this.morto) return;
        this.misura();
        this.adatta(true);
      },
      () => {}
    );
  }

  misura() {
    this.dpr = window.devicePixelRatio || 1;
    const dim = this.dimFont * this.dpr;
    this.fontBase = dim + 'px ' + FONT;
    // The four faces a cell may ask for, by its italic and bold bits.
    this.fonti = [0, 2, 4, 6].map((b) => (b & CORSIVO ? 'italic ' : '') + (b & GRASSETTO ? '500 ' : '') + this.fontBase);
    this.penna.font = this.fontBase;
    const m = this.penna.measureText('M');
    this.cw = Math.ceil(m.width);
    const sopra = m.fontBoundingBoxAscent || dim;
    const sotto = m.fontBoundingBoxDescent || dim * 0.3;
    const alto = sopra + sotto;
    this.ch = Math.ceil(alto * 1.08);
    this.base = Math.round((this.ch - alto) / 2 + sopra);
    // Glyphs drawn before the web font has loaded are the fallback font's, whatever the metrics.
    const px = `${this.dimFont}px "IBM Plex Mono"`;
    const caricata = document.fonts.check(px) && document.fonts.check('500 ' + px);
    this.glifi = glifiPer(`${this.fontBase} ${this.cw} ${this.ch} ${this.base} ${caricata}`);
    this.tutto = true;
  }

  misure() {
    const r = this.contenitore.getBoundingClientRect();
    return {
      colonne: Math.max(10, Math.floor(((r.width - 8) * this.dpr) / this.cw)),
      righe: Math.max(3, Math.floor(((r.height - 4) * this.dpr) / this.ch)),
    };
  }

  adatta(forza) {
    if (this.morto || this.contenitore.offsetParent === null) return;
    const { colonne, righe } = this.misure();
    const w = colonne * this.cw;
    const h = righe * this.ch;
    if (forza || this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
      this.canvas.style.width = w / this.dpr + 'px';
      this.canvas.style.height = h / this.dpr + 'px';
      // An opaque canvas starts black: until the rows are drawn it shows the terminal's background.
      this.ctx.fillStyle = this.bg;
      this.ctx.fillRect(0, 0, w, h);
      this.tutto = true;
      this.richiedi();
    }
    if ((forza || colonne !== this.colonne || righe !== this.righe) && this.ridimensiona)
      this.ridimensiona(colonne, righe, this.cw, this.ch);
  }

  tema() {
    const stile = getComputedStyle(document.documentElement);
    const leggi = (n) => stile.getPropertyValue('--' + n).trim();
    this.tavola = NOMI_COLORI.map(leggi);
    this.fg = leggi('tFg');
    this.bg = leggi('tBg');
    this.cursore = leggi('tCursor');
    this.selezione = leggi('tSelection');
    this.cache = new Map();
    this.pixelTavola = new Int32Array(256);
    for (let i = 0; i < 256; i++) this.pixelTavola[i] = this.pixelTesto(i < 16 ? this.tavola[i] : rgbCubo(i));
    this.pixelFg = this.pixelTesto(this.fg);
    this.pixelBg = this.pixelTesto(this.bg);
    this.pixelCursore = this.pixelTesto(this.cursore);
    this.pixelSelezione = this.pixelTesto(this.selezione);
    this.tutto = true;
    this.richiedi();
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
      c = coloreParola(w, this.tavola, this.fg, this.bg);
      // Programs that paint with many 24-bit colours would grow the table without end.
      if (this.cache.size >= MAX_COLORI) this.cache.clear();
      this.cache.set(w, c);
    }
    return c;
  }

  // A screen frame from the core; one that is no frame, or breaks off, changes nothing from the row it breaks at.
  applica(buf) {
    const t = testaFrame(buf);
    if (!t) return;
    const { colonne, righe } = t;
    if (colonne !== this.colonne || righe !== this.righe || this.celle.length === 0) {
      const parole = colonne * 4;
      const vecchie = this.celle;
      this.celle = [];
      for (let y = 0; y < righe; y++)
        this.celle.push(vecchie[y] && vecchie[y].length === parole ? vecchie[y] : new Uint32Array(parole));
      this.extra = new Array(righe).fill(null);
      this.tutto = true;
    }
    this.colonne = colonne;
    this.righe = righe;
    this.modi = t.modi;
    // The row the cursor leaves, and the one it stands on, with every frame.
    if (t.cy !== this.cur.y) this.sporche.add(this.cur.y);
    this.cur = { x: t.cx, y: t.cy, vis: (t.cursore & 1) === 1, forma: t.cursore >> 1 };
    this.sporche.add(this.cur.y);
    if (!this.appoggio || this.appoggio.length !== colonne * 4) this.appoggio = new Uint32Array(colonne * 4);
    const nuova = this.appoggio;
    const lettore = new RigheFrame(buf, colonne);
    let n = 0;
    for (; n < t.n && lettore.prossima(nuova); n++) {
      const { y, extra } = lettore;
      const riga = this.celle[y];
      if (!riga) continue;
      // A row that comes again as it was (a full frame repeats every row) is not drawn again: only rows that
      // changed are painted.
      if (!this.tutto && !this.sporche.has(y) && !extra && !this.extra[y] && uguali(riga, nuova)) continue;
      riga.set(nuova);
      this.extra[y] = extra;
      this.sporche.add(y);
    }
    if (n > 0 && this.sel) {
      this.sel = null;
      this.tutto = true;
    }
    this.richiedi();
  }

  // One drawing per display frame: requests until the next animation frame are drawn together in it.
  richiedi() {
    if (this.attesa || this.morto) return;
    this.attesa = requestAnimationFrame(() => {
      this.attesa = 0;
      this.disegna();
    });
  }

  // Draws the marked rows, each composed in the pixels of one row and copied to the canvas; the cursors other than
  // the block are drawn on the canvas after that.
  disegna() {
    if (this.celle.length === 0) return;
    const { width: w, height: h } = this.canvas;
    if (!this.immagine || this.immagine.width !== w || this.immagine.height !== this.ch) {
      this.immagine = new ImageData(w, this.ch);
      this.pixel = new Int32Array(this.immagine.data.buffer);
    }
    const righe = this.tutto ? [...this.celle.keys()] : [...this.sporche];
    if (this.tutto) {
      // Below the last row (the canvas may outgrow the grid until the core's next frame) is the theme background.
      const sotto = Math.min(this.righe * this.ch, h);
      if (sotto < h) {
        this.ctx.fillStyle = this.bg;
        this.ctx.fillRect(0, sotto, w, h - sotto);
      }
    }
    this.tutto = false;
    this.sporche = new Set();
    let cursore = false;
    for (const y of righe) {
      if (y >= this.righe) continue;
      this.disegnaRiga(y);
      cursore ||= y === this.cur.y;
    }
    if (cursore) this.disegnaCursore(this.cur.y);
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

  // Row y, composed in its own pixels and copied to the canvas: the theme background, the cells' backgrounds
  // (selection and inverse video applied), the block cursor, then each cell's glyph, underline and strike in its
  // text colour. Glyphs are cut at the row's edges.
  disegnaRiga(y) {
    const { cw, ch, cur, pixel } = this;
    const w = this.canvas.width;
    const alto = Math.min(ch, this.canvas.height - y * ch);
    if (alto <= 0) return;
    const c = this.celle[y];
    const larghezza = Math.min(this.colonne * cw, w);
    this.disegnaFondi(c, y, larghezza);
    const blocco = this.bloccoSu(y) ? cur.x : -1;
    if (blocco >= 0 && blocco * cw < w) pixel.fill(this.pixelCursore, blocco * cw, Math.min((blocco + 1) * cw, w));
    // The first pixel line holds the row's backgrounds; every other line of the row starts as a copy of it.
    for (let r = 1; r < alto; r++) pixel.copyWithin(r * w, 0, w);
    const extra = this.extra[y];
    const sp = Math.ceil(this.dpr);
    const ySotto = Math.round(ch - 2 * this.dpr);
    const yBarra = Math.round(ch / 2);
    for (let x = 0; x < this.colonne && x * cw < w; x++) {
      const i = x * 4;
      const fl = c[i + 3];
      if (fl & SPAZIO_LARGO) continue;
      const colore = x === blocco ? this.pixelBg : this.pixelColore(fl & INVERSO ? c[i + 2] : c[i + 1]);
      const car = c[i];
      const ex = extra && extra.get(x);
      if (!(fl & NASCOSTO) && (car > 32 || ex)) {
        const m = this.maschera(car, ex, fl);
        this.fondi(m, colore, fl & ATTENUATO ? OPACITA_ATTENUATO : 256, x * cw, alto, w);
      }
      if (fl & SOTTOLINEATI) this.riempi(colore, x * cw, ySotto, sp, alto, w);
      if (fl & BARRATO) this.riempi(colore, x * cw, yBarra, sp, alto, w);
    }
    this.ctx.putImageData(this.immagine, 0, y * ch, 0, 0, w, alto);
  }

  bloccoSu(y) {
    const cur = this.cur;
    return cur.vis && cur.y === y && cur.forma === 0 && this.fuoco && this.acceso;
  }

  // Runs of one background colour on the row's first pixel line; the rest of the line is the theme background.
  disegnaFondi(c, y, larghezza) {
    const { cw, pixel } = this;
    const w = this.canvas.width;
    pixel.fill(this.pixelBg, 0, w);
    const selezione = this.sel ? this.ordine() : null;
    let inizio = 0;
    let corrente = this.pixelBg;
    for (let x = 0; x <= this.colonne; x++) {
      let f = this.pixelBg;
      if (x < this.colonne) {
        const fl = c[x * 4 + 3];
        f = selezione && dentro(selezione, x, y) ? this.pixelSelezione : this.pixelColore(fl & INVERSO ? c[x * 4 + 1] : c[x * 4 + 2]);
      }
      if (f === corrente && x < this.colonne) continue;
      if (corrente !== this.pixelBg) pixel.fill(corrente, inizio * cw, Math.min(x * cw, larghezza));
      corrente = f;
      inizio = x;
    }
  }

  // Pixel lines [da, da + quanti) of a cell, clipped to the row, in one colour.
  riempi(colore, px, da, quanti, alto, w) {
    const fine = Math.min(px + this.cw, w);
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
    if (px < this.cw || px + 3 * this.cw > w || alto !== this.ch) return this.fondiAlBordo(m, colore, opacita, px, alto, w);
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

  // The coverage of a cell's text in its face (by the italic and bold bits), drawn once in white in the cell's width
  // (two for a wide character) and kept as the list of the pixels it touches, wholly covered ones first.
  maschera(car, ex, fl) {
    const faccia = (fl & (CORSIVO | GRASSETTO)) >> 1;
    const largo = fl & LARGO ? 1 : 0;
    const chiave = ex ? `${car} ${faccia} ${largo} ${ex}` : car * 8 + faccia * 2 + largo;
    const breve = !ex && car < BREVI;
    const glifi = this.glifi;
    let m = breve ? glifi.brevi[chiave] : glifi.altri.get(chiave);
    if (m !== undefined) return m;
    const { cw, ch } = this;
    const celle = largo ? 2 : 1;
    // Drawn on a canvas of their own first, with room for a wide character and a cell on either side.
    const lw = 4 * cw;
    if (!glifi.lab) {
      const tela = Object.assign(document.createElement('canvas'), { width: lw, height: ch });
      glifi.lab = tela.getContext('2d', { willReadFrequently: true });
    }
    const lab = glifi.lab;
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
      glifi.brevi[chiave] = m;
      return m;
    }
    // Programs that show many different characters would grow the table without end.
    if (glifi.altri.size >= MAX_MASCHERE) glifi.altri.clear();
    glifi.altri.set(chiave, m);
    return m;
  }

  disegnaCursore(y) {
    const { cw, ch, cur } = this;
    const { ctx } = this;
    const py = y * ch;
    if (py >= this.canvas.height || !cur.vis || this.bloccoSu(cur.y)) return;
    const px = cur.x * cw;
    const sp = Math.ceil(this.dpr * 1.5);
    if (!this.fuoco || cur.forma === 3) {
      ctx.strokeStyle = this.cursore;
      ctx.lineWidth = this.dpr;
      ctx.strokeRect(px + 0.5, py + 0.5, cw - 1, ch - 1);
      return;
    }
    if (!this.acceso) return;
    ctx.fillStyle = this.cursore;
    if (cur.forma === 1) ctx.fillRect(px, py + ch - sp, cw, sp);
    else if (cur.forma === 2) ctx.fillRect(px, py, sp, ch);
  }

  ordine() {
    const { da, a } = this.sel;
    return da.y < a.y || (da.y === a.y && da.x <= a.x) ? [da, a] : [a, da];
  }

  selezionata(x, y) {
    return dentro(this.ordine(), x, y);
  }

  testoSelezione() {
    if (!this.sel) return '';
    const [s, e] = this.ordine();
    let uscita = '';
    for (let y = s.y; y <= e.y; y++) {
      const c = this.celle[y];
      if (!c) break;
      const extra = this.extra[y];
      const da = y === s.y ? s.x : 0;
      const a = y === e.y ? e.x : this.colonne - 1;
      let riga = '';
      for (let x = da; x <= a; x++) {
        if (c[x * 4 + 3] & SPAZIO_LARGO) continue;
        riga += (c[x * 4] === 0 ? ' ' : String.fromCodePoint(c[x * 4])) + ((extra && extra.get(x)) || '');
      }
      if (y === e.y) uscita += riga.trimEnd();
      else if (c[(this.colonne - 1) * 4 + 3] & A_CAPO_MORBIDO) uscita += riga;
      else uscita += riga.trimEnd() + '\n';
    }
    return uscita;
  }

  cella(e) {
    const r = this.canvas.getBoundingClientRect();
    const x = Math.floor(((e.clientX - r.left) * this.dpr) / this.cw);
    const y = Math.floor(((e.clientY - r.top) * this.dpr) / this.ch);
    return {
      x: Math.min(Math.max(x, 0), this.colonne - 1),
      y: Math.min(Math.max(y, 0), this.righe - 1),
    };
  }

  incolla(testo) {
    if (testo) this.invia(preparaIncolla(testo, this.modi));
  }

  copia() {
    const testo = this.testoSelezione();
    if (testo) this.appunti.scrivi(testo);
  }

  focalizza() {
    this.area.focus({ preventScroll: true });
  }

  distruggi() {
    clearInterval(this.lampo);
    clearTimeout(this.t);
    this.oss.disconnect();
    this.fine.abort();
    if (this.attesa) cancelAnimationFrame(this.attesa);
    this.morto = true;
  }

  segnaTutto() {
    this.tutto = true;
    this.richiedi();
  }

  ascolta() {
    this.fine = new AbortController();
    const { area, canvas } = this;
    const segnale = { signal: this.fine.signal };
    area.addEventListener('focus', () => {
      this.fuoco = true;
      this.acceso = true;
      this.sporche.add(this.cur.y);
      this.richiedi();
      if (this.modi & M.focus) this.invia(codificaFuoco(true));
    });
    area.addEventListener('blur', () => {
      this.fuoco = false;
      this.sporche.add(this.cur.y);
      this.richiedi();
      if (this.modi & M.focus) this.invia(codificaFuoco(false));
    });
    area.addEventListener('keydown', (e) => this.suTasto(e));
    area.addEventListener('input', (e) => {
      if (!e.isComposing) this.mandaArea();
    });
    area.addEventListener('compositionend', () => this.mandaArea());
    area.addEventListener('paste', (e) => {
      e.preventDefault();
      if (!this.medio) this.incolla(e.clipboardData ? e.clipboardData.getData('text/plain') : '');
    });
    // The middle button pastes nothing: WebKitGTK's own middle-click paste reaches the text area as a paste event
    // while the button is down (or as it comes up), and is dropped.
    window.addEventListener('mousedown', (e) => { if (e.button === 1) this.medio = true; }, { capture: true, ...segnale });
    window.addEventListener('mouseup', (e) => {
      if (e.button === 1) setTimeout(() => { this.medio = false; });
    }, { capture: true, ...segnale });
    canvas.addEventListener('mousedown', (e) => this.suPressione(e));
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('wheel', (e) => this.suRotella(e), { passive: false });
    window.addEventListener('mousemove', (e) => this.suMovimento(e), segnale);
    window.addEventListener('mouseup', (e) => this.suRilascio(e), segnale);
  }

  mandaArea() {
    const testo = this.area.value;
    if (testo) this.invia(testo);
    this.area.value = '';
  }

  suTasto(e) {
    if (e.isComposing || e.key === 'Dead') return;
    const lettera = e.key.length === 1 ? e.key.toLowerCase() : '';
    if (e.ctrlKey && e.shiftKey && lettera === 'c') {
      e.preventDefault();
      return this.copia();
    }
    if (e.ctrlKey && e.shiftKey && lettera === 'v') {
      e.preventDefault();
      this.appunti.leggi().then((t) => this.incolla(t));
      return;
    }
    if (e.shiftKey && (e.key === 'PageUp' || e.key === 'PageDown')) {
      e.preventDefault();
      this.scorri(e.key === 'PageUp' ? this.righe - 1 : -(this.righe - 1));
      return;
    }
    const testo = codificaTasto(e, this.modi) ?? testoSemplice(e);
    if (testo === null) return;
    e.preventDefault();
    this.acceso = true;
    this.sporche.add(this.cur.y);
    this.invia(testo);
  }

  riporta(e) {
    return (this.modi & M.mouse) !== 0 && !e.shiftKey;
  }

  suPressione(e) {
    e.preventDefault();
    this.focalizza();
    const p = this.cella(e);
    if (this.riporta(e)) {
      this.premuto = e.button;
      const testo = codificaMouse(e.button + mods(e), p.x, p.y, true, this.modi);
      if (testo) this.invia(testo);
      return;
    }
    if (e.button === 2) {
      this.appunti.leggi().then((t) => this.incolla(t));
      return;
    }
    if (e.button === 0) {
      this.sel = null;
      this.trascina = p;
      this.segnaTutto();
    }
  }

  suMovimento(e) {
    if (this.premuto >= 0) {
      const p = this.cella(e);
      if (this.ultimoM && this.ultimoM.x === p.x && this.ultimoM.y === p.y) return;
      this.ultimoM = p;
      if (this.modi & M.sgr) this.invia(codificaMouse(32 + this.premuto + mods(e), p.x, p.y, true, this.modi));
      return;
    }
    if (!this.trascina) return;
    const p = this.cella(e);
    if (p.x !== this.trascina.x || p.y !== this.trascina.y || this.sel) {
      this.sel = { da: this.trascina, a: p };
      this.segnaTutto();
    }
  }

  suRilascio(e) {
    if (this.premuto >= 0) {
      const p = this.cella(e);
      const testo = codificaMouse(this.premuto + mods(e), p.x, p.y, false, this.modi);
      if (testo) this.invia(testo);
      this.premuto = -1;
    }
    this.trascina = null;
  }

  suRotella(e) {
    e.preventDefault();
    const passi = Math.max(1, Math.round(Math.abs(e.deltaY) / PASSO_ROTELLA));
    const su = e.deltaY < 0;
    if (this.riporta(e)) {
      const p = this.cella(e);
      for (let i = 0; i < passi; i++) {
        const testo = codificaMouse((su ? 64 : 65) + mods(e), p.x, p.y, true, this.modi);
        if (testo) this.invia(testo);
      }
      return;
    }
    if (this.modi & M.alternativo) {
      this.invia(frecceRotella(su, passi, this.modi));
      return;
    }
    this.scorri(su ? passi * 3 : -passi * 3);
  }
}
