// The screen's input: listeners for keys, typed and composed text, paste, mouse buttons, motion, wheel and focus,
// which send what the encoders of ingresso.js make of them, scroll the history, or select and copy text.
import { M, codificaTasto, testoSemplice, preparaIncolla, codificaMouse, mods, codificaFuoco, frecceRotella } from './ingresso.js';

const PASSO_ROTELLA = 40;      // pixels of wheel movement per step

// The listeners of the screen `s`, on its text area and canvas and, until `stacca`, on the window.
export class Ascolto {
  constructor(s) {
    this.s = s;
    this.premuto = -1;   // the button whose press was reported
    this.ultimoM = null; // the last cell reported during a drag
    this.medio = false;  // the middle button is down
    this.fine = new AbortController();
    const { area, canvas } = s;
    const segnale = { signal: this.fine.signal };
    area.addEventListener('focus', () => {
      s.fuoco = true;
      s.acceso = true;
      s.sporche.add(s.cur.y);
      s.richiedi();
      if (s.modi & M.focus) s.invia(codificaFuoco(true));
    });
    area.addEventListener('blur', () => {
      s.fuoco = false;
      s.sporche.add(s.cur.y);
      s.richiedi();
      if (s.modi & M.focus) s.invia(codificaFuoco(false));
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

  // Removes the window's listeners.
  stacca() {
    this.fine.abort();
  }

  incolla(testo) {
    if (testo) this.s.invia(preparaIncolla(testo, this.s.modi));
  }

  // Typed or composed text, sent once as it stands in the text area.
  mandaArea() {
    const { area } = this.s;
    const testo = area.value;
    if (testo) this.s.invia(testo);
    area.value = '';
  }

  suTasto(e) {
    const s = this.s;
    if (e.isComposing || e.key === 'Dead') return;
    const lettera = e.key.length === 1 ? e.key.toLowerCase() : '';
    if (e.ctrlKey && e.shiftKey && lettera === 'c') {
      e.preventDefault();
      return s.selettore.copia();
    }
    if (e.ctrlKey && e.shiftKey && lettera === 'v') {
      e.preventDefault();
      s.appunti.leggi().then((t) => this.incolla(t));
      return;
    }
    if (e.shiftKey && (e.key === 'PageUp' || e.key === 'PageDown')) {
      e.preventDefault();
      s.scorri(e.key === 'PageUp' ? s.righe - 1 : -(s.righe - 1));
      return;
    }
    const testo = codificaTasto(e, s.modi) ?? testoSemplice(e);
    if (testo === null) return;
    e.preventDefault();
    s.acceso = true;
    s.sporche.add(s.cur.y);
    s.invia(testo);
  }

  // Whether the remote side takes the mouse: a reporting mode is on and Shift is not held.
  riporta(e) {
    return (this.s.modi & M.mouse) !== 0 && !e.shiftKey;
  }

  suPressione(e) {
    const s = this.s;
    e.preventDefault();
    s.focalizza();
    const p = s.cella(e);
    if (this.riporta(e)) {
      this.premuto = e.button;
      const testo = codificaMouse(e.button + mods(e), p.x, p.y, true, s.modi);
      if (testo) s.invia(testo);
      return;
    }
    if (e.button === 2) {
      s.appunti.leggi().then((t) => this.incolla(t));
      return;
    }
    if (e.button === 0) s.selettore.inizia(p);
  }

  suMovimento(e) {
    const s = this.s;
    if (this.premuto >= 0) {
      const p = s.cella(e);
      if (this.ultimoM && this.ultimoM.x === p.x && this.ultimoM.y === p.y) return;
      this.ultimoM = p;
      if (s.modi & M.sgr) s.invia(codificaMouse(32 + this.premuto + mods(e), p.x, p.y, true, s.modi));
      return;
    }
    if (s.selettore.trascinando) s.selettore.estendi(s.cella(e));
  }

  suRilascio(e) {
    const s = this.s;
    if (this.premuto >= 0) {
      const p = s.cella(e);
      const testo = codificaMouse(this.premuto + mods(e), p.x, p.y, false, s.modi);
      if (testo) s.invia(testo);
      this.premuto = -1;
    }
    s.selettore.termina();
  }

  suRotella(e) {
    const s = this.s;
    e.preventDefault();
    const passi = Math.max(1, Math.round(Math.abs(e.deltaY) / PASSO_ROTELLA));
    const su = e.deltaY < 0;
    if (this.riporta(e)) {
      const p = s.cella(e);
      for (let i = 0; i < passi; i++) {
        const testo = codificaMouse((su ? 64 : 65) + mods(e), p.x, p.y, true, s.modi);
        if (testo) s.invia(testo);
      }
      return;
    }
    if (s.modi & M.alternativo) {
      s.invia(frecceRotella(su, passi, s.modi));
      return;
    }
    s.scorri(su ? passi * 3 : -passi * 3);
  }
}
