// The screen's text selection: a stream of cells from where a drag began to where it is now, which cells it holds,
// and its text as the mirror holds it, copied to the clipboard.
import { SPAZIO_LARGO, A_CAPO_MORBIDO } from './celle.js';

// Whether cell (x, y) lies in the stream from start s to end e, both included.
export function dentro([s, e], x, y) {
  return s.y <= y && y <= e.y && (y > s.y || x >= s.x) && (y < e.y || x <= e.x);
}

// The selection of the screen `s`, kept in its `sel` ({da, a}, as dragged, or null).
export class Selezione {
  constructor(s) {
    this.s = s;
    this.trascina = null; // the cell where a drag began, while the left button is down
  }

  // The two ends as start and end.
  ordine() {
    const { da, a } = this.s.sel;
    return da.y < a.y || (da.y === a.y && da.x <= a.x) ? [da, a] : [a, da];
  }

  selezionata(x, y) {
    return dentro(this.ordine(), x, y);
  }

  // The selected text: rows that end hard lose their trailing blanks and end with a line feed, a soft-wrapped row
  // goes on in the next, the last row ends with no line feed.
  testo() {
    const s = this.s;
    if (!s.sel) return '';
    const [inizio, fine] = this.ordine();
    let uscita = '';
    for (let y = inizio.y; y <= fine.y; y++) {
      const c = s.celle[y];
      if (!c) break;
      const extra = s.extra[y];
      const da = y === inizio.y ? inizio.x : 0;
      const a = y === fine.y ? fine.x : s.colonne - 1;
      let riga = '';
      for (let x = da; x <= a; x++) {
        if (c[x * 4 + 3] & SPAZIO_LARGO) continue;
        riga += (c[x * 4] === 0 ? ' ' : String.fromCodePoint(c[x * 4])) + ((extra && extra.get(x)) || '');
      }
      if (y === fine.y) uscita += riga.trimEnd();
      else if (c[(s.colonne - 1) * 4 + 3] & A_CAPO_MORBIDO) uscita += riga;
      else uscita += riga.trimEnd() + '\n';
    }
    return uscita;
  }

  copia() {
    const testo = this.testo();
    if (testo) this.s.appunti.scrivi(testo);
  }

  // A left press on cell p: the selection goes, a drag begins.
  inizia(p) {
    this.s.sel = null;
    this.trascina = p;
    this.s.segnaTutto();
  }

  get trascinando() {
    return this.trascina !== null;
  }

  // The pointer on cell p during a drag: a click without movement leaves no selection.
  estendi(p) {
    const s = this.s;
    if (p.x !== this.trascina.x || p.y !== this.trascina.y || s.sel) {
      s.sel = { da: this.trascina, a: p };
      s.segnaTutto();
    }
  }

  // The button comes up: the drag ends, the selection stays.
  termina() {
    this.trascina = null;
  }
}
