// Screen frames as the core writes them, for the page's tests and benchmarks (in Node and in the browser): a 20-byte
// header, then rows of cells at 16 bytes a cell (character, foreground, background, attribute bits, little-endian
// words) and their zero-width texts.

const codificatore = new TextEncoder();

// A frame of the given header fields and rows [{ y, celle, extra: [[column, text], ...] }].
export function scriviFrame({ cursore = 1, modi = 0, colonne, righe, cx = 0, cy = 0, spostamento = 0 }, elenco) {
  const testi = elenco.map(({ extra = [] }) => extra.map(([x, testo]) => [x, codificatore.encode(testo)]));
  let misura = 20;
  for (const extra of testi) {
    misura += 4 + colonne * 16;
    for (const [, b] of extra) misura += 4 + b.length;
  }
  const u = new Uint8Array(misura);
  const v = new DataView(u.buffer);
  v.setUint8(0, 1);
  v.setUint8(1, cursore);
  v.setUint8(2, modi);
  [colonne, righe, cx, cy, elenco.length, 0].forEach((w, i) => v.setUint16(4 + 2 * i, w, true));
  v.setUint32(16, spostamento, true);
  let off = 20;
  elenco.forEach(({ y, celle }, k) => {
    v.setUint16(off, y, true);
    v.setUint16(off + 2, testi[k].length, true);
    off += 4;
    for (let i = 0; i < colonne * 4; i++, off += 4) v.setUint32(off, celle[i] >>> 0, true);
    for (const [x, b] of testi[k]) {
      v.setUint16(off, x, true);
      v.setUint16(off + 2, b.length, true);
      u.set(b, off + 4);
      off += 4 + b.length;
    }
  });
  return u.buffer;
}
