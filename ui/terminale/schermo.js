// The terminal screen: a mirror of the rows in view, kept from the core's screen frames and drawn on one canvas,
// fitted to its node. It is made of its parts: the painting (pittore.js), the selection (selezione.js) and the
// input listeners (ascolto.js).
import { testaFrame, RigheFrame } from './fotogramma.js';
import { NOMI_COLORI } from './colori.js';
import { Pittore } from './pittore.js';
import { Selezione } from './selezione.js';
import { Ascolto } from './ascolto.js';
import { uguali } from './celle.js';

const INTERVALLO_LAMPO = 600;  // blink phase of the focused cursor
const ATTESA_ADATTA = 40;      // a burst of size changes leads to one fit, this long after the last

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
    this.pittore = new Pittore(this);
    this.selettore = new Selezione(this);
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
    Object.assign(this, this.pittore.misura(this.dimFont));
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
      this.pittore.pulisci(w, h);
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
    this.pittore.tema();
    this.tutto = true;
    this.richiedi();
  }

  colore(w) {
    return this.pittore.colore(w);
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

  // Draws the marked rows (every row after `tutto`) and the rows the cursor's outline leaves or reaches, with the
  // strip below the last row, then the cursors other than the block over the rows drawn.
  disegna() {
    if (this.celle.length === 0) return;
    this.pittore.inizia(this.tutto);
    const righe = this.tutto ? [...this.celle.keys()] : new Set([...this.sporche, ...this.pittore.righeBordo()]);
    this.tutto = false;
    this.sporche = new Set();
    const messe = new Set();
    for (const y of righe) {
      if (y >= this.righe) continue;
      // A row whose pixels were already on the canvas keeps the cursor drawn over it then.
      if (this.disegnaRiga(y) !== false) messe.add(y);
    }
    if (this.pittore.disegnaSotto()) messe.add(this.righe);
    this.pittore.disegnaCursore(messe);
  }

  disegnaRiga(y) {
    return this.pittore.disegnaRiga(y);
  }

  ordine() {
    return this.selettore.ordine();
  }

  selezionata(x, y) {
    return this.selettore.selezionata(x, y);
  }

  testoSelezione() {
    return this.selettore.testo();
  }

  // The cell under the pointer of a mouse event, clamped into the grid.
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
    this.ascolto.incolla(testo);
  }

  focalizza() {
    this.area.focus({ preventScroll: true });
  }

  distruggi() {
    clearInterval(this.lampo);
    clearTimeout(this.t);
    this.oss.disconnect();
    this.ascolto.stacca();
    if (this.attesa) cancelAnimationFrame(this.attesa);
    this.morto = true;
  }

  segnaTutto() {
    this.tutto = true;
    this.richiedi();
  }

  ascolta() {
    this.ascolto = new Ascolto(this);
  }
}
