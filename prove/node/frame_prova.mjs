// Screen frames as the core writes them, for the page's tests and benchmarks (in Node and in the browser): rows of
// cell words (character, foreground, background, attribute bits, four a cell) and their zero-width texts.

const codificatore = new TextEncoder();

function varint(uscita, v) {
  v >>>= 0;
  for (; v >= 0x80; v = Math.floor(v / 128)) uscita.push((v & 0x7f) | 0x80);
  uscita.push(v);
}

function colore(uscita, w) {
  const tipo = w >>> 24;
  if (tipo < 3) return varint(uscita, (w & 0xffffff) * 4 + tipo);
  varint(uscita, 3);
  varint(uscita, w);
}

function carattere(uscita, c) {
  if (c < 0x80) uscita.push(c);
  else if (c < 0x800) uscita.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
  else if (c < 0x10000) uscita.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
  else uscita.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
}

// A frame of the given header fields and rows [{ y, celle, extra: [[column, text], ...] }].
export function scriviFrame({ cursore = 1, modi = 0, colonne, righe, cx = 0, cy = 0, spostamento = 0 }, elenco) {
  const u = [1, cursore, modi, 0];
  const u16 = (v) => u.push(v & 0xff, (v >> 8) & 0xff);
  [colonne, righe, cx, cy, elenco.length, 0].forEach(u16);
  for (let i = 0; i < 4; i++) u.push((spostamento >>> (8 * i)) & 0xff);
  for (const { y, celle, extra = [] } of elenco) {
    u16(y);
    u16(extra.length);
    for (let x = 0; x < colonne; x++) carattere(u, celle[x * 4]);
    let stile = [256, 257, 0];
    for (let x = 0; x < colonne; ) {
      const [fg, bg, fl] = [celle[x * 4 + 1] >>> 0, celle[x * 4 + 2] >>> 0, celle[x * 4 + 3] >>> 0];
      let fine = x + 1;
      while (fine < colonne && celle[fine * 4 + 1] >>> 0 === fg && celle[fine * 4 + 2] >>> 0 === bg && celle[fine * 4 + 3] >>> 0 === fl) fine++;
      const cambi = (fg !== stile[0] ? 1 : 0) | (bg !== stile[1] ? 2 : 0) | (fl !== stile[2] ? 4 : 0);
      varint(u, (fine - x) * 8 + cambi);
      if (cambi & 1) colore(u, fg);
      if (cambi & 2) colore(u, bg);
      if (cambi & 4) varint(u, fl);
      stile = [fg, bg, fl];
      x = fine;
    }
    for (const [x, testo] of extra) {
      const b = codificatore.encode(testo);
      u16(x);
      u16(b.length);
      u.push(...b);
    }
  }
  return new Uint8Array(u).buffer;
}
