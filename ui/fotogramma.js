// The core's screen frames read back: the header, then row by row the cells (four words each: character,
// foreground, background, attribute bits) and the zero-width text of some cells. A frame's rows carry each cell's
// character in the UTF-8 form, then runs of cells of one style, each style field only where it changes. Bytes that
// do not hold a whole frame stop the reading at the row they break; no count in them makes it loop or allocate
// beyond the frame's own size and the largest screen the core makes.

// The largest grid the core sizes a screen to.
export const MAX_COLONNE = 1000;
export const MAX_RIGHE = 500;
const TESTA = 20;
const TESTO = 256;   // the default foreground, where each row's runs start
const SFONDO = 257;  // and background

const decodificatore = new TextDecoder();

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
    this.b = new Uint8Array(buf);
    this.off = TESTA;
    this.colonne = colonne;
    this.rotto = false;
    this.y = 0;
    this.extra = null;
  }

  byte() {
    if (this.off < this.b.length) return this.b[this.off++];
    this.rotto = true;
    return 0;
  }

  u16() {
    return this.byte() | (this.byte() << 8);
  }

  rompi() {
    this.rotto = true;
    return false;
  }

  // Seven bits a byte, low first, as a 32-bit word.
  varint() {
    let v = 0;
    for (let peso = 1; peso < 2 ** 35; peso *= 128) {
      const b = this.byte();
      v += (b & 0x7f) * peso;
      if (b < 0x80) break;
    }
    return v >>> 0;
  }

  // A colour word: its value above its kind in two bits, or kind 3 and the whole word.
  colore() {
    const v = this.varint();
    const tipo = v & 3;
    return tipo === 3 ? this.varint() : ((tipo << 24) | (v >>> 2)) >>> 0;
  }

  // The next row: its cells into `celle`, its line into `y`, its extras (column to text) into `extra`, null when it
  // has none. False when the bytes break off or do not add up to the row's cells.
  prossima(celle) {
    const { b, colonne } = this;
    this.y = this.u16();
    const quanti = this.u16();
    if (this.rotto) return false;
    let off = this.off;
    for (let x = 0; x < colonne; x++) {
      let c = off < b.length ? b[off++] : -1;
      if (c >= 0x80) {
        const segue = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        if (off + segue > b.length) c = -1;
        else {
          c &= 0x3f >> segue;
          for (let k = 0; k < segue; k++) c = (c << 6) | (b[off++] & 0x3f);
        }
      }
      if (c < 0) return this.rompi();
      celle[x * 4] = c;
    }
    this.off = off;
    let fg = TESTO, bg = SFONDO, fl = 0;
    for (let x = 0; x < colonne; ) {
      const testa = this.varint();
      if (testa & 1) fg = this.colore();
      if (testa & 2) bg = this.colore();
      if (testa & 4) fl = this.varint();
      const fine = x + (testa >>> 3);
      if (this.rotto || fine === x || fine > colonne) return this.rompi();
      for (; x < fine; x++) {
        celle[x * 4 + 1] = fg;
        celle[x * 4 + 2] = bg;
        celle[x * 4 + 3] = fl;
      }
    }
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
