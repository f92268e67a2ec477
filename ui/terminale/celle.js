// The bits of a cell's fourth word, as the core's screen frames set them: how a cell is drawn, and where a row goes
// on in the next one; and how two rows' cells compare.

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

// Whether two rows' cell words are the same.
export function uguali(a, b) {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
