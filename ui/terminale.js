// The terminal screen: a mirror of the rows in view, drawn on a canvas from the core's screen frames; and the
// input side: keys, typed text, paste, mouse, wheel and focus, sent as xterm byte sequences.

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

// Bits of the frame's mode byte.
export const M = Object.freeze({ cursore: 1, tastierino: 2, incolla: 4, mouse: 8, sgr: 16, alternativo: 32, focus: 64 });

export const FONT = '"IBM Plex Mono", ui-monospace, monospace';
export const NOMI_COLORI = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
];

const ESC = '\x1b';
const CSI = ESC + '[';
const SS3 = ESC + 'O';

const FRECCE = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };
const TILDE = {
  Insert: 2, Delete: 3, PageUp: 5, PageDown: 6,
  F5: 15, F6: 17, F7: 18, F8: 19, F9: 20, F10: 21, F11: 23, F12: 24,
};
const TASTI_SS3 = { F1: 'P', F2: 'Q', F3: 'R', F4: 'S' };
const CTRL_SEGNI = { ' ': '\x00', '@': '\x00', '[': ESC, '\\': '\x1c', ']': '\x1d', '^': '\x1e', _: '\x1f', '?': '\x7f' };

const INTERVALLO_LAMPO = 600;  // blink phase of the focused cursor
const ATTESA_ADATTA = 40;      // a burst of size changes leads to one fit, this long after the last
const PASSO_ROTELLA = 40;      // pixels of wheel movement per step
const MAX_CLASSICO = 222;      // the last cell the classic mouse encoding carries (character code 255)
const MAX_COLORI = 4096;       // colour words kept with their CSS text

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

function modificatore(e) {
  return 1 + (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey ? 4 : 0);
}

function altGr(e) {
  if (e.getModifierState && e.getModifierState('AltGraph')) return true;
  return e.ctrlKey && e.altKey && e.key.length === 1 && !/^[A-Za-z]$/.test(e.key);
}

// The text a key sends, or null when it is no terminal key (its character then comes as typed text).
export function codificaTasto(e, modi) {
  const k = e.key;
  if (e.altKey && k === 'F4') return null;
  if (altGr(e)) return null;
  const mod = modificatore(e);
  if (k in FRECCE) {
    if (mod > 1) return CSI + '1;' + mod + FRECCE[k];
    return (modi & M.cursore ? SS3 : CSI) + FRECCE[k];
  }
  if (k in TILDE) return mod > 1 ? CSI + TILDE[k] + ';' + mod + '~' : CSI + TILDE[k] + '~';
  if (k in TASTI_SS3) return mod > 1 ? CSI + '1;' + mod + TASTI_SS3[k] : SS3 + TASTI_SS3[k];
  const a = e.altKey ? ESC : '';
  if (k === 'Enter') return a + '\r';
  if (k === 'Backspace') return a + (e.ctrlKey ? '\b' : '\x7f');
  if (k === 'Tab') return e.shiftKey ? CSI + 'Z' : a + '\t';
  if (k === 'Escape') return a + ESC;
  if (k.length > 1) return null;
  if (e.ctrlKey) {
    const c = k.toLowerCase();
    if (c >= 'a' && c <= 'z') return a + String.fromCharCode(c.charCodeAt(0) - 96);
    return k in CTRL_SEGNI ? a + CTRL_SEGNI[k] : null;
  }
  if (e.altKey) return ESC + k;
  return null;
}

export function preparaIncolla(testo, modi) {
  const righe = testo.replace(/\r\n|\r|\n/g, '\r');
  if (modi & M.incolla) return CSI + '200~' + righe.replace(/\x1b/g, '') + CSI + '201~';
  return righe;
}

// Classic reports carry a position in one character of code 33 + cell; as xterm does without its UTF-8 mouse
// mode (which the core does not offer), a cell beyond the last one that fits is reported as that last one.
export function codificaMouse(b, x, y, premuto, modi) {
  if (modi & M.sgr) return `${CSI}<${b};${x + 1};${y + 1}${premuto ? 'M' : 'm'}`;
  const cx = Math.min(x, MAX_CLASSICO);
  const cy = Math.min(y, MAX_CLASSICO);
  return CSI + 'M' + String.fromCharCode(32 + (premuto ? b : 3), 33 + cx, 33 + cy);
}

// A plain printable key goes out at once, without passing through the text area as typed text.
export function testoSemplice(e) {
  if (e.key.length !== 1 && !(e.key.length === 2 && e.key.codePointAt(0) > 0xffff)) return null;
  if (e.ctrlKey || e.altKey || e.metaKey || altGr(e)) return null;
  return e.key;
}

function mods(e) {
  return (e.shiftKey ? 4 : 0) + (e.altKey ? 8 : 0) + (e.ctrlKey ? 16 : 0);
}

const decodificatore = new TextDecoder();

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
    this.canvas = document.createElement('canvas');
    this.area = document.createElement('textarea');
    this.area.setAttribute('autocapitalize', 'off');
    this.area.setAttribute('aria-label', 'terminale');
    this.area.spellcheck = false;
    contenitore.append(this.canvas, this.area);
    this.ctx = this.canvas.getContext('2d', { alpha: false });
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
    this.ctx.font = this.fontBase;
    const m = this.ctx.measureText('M');
    this.cw = Math.ceil(m.width);
    const sopra = m.fontBoundingBoxAscent || dim;
    const sotto = m.fontBoundingBoxDescent || dim * 0.3;
    const alto = sopra + sotto;
    this.ch = Math.ceil(alto * 1.08);
    this.base = Math.round((this.ch - alto) / 2 + sopra);
    // Runs of ASCII are drawn in one call with the letters spread to the cell width.
    this.spaziatura = 'letterSpacing' in this.ctx ? this.cw - m.width : null;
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
    this.tutto = true;
    this.richiedi();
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

  applica(buf) {
    const v = new DataView(buf);
    const cursore = v.getUint8(1);
    const modi = v.getUint8(2);
    const colonne = v.getUint16(4, true);
    const righe = v.getUint16(6, true);
    const cx = v.getUint16(8, true);
    const cy = v.getUint16(10, true);
    const n = v.getUint16(12, true);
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
    this.modi = modi;
    if (cy !== this.cur.y) this.sporche.add(this.cur.y);
    this.cur = { x: cx, y: cy, vis: (cursore & 1) === 1, forma: cursore >> 1 };
    this.sporche.add(cy);
    const parole = colonne * 4;
    let off = 20;
    for (let i = 0; i < n; i++) {
      const y = v.getUint16(off, true);
      const quanti = v.getUint16(off + 2, true);
      off += 4;
      const riga = this.celle[y];
      const nuova = (buf.byteOffset + off) % 4 === 0 ? new Uint32Array(buf, off, parole) : new Uint32Array(buf.slice(off, off + parole * 4));
      // A row that comes again as it was (a full frame repeats every row) is not drawn again.
      if (!this.tutto && !this.sporche.has(y) && quanti === 0 && !this.extra[y] && uguali(riga, nuova)) {
        off += parole * 4;
        continue;
      }
      riga.set(nuova);
      off += parole * 4;
      let extra = null;
      for (let j = 0; j < quanti; j++) {
        const x = v.getUint16(off, true);
        const lung = v.getUint16(off + 2, true);
        off += 4;
        (extra ||= new Map()).set(x, decodificatore.decode(new Uint8Array(buf, off, lung)));
        off += lung;
      }
      this.extra[y] = extra;
      this.sporche.add(y);
    }
    if (n > 0 && this.sel) {
      this.sel = null;
      this.tutto = true;
    }
    this.richiedi();
  }

  // The first request after a quiet display frame draws at once (a typed character's echo shows without waiting
  // for the next frame); requests until the next animation frame are drawn together in it.
  richiedi() {
    if (this.attesa || this.morto) return;
    this.attesa = requestAnimationFrame(() => {
      this.attesa = 0;
      this.disegna();
    });
    this.disegna();
  }

  // Draws the marked rows: backgrounds and block cursor row by row, then the text of every row gathered by font
  // and colour (switching the canvas's font or colour costs more than the drawing), then the other cursors.
  disegna() {
    if (this.celle.length === 0) return;
    const righe = [...(this.tutto ? this.celle.keys() : this.sporche)].filter((y) => y < this.righe);
    this.tutto = false;
    this.sporche = new Set();
    if (righe.length === 0) return;
    const ctx = this.ctx;
    // Set at every drawing: resizing the canvas resets the context. A single glyph stays within its cell.
    if (this.spaziatura !== null) ctx.letterSpacing = this.spaziatura + 'px';
    ctx.globalAlpha = 1;
    const lotti = new Map();
    for (const y of righe) this.disegnaRiga(y, lotti);
    this.disegnaLotti(lotti);
    if (righe.includes(this.cur.y)) this.disegnaCursore(this.cur.y * this.ch);
  }

  // Background and foreground of cell x as CSS texts, inverse video and selection applied.
  fondoCella(c, x, y) {
    if (this.sel && this.selezionata(x, y)) return this.selezione;
    return this.colore(c[x * 4 + 3] & INVERSO ? c[x * 4 + 1] : c[x * 4 + 2]);
  }

  // The block cursor is drawn now; its cell's text goes into `lotti` with the rest.
  disegnaRiga(y, lotti) {
    const { ctx, cw, ch, cur } = this;
    const py = y * ch;
    ctx.fillStyle = this.bg;
    ctx.fillRect(0, py, this.colonne * cw, ch);
    this.disegnaFondi(this.celle[y], y, py);
    const blocco = this.bloccoSu(y);
    if (blocco) {
      ctx.fillStyle = this.cursore;
      ctx.fillRect(cur.x * cw, py, cw, ch);
    }
    this.raccogliTesti(this.celle[y], this.extra[y], py, blocco ? cur.x : -1, lotti);
  }

  bloccoSu(y) {
    const cur = this.cur;
    return cur.vis && cur.y === y && cur.forma === 0 && this.fuoco && this.acceso;
  }

  disegnaFondi(c, y, py) {
    const { ctx, cw, ch } = this;
    let inizio = 0;
    let corrente = null;
    const chiudi = (fine) => {
      if (corrente !== null && corrente !== this.bg) {
        ctx.fillStyle = corrente;
        ctx.fillRect(inizio * cw, py, (fine - inizio) * cw, ch);
      }
    };
    for (let x = 0; x < this.colonne; x++) {
      const f = this.fondoCella(c, x, y);
      if (f === corrente) continue;
      chiudi(x);
      corrente = f;
      inizio = x;
    }
    chiudi(this.colonne);
  }

  // One drawing operation into its font's and colour's batch.
  static metti(lotti, font, colore, op) {
    let perColore = lotti.get(font);
    if (!perColore) lotti.set(font, (perColore = new Map()));
    let ops = perColore.get(colore);
    if (!ops) perColore.set(colore, (ops = []));
    ops.push(op);
  }

  // Text, underline and strike of one row. An op is [text or null, x, y, maximum width or rectangle height].
  raccogliTesti(c, extra, py, xBlocco, lotti) {
    const { cw } = this;
    const sp = Math.ceil(this.dpr);
    const yTesto = py + this.base;
    const tratti = (fl, colore, px, largo) => {
      if (fl & SOTTOLINEATI) Schermo.metti(lotti, '', colore, [null, px, py + this.ch - 2 * this.dpr, largo, sp]);
      if (fl & BARRATO) Schermo.metti(lotti, '', colore, [null, px, py + Math.round(this.ch / 2), largo, sp]);
    };
    let x = 0;
    while (x < this.colonne) {
      const i = x * 4;
      const fl = c[i + 3];
      if (fl & SPAZIO_LARGO) {
        x++;
        continue;
      }
      const colore = (x === xBlocco ? this.bg : this.colore(fl & INVERSO ? c[i + 2] : c[i + 1])) + (fl & ATTENUATO ? '|' : '');
      const font = this.fonti[(fl & (CORSIVO | GRASSETTO)) >> 1];
      const car = c[i];
      const ex = extra && extra.get(x);
      // A run of plain ASCII cells of one look, drawn in one call with the letters spread to the cell width.
      if (this.spaziatura !== null && !ex && car > 32 && car < 127 && !(fl & (NASCOSTO | LARGO)) && x !== xBlocco) {
        let fine = x + 1;
        while (
          fine < this.colonne && fine !== xBlocco &&
          c[fine * 4 + 3] === fl && c[fine * 4 + 1] === c[i + 1] && c[fine * 4 + 2] === c[i + 2] &&
          c[fine * 4] >= 32 && c[fine * 4] < 127 && !(extra && extra.get(fine))
        )
          fine++;
        let ultimo = fine;
        while (ultimo - 1 > x && c[(ultimo - 1) * 4] === 32) ultimo--;
        let s = '';
        for (let k = x; k < ultimo; k++) s += String.fromCharCode(c[k * 4]);
        Schermo.metti(lotti, font, colore, [s, x * cw, yTesto]);
        tratti(fl, colore, x * cw, (fine - x) * cw);
        x = fine;
        continue;
      }
      if (!(fl & NASCOSTO) && (car > 32 || ex)) {
        const testo = (car === 0 ? ' ' : String.fromCodePoint(car)) + (ex || '');
        Schermo.metti(lotti, font, colore, [testo, x * cw, yTesto, fl & LARGO ? 2 * cw : cw]);
      }
      tratti(fl, colore, x * cw, cw);
      x++;
    }
  }

  disegnaLotti(lotti) {
    const ctx = this.ctx;
    for (const [font, perColore] of lotti) {
      if (font) ctx.font = font;
      for (const [chiave, ops] of perColore) {
        const attenuato = chiave.endsWith('|');
        ctx.fillStyle = attenuato ? chiave.slice(0, -1) : chiave;
        ctx.globalAlpha = 1;
        for (const [testo, x, y, a, b] of ops) {
          if (testo === null) {
            ctx.fillRect(x, y, a, b);
            continue;
          }
          if (attenuato) ctx.globalAlpha = 0.65;
          if (a === undefined) ctx.fillText(testo, x, y);
          else ctx.fillText(testo, x, y, a);
        }
      }
    }
    ctx.globalAlpha = 1;
  }

  disegnaCursore(py) {
    const { ctx, cw, ch, cur } = this;
    if (!cur.vis || this.bloccoSu(cur.y)) return;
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
    const [s, e] = this.ordine();
    return s.y <= y && y <= e.y && (y > s.y || x >= s.x) && (y < e.y || x <= e.x);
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
      if (this.modi & M.focus) this.invia(CSI + 'I');
    });
    area.addEventListener('blur', () => {
      this.fuoco = false;
      this.sporche.add(this.cur.y);
      this.richiedi();
      if (this.modi & M.focus) this.invia(CSI + 'O');
    });
    area.addEventListener('keydown', (e) => this.suTasto(e));
    area.addEventListener('input', (e) => {
      if (!e.isComposing) this.mandaArea();
    });
    area.addEventListener('compositionend', () => this.mandaArea());
    area.addEventListener('paste', (e) => {
      e.preventDefault();
      this.incolla(e.clipboardData ? e.clipboardData.getData('text/plain') : '');
    });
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
      this.invia(codificaMouse(e.button + mods(e), p.x, p.y, true, this.modi));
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
      this.invia(((this.modi & M.cursore ? SS3 : CSI) + (su ? 'A' : 'B')).repeat(passi));
      return;
    }
    this.scorri(su ? passi * 3 : -passi * 3);
  }
}
