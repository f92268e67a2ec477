// The terminal's input encoders: keys, typed text, paste, mouse reports, focus reports and the wheel's arrows
// as xterm byte sequences, read against the frame's mode byte `M`.

// Bits of the frame's mode byte.
export const M = Object.freeze({ cursore: 1, tastierino: 2, incolla: 4, mouse: 8, sgr: 16, alternativo: 32, focus: 64 });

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

const MAX_CLASSICO = 222; // the last cell the classic mouse encoding carries (character code 255)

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

// Classic reports carry a position in one character of code 33 + cell: a cell beyond the last one that fits has no
// report ("").
export function codificaMouse(b, x, y, premuto, modi) {
  if (modi & M.sgr) return `${CSI}<${b};${x + 1};${y + 1}${premuto ? 'M' : 'm'}`;
  if (x > MAX_CLASSICO || y > MAX_CLASSICO) return '';
  return CSI + 'M' + String.fromCharCode(32 + (premuto ? b : 3), 33 + x, 33 + y);
}

// A plain printable key goes out at once, without passing through the text area as typed text.
export function testoSemplice(e) {
  if (e.key.length !== 1 && !(e.key.length === 2 && e.key.codePointAt(0) > 0xffff)) return null;
  if (e.ctrlKey || e.altKey || e.metaKey || altGr(e)) return null;
  return e.key;
}

// The modifier bits of a mouse report.
export function mods(e) {
  return (e.shiftKey ? 4 : 0) + (e.altKey ? 8 : 0) + (e.ctrlKey ? 16 : 0);
}

// The report of the terminal gaining or losing focus.
export function codificaFuoco(entrato) {
  return CSI + (entrato ? 'I' : 'O');
}

// The wheel on the alternate screen without mouse reports: cursor keys, one per step.
export function frecceRotella(su, passi, modi) {
  return ((modi & M.cursore ? SS3 : CSI) + (su ? 'A' : 'B')).repeat(passi);
}
