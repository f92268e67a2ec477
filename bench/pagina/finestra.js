// Put into the real window's page by bench/pagina.sh, after a line that sets window.__BANCO__ = {porta, file,
// generatore, secondi}. Drives the page as a user would (the home card, typing into the terminal) and reports
// through prova_riporta:
//   {"tasti": "pronto"}            the shell may now type its keys (xdotool); then {"tasti": [ms, ...], dettagli,
//                                  fotogramma}: per key the time from keydown to the echo's arrival, from arrival to
//                                  the drawing and from keydown to the input event, and the display frame in ms
//   {"fps": "inizio", cambiano} ... {"fps": "fine", cambiano, canvas}   a remote program redraws the whole screen
//                                  60 times a second, with every row changing, then with 5 rows changing
//   {"fps": "inizio", cambiano: "tela"} ... {"fps": "fine", cambiano: "tela", canvas}   the web view's own floor: a
//                                  canvas as wide as the screen and five rows high, all its pixels put anew 60 times a
//                                  second, nothing else (no session, no frame, no composing)
//   {"fps": "inizio", cambiano: "schermo5" | "schermo50"} ... {"fps": "fine", ...}   the same floor on the screen's
//                                  own canvas with the page shown: five rows, then all fifty, put anew 60 times a
//                                  second, nothing else (what painting alone costs where the screen is)
//   {"cat": {ms}}                  from the command `cat file; exit` to the session's end banner
(function () {
  'use strict';
  const B = window.__BANCO__;
  const attendi = (ms) => new Promise((r) => setTimeout(r, ms));
  const riporta = (dati) => window.__TESSIVAR__.invoke('prova_riporta', dati);

  // What the terminal draws, as the text of each row it has just drawn (the page's own module instance, imported
  // again by the same address, has its drawing step wrapped).
  let osserva = null;
  let righe = 0;  // rows drawn so far
  let arrivati = 0;  // screen frames handed to the screen so far
  let byteArrivati = 0;  // and their bytes
  let schermo = null;  // the screen they were handed to
  async function osservaRighe() {
    const { Schermo } = await import(new URL('terminale.js', location.href).href);
    const disegnaRiga = Schermo.prototype.disegnaRiga;
    const applica = Schermo.prototype.applica;
    Schermo.prototype.applica = function (...a) {
      arrivati++;
      byteArrivati += a[0].byteLength;
      schermo = this;
      return applica.apply(this, a);
    };
    Schermo.prototype.disegnaRiga = function (y, ...resto) {
      const messa = disegnaRiga.call(this, y, ...resto);
      righe++;
      if (osserva) {
        const c = this.celle[y];
        let testo = '';
        for (let i = 0; i < c.length; i += 4) testo += c[i] === 0 ? ' ' : String.fromCodePoint(c[i]);
        osserva(testo.trimEnd());
      }
      return messa;
    };
  }

  // With senzaDisegno the screen's canvas draws nothing during the frame rates: what the transport alone costs.
  let senzaDisegno = false;
  for (const nome of ['fillRect', 'fillText', 'clearRect', 'drawImage', 'putImageData', 'stroke', 'fill']) {
    const metodo = CanvasRenderingContext2D.prototype[nome];
    CanvasRenderingContext2D.prototype[nome] = function (...a) {
      return senzaDisegno ? undefined : metodo.apply(this, a);
    };
  }

  // Arrival times of the shell's messages, for the breakdown of the key echo.
  const arrivi = [];
  const gestore = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessivar;
  if (gestore) {
    const invia = gestore.postMessage.bind(gestore);
    gestore.postMessage = (m) => invia(m).then((r) => {
      if (m === 'tira') arrivi.push(performance.now());
      return r;
    });
  }

  async function finche(condizione, ms = 20000) {
    const fine = performance.now() + ms;
    while (!condizione()) {
      if (performance.now() > fine) throw new Error('timed out waiting for ' + condizione);
      await attendi(20);
    }
  }

  // Typing as the page receives text: the terminal's text area and its input event.
  function scrivi(testo) {
    const area = document.querySelector('.schermo textarea');
    area.value = testo;
    area.dispatchEvent(new InputEvent('input', { bubbles: true, data: testo }));
  }

  async function apriScheda() {
    const ponte = window.__TESSIVAR__;
    await finche(() => document.querySelector('#schede .casa'));
    // The welcome of a new profile comes once its data is read, later on a loaded machine.
    const d = document.querySelector('#dialogo');
    await finche(() => d.open, 5000).catch(() => {});
    if (d.open) d.dispatchEvent(new Event('cancel', { cancelable: true }));
    const id = await ponte.invoke('macchina_salva', { m: { id: null, name: 'banco', host: '127.0.0.1', port: B.porta,
      username: B.utente, authMethod: 'none', password: null, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null } });
    // The host key, pinned as a user who trusts it would: a refused open tells it, an open that accepts it pins it.
    const prova = { macchina: id };
    let domanda;
    try {
      await ponte.invoke('term_apri_ssh', { richiesta: prova, canale: new ponte.Channel(() => {}) });
    } catch (e) {
      domanda = e;
    }
    const sessione = await ponte.invoke('term_apri_ssh', {
      richiesta: { macchina: id, accettate: { [domanda.host]: domanda.impronta } }, canale: new ponte.Channel(() => {}),
    });
    await ponte.invoke('term_chiudi', { id: sessione });
    // A stored preference reloads the page's data, and the card appears.
    document.querySelectorAll('#lato button')[3].click();
    await finche(() => document.querySelector('.riga .btn'));
    document.querySelector('.riga .btn').click();
    await attendi(300);
    document.querySelectorAll('#lato button')[0].click();
    await finche(() => document.querySelector('.carta .apri'));
    document.querySelector('.carta .apri').click();
    await finche(() => document.querySelector('.scheda.viva'));
    await attendi(1000);
  }

  // The web view's display frame as it runs now: the median time between two animation frames over a second.
  function durataFotogramma() {
    return new Promise((fatto) => {
      const tempi = [];
      const giro = (ora) => {
        tempi.push(ora);
        if (ora - tempi[0] < 1000) return requestAnimationFrame(giro);
        const passi = tempi.slice(1).map((t, i) => t - tempi[i]).sort((a, b) => a - b);
        fatto(passi[passi.length >> 1]);
      };
      requestAnimationFrame(giro);
    });
  }

  // Key to echo: from the keydown handler to the drawing of the text that shows the echoed character.
  async function tasti() {
    const tempi = [];
    const dettagli = [];
    let scritto = '';
    let attese = [];  // [the line as typed up to this key, keydown time]
    const ingressi = [];
    window.addEventListener('input', () => ingressi.push(performance.now()), true);
    window.addEventListener('keydown', (e) => {
      if (e.ctrlKey) {
        scritto = '';  // the line is killed
        attese = [];
        return;
      }
      if (e.key.length !== 1) return;
      scritto += e.key;
      attese.push([scritto, performance.now()]);
    }, true);
    // A drawing that ends with the line typed up to a key shows that key's echo, and every earlier one's.
    osserva = (testo) => {
      for (let i = attese.length - 1; i >= 0; i--) {
        if (!testo.endsWith(attese[i][0].slice(-8))) continue;
        const ora = performance.now();
        for (const [, t0] of attese.splice(0, i + 1)) {
          tempi.push(ora - t0);
          const arrivo = arrivi.find((t) => t >= t0);
          const ingresso = ingressi.find((t) => t >= t0);
          dettagli.push([arrivo === undefined ? null : arrivo - t0, arrivo === undefined ? null : ora - arrivo,
            ingresso === undefined ? null : ingresso - t0]);
        }
        return;
      }
    };
    scrivi('clear\n');
    await attendi(500);
    const fotogramma = await durataFotogramma();
    await riporta({ tasti: 'pronto' });
    await finche(() => tempi.length >= B.tasti, 120000);
    osserva = null;
    await riporta({ tasti: tempi, dettagli, fotogramma });
    scrivi('\x15clear\n');
    await attendi(500);
  }

  async function fotogrammi(cambiano) {
    let finito = false;
    const inizio = performance.now();
    osserva = (testo) => {
      if (testo.includes('fine-generatore')) finito = true;
    };
    await riporta({ fps: 'inizio', cambiano });
    // Display frames in which the screen drew text, and all display frames, while the program runs.
    const conta = { disegni: 0, fotogrammi: 0, arrivati: -arrivati, byte: -byteArrivati, ms: -performance.now() };
    let visti = righe;
    const giro = () => {
      if (finito) return;
      conta.fotogrammi++;
      if (righe !== visti) conta.disegni++;
      visti = righe;
      requestAnimationFrame(giro);
    };
    requestAnimationFrame(giro);
    scrivi(`python3 ${B.generatore} ${B.secondi} ${cambiano}\n`);
    senzaDisegno = B.senzaDisegno;
    await finche(() => finito || (senzaDisegno && performance.now() > inizio + (B.secondi + 1) * 1000), (B.secondi + 30) * 1000);
    senzaDisegno = false;
    osserva = null;
    conta.arrivati += arrivati;
    conta.byte += byteArrivati;
    conta.ms = Math.round(conta.ms + performance.now());
    await riporta({ fps: 'fine', cambiano, canvas: [schermo.canvas.width, schermo.canvas.height], ...conta });
    scrivi('clear\n');
    await attendi(500);
  }

  // What this web view costs to show rows that change 60 times a second, whatever the page does to get them: a
  // canvas as wide as the screen given other pixels in `n` rows in each frame with one putImageData. The screen's
  // own frames stop meanwhile (the shell is idle). `modo` "tela": a canvas of its own, five rows high, over a hidden
  // page; "schermo5" and "schermo50": the screen's own canvas, the page shown, then the screen is drawn again.
  async function pavimento(modo, n) {
    const w = schermo.canvas.width;
    const h = schermo.ch * n;
    const dpr = window.devicePixelRatio || 1;
    let tela = null;
    let ctx = schermo.ctx;
    if (modo === 'tela') {
      tela = document.createElement('canvas');
      tela.width = w;
      tela.height = h;
      // Shown over a hidden page, so that nothing but the canvas is painted where it changes.
      Object.assign(tela.style, { position: 'fixed', left: '0', top: '0', zIndex: '1000', visibility: 'visible',
        width: w / dpr + 'px', height: h / dpr + 'px' });
      document.body.style.visibility = 'hidden';
      document.body.append(tela);
      ctx = tela.getContext('2d', { alpha: false });
    }
    // Two pictures of noise, alternated: every pixel changes from one frame to the next.
    const immagini = [0, 1].map(() => {
      const im = new ImageData(w, h);
      const px = new Uint32Array(im.data.buffer);
      for (let i = 0; i < px.length; i++) px[i] = 0xff000000 | ((Math.random() * 0x1000000) >>> 0);
      return im;
    });
    await riporta({ fps: 'inizio', cambiano: modo });
    const conta = { disegni: 0, fotogrammi: 0, arrivati: 0, byte: 0, ms: 0 };
    const inizio = performance.now();
    await new Promise((fatto) => {
      const giro = (ora) => {
        conta.fotogrammi++;
        if (ora - inizio >= B.secondi * 1000) return fatto();
        // 60 a second, whatever the display's rate.
        if (ora - inizio >= (conta.disegni * 1000) / 60) ctx.putImageData(immagini[conta.disegni++ % 2], 0, 0);
        requestAnimationFrame(giro);
      };
      requestAnimationFrame(giro);
    });
    conta.ms = Math.round(performance.now() - inizio);
    if (tela) {
      tela.remove();
      document.body.style.visibility = '';
    } else {
      schermo.segnaTutto();
      schermo.richiedi();
    }
    await riporta({ fps: 'fine', cambiano: modo, canvas: [w, h], ...conta });
  }

  async function cat() {
    const inizio = performance.now();
    scrivi(`cat ${B.file}; exit\n`);
    await finche(() => document.querySelector('.finita'), 600000);
    await riporta({ cat: { ms: performance.now() - inizio } });
  }

  async function banco() {
    await osservaRighe();
    await apriScheda();
    await tasti();
    await fotogrammi(50);
    await fotogrammi(5);
    await pavimento('tela', 5);
    await pavimento('schermo5', 5);
    await pavimento('schermo50', 50);
    await cat();
  }

  window.addEventListener('load', () => banco().catch((e) => riporta({ errore: String(e) + ' ' + (e && e.stack) })));
})();
