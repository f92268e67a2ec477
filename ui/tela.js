// The screen's drawing surface: a column of canvases, one per band of rows. The web engine copies and repaints a
// canvas whole when it is drawn on after being shown, so a screen where a few rows change costs what their bands
// cost, not the whole screen. Offers `Tela`, sized in device pixels, with the band a pixel line falls in, fills
// across bands, and the surface read back as one picture (`getImageData`), as a single canvas would give it.

// Rows in a band: small enough that a few changing rows dirty little, large enough that a full frame stays a handful
// of canvases.
export const RIGHE_BANDA = 8;

export class Tela {
  constructor(contenitore) {
    this.nodo = document.createElement('div');
    this.nodo.className = 'tela';
    contenitore.append(this.nodo);
    this.bande = [];
    this.width = 0;
    this.height = 0;
    this.alto = 1;
  }

  // w x h device pixels in bands of `alto` pixel lines (the last one shorter), shown at `dpr` device pixels to the
  // CSS pixel. Canvases are kept where their size stays, so a resize keeps what they hold until it is redrawn.
  dimensiona(w, h, alto, dpr) {
    this.width = w;
    this.height = h;
    this.alto = alto;
    const quante = Math.max(1, Math.ceil(h / alto));
    while (this.bande.length > quante) this.bande.pop().canvas.remove();
    while (this.bande.length < quante) {
      const canvas = document.createElement('canvas');
      this.nodo.append(canvas);
      this.bande.push({ canvas, ctx: canvas.getContext('2d', { alpha: false }) });
    }
    this.bande.forEach(({ canvas }, i) => {
      const bh = Math.max(0, Math.min(alto, h - i * alto));
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== bh) canvas.height = bh;
      canvas.style.width = w / dpr + 'px';
      canvas.style.height = bh / dpr + 'px';
    });
    this.nodo.style.width = w / dpr + 'px';
    this.nodo.style.height = h / dpr + 'px';
  }

  // The band holding pixel line py, with that line's offset in it; null below the surface.
  banda(py) {
    const i = Math.floor(py / this.alto);
    const b = this.bande[i];
    return b && py < this.height ? { ctx: b.ctx, dy: py - i * this.alto } : null;
  }

  // Pixel lines [da, a) in one colour, across the bands they cross.
  riempi(colore, da, a) {
    this.bande.forEach(({ ctx, canvas }, i) => {
      const y0 = Math.max(da - i * this.alto, 0);
      const y1 = Math.min(a - i * this.alto, canvas.height);
      if (y1 <= y0) return;
      ctx.fillStyle = colore;
      ctx.fillRect(0, y0, this.width, y1 - y0);
    });
  }

  getImageData(x, y, w, h) {
    const uscita = new ImageData(w, h);
    this.bande.forEach(({ ctx, canvas }, i) => {
      const y0 = Math.max(y, i * this.alto);
      const y1 = Math.min(y + h, i * this.alto + canvas.height);
      if (y1 <= y0) return;
      const parte = ctx.getImageData(x, y0 - i * this.alto, w, y1 - y0);
      uscita.data.set(parte.data, (y0 - y) * w * 4);
    });
    return uscita;
  }

  getBoundingClientRect() {
    return this.nodo.getBoundingClientRect();
  }

  addEventListener(...argomenti) {
    this.nodo.addEventListener(...argomenti);
  }
}
