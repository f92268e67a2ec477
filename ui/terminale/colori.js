// A cell's colour words as CSS colour texts: the theme's palette of 16, the fixed 256-colour table, 24-bit colours
// and the named default colours.

export const NOMI_COLORI = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
];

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
