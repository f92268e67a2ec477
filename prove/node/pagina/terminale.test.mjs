// The terminal's pure encoders and colour words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { codificaTasto, testoSemplice, preparaIncolla, codificaMouse, M } from '../../../ui/terminale/ingresso.js';
import { coloreParola, rgbCubo } from '../../../ui/terminale/colori.js';

const ESC = '\x1b';
const CSI = ESC + '[';
const SS3 = ESC + 'O';

// "C+A+S+" prefixes stand for Ctrl, Alt and Shift; "G+" for the AltGraph modifier.
function tasto(nome) {
  const parti = nome.split('+');
  const key = parti.pop() === '' ? '+' : nome.split('+').pop();
  const m = new Set(parti);
  return {
    key, ctrlKey: m.has('C'), altKey: m.has('A'), shiftKey: m.has('S'), metaKey: m.has('M'),
    getModifierState: (s) => s === 'AltGraph' && m.has('G'),
  };
}

test('keys', () => {
  const casi = [
    ['ArrowUp', 0, CSI + 'A'],
    ['ArrowUp', M.cursore, SS3 + 'A'],
    ['S+ArrowUp', 0, CSI + '1;2A'],
    ['S+ArrowUp', M.cursore, CSI + '1;2A'],
    ['C+A+ArrowUp', 0, CSI + '1;7A'],
    ['ArrowDown', 0, CSI + 'B'], ['ArrowRight', 0, CSI + 'C'], ['ArrowLeft', M.cursore, SS3 + 'D'],
    ['Home', 0, CSI + 'H'], ['End', 0, CSI + 'F'],
    ['Home', M.cursore, SS3 + 'H'], ['End', M.cursore, SS3 + 'F'],
    ['F1', 0, SS3 + 'P'], ['C+F1', 0, CSI + '1;5P'], ['F4', M.cursore, SS3 + 'S'],
    ['F5', 0, CSI + '15~'], ['S+F12', 0, CSI + '24;2~'], ['Delete', 0, CSI + '3~'], ['C+Delete', 0, CSI + '3;5~'],
    ['PageUp', 0, CSI + '5~'], ['PageDown', 0, CSI + '6~'], ['S+Insert', 0, CSI + '2;2~'],
    ['F6', 0, CSI + '17~'], ['F10', 0, CSI + '21~'], ['F11', 0, CSI + '23~'],
    ['S+Tab', 0, CSI + 'Z'], ['A+Enter', 0, ESC + '\r'], ['Enter', 0, '\r'], ['Tab', 0, '\t'], ['Escape', 0, ESC],
    ['A+Escape', 0, ESC + ESC],
    ['Backspace', 0, '\x7f'], ['C+Backspace', 0, '\b'], ['A+Backspace', 0, ESC + '\x7f'],
    ['C+c', 0, '\x03'], ['C+v', 0, '\x16'], ['C+S+C', 0, '\x03'], ['C+A+a', 0, ESC + '\x01'], ['C+z', 0, '\x1a'],
    ['C+[', 0, ESC], ['C+ ', 0, '\x00'], ['C+@', 0, '\x00'], ['C+?', 0, '\x7f'], ['C+\\', 0, '\x1c'],
    ['C+]', 0, '\x1d'], ['C+^', 0, '\x1e'], ['C+_', 0, '\x1f'], ['C+1', 0, null],
    ['A+x', 0, ESC + 'x'], ['x', 0, null], ['Shift', 0, null], ['F13', 0, null], ['CapsLock', 0, null],
    ['A+F4', 0, null],
    // AltGr: reported as such, or as Ctrl+Alt with a character that is not a Latin letter.
    ['G+@', 0, null], ['C+A+@', 0, null], ['C+A+#', 0, null], ['C+A+[', 0, null],
  ];
  for (const [nome, modi, atteso] of casi) assert.equal(codificaTasto(tasto(nome), modi), atteso, `${nome} modi ${modi}`);
});

test('printable keys sent as they are, the rest left to typed text', () => {
  const casi = [
    ['x', 'x'], ['S+X', 'X'], [' ', ' '], ['é', 'é'], ['\u{1F600}', '\u{1F600}'], ['S++', '+'],
    ['C+x', null], ['A+x', null], ['M+x', null], ['G+@', null], ['C+A+#', null],
    ['Enter', null], ['Dead', null], ['Process', null], ['Unidentified', null],
  ];
  for (const [nome, atteso] of casi) assert.equal(testoSemplice(tasto(nome)), atteso, nome);
});

test('paste', () => {
  const casi = [
    ['a\r\nb\nc', 0, 'a\rb\rc'],
    ['a\r\nb\nc', M.incolla, CSI + '200~a\rb\rc' + CSI + '201~'],
    ['x\ry\n\n', 0, 'x\ry\r\r'],
    ['a\x1b[31mb', 0, 'a\x1b[31mb'],
    ['a\x1b[31mb' + CSI + '201~', M.incolla, CSI + '200~a[31mb[201~' + CSI + '201~'],
    ['', 0, ''],
  ];
  for (const [testo, modi, atteso] of casi) assert.equal(preparaIncolla(testo, modi), atteso, JSON.stringify(testo));
});

test('mouse', () => {
  const c = (...codici) => String.fromCharCode(...codici);
  const casi = [
    [[0, 0, 0, true, M.sgr], CSI + '<0;1;1M'],
    [[0, 0, 0, false, M.sgr], CSI + '<0;1;1m'],
    [[16, 4, 2, true, M.sgr], CSI + '<16;5;3M'],
    [[32, 9, 3, true, M.sgr], CSI + '<32;10;4M'],
    [[64, 7, 5, true, M.sgr], CSI + '<64;8;6M'],
    [[0, 300, 400, true, M.sgr], CSI + '<0;301;401M'],
    [[0, 0, 0, true, 0], CSI + 'M' + c(32, 33, 33)],
    [[0, 0, 0, false, 0], CSI + 'M' + c(35, 33, 33)],
    [[20, 0, 0, false, 0], CSI + 'M' + c(35, 33, 33)],
    [[65, 10, 20, true, 0], CSI + 'M' + c(97, 43, 53)],
    [[0, 94, 94, true, 0], CSI + 'M' + c(32, 127, 127)],
    [[0, 222, 5, true, 0], CSI + 'M' + c(32, 255, 38)],
    [[0, 5, 222, false, 0], CSI + 'M' + c(35, 38, 255)],
    // Beyond the last cell the classic form carries there is no report at all.
    [[0, 223, 5, true, 0], ''],
    [[0, 5, 223, true, 0], ''],
    [[3, 223, 5, false, 0], ''],
    [[2, 500, 300, true, 0], ''],
  ];
  for (const [argomenti, atteso] of casi) assert.equal(codificaMouse(...argomenti), atteso, JSON.stringify(argomenti));
});

test('colour words', () => {
  const tavola = Array.from({ length: 16 }, (_, i) => `#p${i}`);
  const w = (tipo, v) => ((tipo << 24) | v) >>> 0;
  const casi = [
    [w(2, 0x0a0b0c), '#0a0b0c'], [w(2, 0xffffff), '#ffffff'], [w(2, 0), '#000000'],
    [w(1, 0), '#p0'], [w(1, 15), '#p15'], [w(1, 16), 'rgb(0,0,0)'], [w(1, 196), 'rgb(255,0,0)'],
    [w(1, 231), 'rgb(255,255,255)'], [w(1, 17), 'rgb(0,0,95)'], [w(1, 59), 'rgb(95,95,95)'],
    [w(1, 232), 'rgb(8,8,8)'], [w(1, 255), 'rgb(238,238,238)'], [w(1, 244), 'rgb(128,128,128)'],
    [w(0, 3), '#p3'], [w(0, 12), '#p12'], [w(0, 256), 'FG'], [w(0, 257), 'BG'], [w(0, 258), 'FG'],
    [w(0, 259), '#p0'], [w(0, 266), '#p7'], [w(0, 267), 'FG'], [w(0, 268), 'FG'],
  ];
  for (const [parola, atteso] of casi) assert.equal(coloreParola(parola, tavola, 'FG', 'BG'), atteso, parola.toString(16));
  // xterm's 256-colour table: the cube's six levels per channel, then 24 greys from 8 to 238 in steps of 10.
  const livelli = [0, 95, 135, 175, 215, 255];
  const grigi = [8, 18, 28, 38, 48, 58, 68, 78, 88, 98, 108, 118, 128, 138, 148, 158, 168, 178, 188, 198, 208, 218, 228, 238];
  for (let r = 0; r < 6; r++)
    for (let g = 0; g < 6; g++)
      for (let b = 0; b < 6; b++)
        assert.equal(rgbCubo(16 + 36 * r + 6 * g + b), `rgb(${livelli[r]},${livelli[g]},${livelli[b]})`);
  grigi.forEach((v, i) => assert.equal(rgbCubo(232 + i), `rgb(${v},${v},${v})`));
});
