// The core's screen frames read back: a 20-byte header, then row by row its line, its count of extras, its cells
// (16 bytes each: four little-endian words, character, foreground, background, attribute bits) and the zero-width
// text of some cells. Bytes that do not hold a whole frame stop the reading at the row they break; no count in them
// makes it loop or allocate beyond the frame's own size and the largest screen the core makes.

// The largest grid the core sizes a screen to.
export const MAX_COLONNE = 1000;
export const MAX_RIGHE = 500;
const TESTA = 20;

const decodificatore = new TextDecoder();
// Whether this machine keeps words little-endian, as the frame does: the cells can then be copied as words.
const PICCOLO = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// The header's fields, or null for bytes that are no screen frame or one larger than any screen.
export function testaFrame(buf) {
  if (buf.byteLength < TESTA) return null;
  const v = new DataView(buf, 0, TESTA);
  if (v.getUint8(0) !== 1) return null;
  const t = {
    cursore: v.getUint8(1), modi: v.getUint8(2), colonne: v.getUint16(4, true), righe: v.getUint16(6, true),
    cx: v.getUint16(8, true), cy: v.getUint16(10, true), n: v.getUint16(12, true), spostamento: v.getUint32(16, true),
  };
  return t.colonne <= MAX_COLONNE && t.righe <= MAX_RIGHE ? t : null;
}

// The rows of one frame, read in order.
export class RigheFrame {
  constructor(buf, colonne) {
    this.buf = buf;
    this.b = new Uint8Array(buf);
    this.v = new DataView(buf);
    this.off = TESTA;
    this.colonne = colonne;
    this.rotto = false;
    this.y = 0;
    this.extra = null;
  }

  u16() {
    if (this.off + 2 > this.b.length) {
      this.rotto = true;
      return 0;
    }
    const v = this.b[this.off] | (this.b[this.off + 1] << 8);
    this.off += 2;
    return v;
  }

  rompi() {
    this.rotto = true;
    return false;
  }

  // The next row: its cells into `celle` (colonne x 4 words), its line into `y`, its extras (column to text) into
  // `extra`, null when it has none. False when the bytes break off.
  prossima(celle) {
    const { b, colonne } = this;
    this.y = this.u16();
    const quanti = this.u16();
    if (this.rotto) return false;
    const parole = colonne * 4;
    const off = this.off;
    if (off + parole * 4 > b.length) return this.rompi();
    if (PICCOLO && (off & 3) === 0) {
      celle.set(new Uint32Array(this.buf, off, parole));
    } else {
      for (let i = 0; i < parole; i++) celle[i] = this.v.getUint32(off + i * 4, true);
    }
    this.off = off + parole * 4;
    this.extra = null;
    for (let j = 0; j < quanti; j++) {
      const x = this.u16();
      const lung = this.u16();
      if (this.rotto || this.off + lung > b.length) return this.rompi();
      (this.extra ||= new Map()).set(x, decodificatore.decode(b.subarray(this.off, this.off + lung)));
      this.off += lung;
    }
    return !this.rotto;
  }
}
