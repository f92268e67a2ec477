// The renderer's cost for one full frame of 200 x 50 cells of coloured text: decode (applica) plus drawing every
// row, rasterised (a one-pixel read forces the canvas to finish its work). Leaves the figures in window.__ESITO__.
import { Schermo } from '/ui/terminale.js';
import { scriviFrame } from '/prove/node/frame_prova.mjs';

const COLONNE = 200;
const RIGHE = 50;
const GIRI = 300;

// Runs of 1 to 12 characters in one colour, as `ls --color`, htop or a compiler's output make them: the 16
// theme colours and the 256-colour table (with `diretti`, a random 24-bit colour for every third run instead),
// one run in five bold, one in eight on a coloured background.
function frame(seme, diretti) {
  let x = seme;
  const caso = (n) => {
    x = (x * 1103515245 + 12345) >>> 0;
    return (x >>> 8) % n;
  };
  const elenco = [];
  for (let y = 0; y < RIGHE; y++) {
    const celle = new Uint32Array(COLONNE * 4);
    let resto = 0;
    let fg = 0, bg = 257, fl = 0;
    for (let c = 0; c < COLONNE; c++) {
      if (resto === 0) {
        resto = 1 + caso(12);
        const k = caso(3);
        fg = k === 0 ? caso(16) : k === 1 || !diretti ? (1 << 24) | caso(256) : (2 << 24) | caso(0x1000000);
        bg = caso(8) === 0 ? (1 << 24) | caso(256) : 257;
        fl = caso(5) === 0 ? 2 : 0;
      }
      resto--;
      celle.set([caso(6) === 0 ? 32 : 33 + caso(94), fg, bg, fl], c * 4);
    }
    elenco.push({ y, celle });
  }
  return scriviFrame({ colonne: COLONNE, righe: RIGHE }, elenco);
}

async function misura() {
  const nodo = document.getElementById('nodo');
  const s = new Schermo(nodo, { invia() {}, ridimensiona() {}, scorri() {}, appunti: { scrivi() {}, leggi: async () => '' } });
  await document.fonts.load('14px "IBM Plex Mono"');
  await document.fonts.load('500 14px "IBM Plex Mono"');
  s.misura();
  const w = COLONNE * s.cw, h = RIGHE * s.ch;
  nodo.style.width = w / s.dpr + 8 + 'px';
  nodo.style.height = h / s.dpr + 4 + 'px';
  s.adatta(true);
  const diretti = new URLSearchParams(location.search).has('diretti');
  const frames = [1, 2, 3, 4].map((seme) => frame(seme, diretti));
  const tempi = [];
  for (let i = 0; i < GIRI + 20; i++) {
    const t0 = performance.now();
    s.applica(frames[i % frames.length]);  // the mirror only: the drawing is the next line
    s.disegna();
    s.ctx.getImageData(0, 0, 1, 1);
    if (i >= 20) tempi.push(performance.now() - t0);
  }
  tempi.sort((a, b) => a - b);
  const q = (p) => tempi[Math.min(tempi.length - 1, Math.floor(p * tempi.length))];
  window.__ESITO__ = { minimo: tempi[0], mediana: q(0.5), p99: q(0.99), canvas: [s.canvas.width, s.canvas.height], celle: [s.colonne, s.righe] };
}

misura().catch((e) => (window.__ESITO__ = { errore: String(e.stack || e) }));
