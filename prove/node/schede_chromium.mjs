// The tab strip and a terminal tab's end in headless Chromium over the test transport, against the real core and a
// loopback sshd: twenty SSH tabs (from 14 on the strip shrinks them, scrolls, keeps the active one in view and home
// apart), the tab keys, the screens freed once their tabs close (counted on the heap), clicks on a tab's parts while
// its title changes, the tabs' widths after resizes and a title change, a session that ends while the
// page gets no animation frames (a hidden window), notices kept clear of the end banner's buttons, and tabs whose
// sessions ended beside one streaming random escape sequences while the window is resized.
// Usage: node schede_chromium.mjs <tessivar executable> <folder for the screenshots>
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { avviaGuscio, lanciaChromium, apriPagina, testoSchermo, attendi, dialogoAperto, rispondiDomande } from './pagina_aiuti.mjs';
import { avviaSshd, UTENTE, PASSWORD } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} schede ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

const attiva = (p) => p.evaluate(() => window.__S.attiva);
const quante = (p) => p.evaluate(() => window.__S.schede.length);

// A machine with its password stored: after the first host-key question, a tab opens without asking.
async function preparaMacchina(p, sshd) {
  await attendi(() => dialogoAperto(p));
  await p.keyboard.press('Escape');
  await attendi(async () => !(await dialogoAperto(p)));
  await p.evaluate(({ porta, utente, password }) => window.__TESSIVAR__.invoke('macchina_salva', {
    m: { id: null, name: 'prova-schede', host: '127.0.0.1', port: porta, username: utente, authMethod: 'password',
      password, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null },
  }), { porta: sshd.porta, utente: UTENTE, password: PASSWORD });
  await p.reload();
  await attendi(() => p.evaluate(() => window.__S && window.__S.dati.macchine.length === 1));
}

async function apriScheda(p) {
  const prima = await quante(p);
  await p.click('#schede .casa');
  await p.click('.carta .apri');
  await attendi(async () => (await quante(p)) === prima + 1);
  await rispondiDomande(p, { host: 'Unknown host', verifica, soloAttiva: true });
  return attendi(() => p.evaluate(() => window.__S.schede.find((s) => s.id === window.__S.attiva)?.vivo));
}

// Where the strip puts its tabs: the active one whole beside home and the first thing under its centre; home as
// wide as its text; the narrowest tab; whether the strip scrolls.
const striscia = (p) => p.evaluate(() => {
  const s = document.querySelector('#schede');
  const r = s.getBoundingClientRect();
  const casa = s.querySelector('.casa');
  const c = casa.getBoundingClientRect();
  const a = s.querySelector('.scheda[aria-selected=true]');
  const ra = a.getBoundingClientRect();
  const sotto = document.elementFromPoint(ra.left + ra.width / 2, ra.top + ra.height / 2);
  const larghezze = [...s.querySelectorAll('.scheda:not(.casa)')].map((x) => x.getBoundingClientRect().width);
  return {
    inVista: ra.left >= c.right - 0.5 && ra.right <= r.right + 0.5, colpita: a.contains(sotto),
    casaIntera: c.width >= casa.scrollWidth && c.left >= r.left - 0.5, minima: Math.min(...larghezze),
    scorre: s.scrollWidth > s.clientWidth, scrollLeft: s.scrollLeft,
  };
});

// The screens alive after a full garbage collection, counted on the heap.
async function schermiVivi(p) {
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { result } = await cdp.send('Runtime.evaluate', {
    expression: "import('/terminale.js').then((m) => m.Schermo.prototype)", awaitPromise: true,
  });
  const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const { result: n } = await cdp.send('Runtime.callFunctionOn', {
    objectId: objects.objectId, functionDeclaration: 'function () { return this.length; }', returnByValue: true,
  });
  await cdp.detach();
  return n.value;
}

async function ventiSchede(p) {
  for (let i = 1; i <= 20; i++) {
    if (!(await apriScheda(p))) return verifica(false, `tab ${i} opens`);
    if (i !== 14 && i !== 20) continue;
    const g = await striscia(p);
    verifica(g.inVista && g.colpita, `${i} tabs: the new active tab is whole in view and under the mouse: ${JSON.stringify(g)}`);
    verifica(g.casaIntera && g.minima >= 89.5 && g.scorre, `${i} tabs: home whole, tabs shrunk to 90px at least, the strip scrolls`);
    await p.screenshot({ path: join(artefatti, `schede-${i}.png`) });
  }
  verifica((await schermiVivi(p)) === 20, 'twenty screens are counted while their tabs are open');
  await sottoCasa(p);

  // The wheel scrolls the strip; a tab brought back into view by the wheel takes a click.
  const box = await p.locator('#schede').boundingBox();
  const prima = (await striscia(p)).scrollLeft;
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.wheel(0, -400);
  const dopo = await attendi(async () => ((await striscia(p)).scrollLeft < prima ? striscia(p) : null));
  verifica(dopo !== null, `the wheel scrolls the strip back (${prima} to ${dopo?.scrollLeft})`);
  await p.click('#schede .casa');
  verifica((await attiva(p)) === null, 'home stays reachable at the left edge');
}

// Twenty tabs with one scrolled under home but for its last 24 pixels (its close button): nothing of it takes a
// click there, and the strip shows that tabs lie beyond each edge it does not reach.
async function sottoCasa(p) {
  const casi = [
    ['a tab under home but for its close button', '(s, casa, t) => t[5].offsetLeft + t[5].offsetWidth - 24 - casa.offsetWidth', { presa: -1, ombraSx: true, sfumaDx: true }],
    ['the strip at its start', '() => 0', { ombraSx: false, sfumaDx: true }],
    ['the strip at its end', '(s) => s.scrollWidth', { ombraSx: true, sfumaDx: false }],
  ];
  for (const [nome, scorri, atteso] of casi) {
    const g = await attendi(async () => {
      const v = await p.evaluate((f) => {
        const s = document.querySelector('#schede');
        const casa = s.querySelector('.casa');
        const schede = [...s.querySelectorAll('.scheda:not(.casa)')];
        s.scrollLeft = eval(f)(s, casa, schede);
        return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => {
          const c = casa.getBoundingClientRect();
          const sotto = document.elementFromPoint(c.right + 10, c.top + c.height / 2);
          const stile = getComputedStyle(s);
          r({
            x: c.right + 10, y: c.top + c.height / 2, presa: schede.findIndex((t) => t.contains(sotto)),
            ombraSx: getComputedStyle(casa).boxShadow.includes('8px -5px'),
            sfumaDx: (stile.maskImage || stile.webkitMaskImage || 'none') !== 'none',
          });
        })));
      }, scorri);
      return Object.entries(atteso).every(([k, x]) => v[k] === x) ? v : null;
    }, 3000);
    verifica(g !== null, `20 tabs, ${nome}: ${JSON.stringify(atteso)}`);
    if (nome.startsWith('a tab under home')) {
      await p.screenshot({ path: join(artefatti, 'schede-sotto-casa.png') });
      const prima = await quante(p);
      const v = await p.evaluate(() => {
        const c = document.querySelector('#schede .casa').getBoundingClientRect();
        return { x: c.right + 10, y: c.top + c.height / 2 };
      });
      await p.mouse.click(v.x, v.y);
      verifica((await quante(p)) === prima, 'a click beside home closes no tab hidden under it');
    }
  }
}

// Ctrl+Tab and Ctrl+Shift+Tab go round home and the tabs; Ctrl+Shift+W closes the active tab.
async function tastiSchede(p) {
  const id = await p.evaluate(() => window.__S.schede.map((s) => s.id));
  const casi = [
    ['Control+Tab', id[0]], ['Control+Tab', id[1]], ['Control+Shift+Tab', id[0]], ['Control+Shift+Tab', null],
    ['Control+Shift+Tab', id[id.length - 1]], ['Control+Tab', null],
  ];
  for (const [tasti, atteso] of casi) {
    await p.keyboard.press(tasti);
    verifica(await attendi(async () => (await attiva(p)) === atteso), `${tasti} shows ${atteso ?? 'home'}`);
  }
  await p.keyboard.press('Control+Tab');
  await p.keyboard.press('Control+Shift+KeyW');
  const resto = await p.evaluate(() => window.__S.schede.map((s) => s.id));
  verifica(resto.length === id.length - 1 && !resto.includes(id[0]), 'Ctrl+Shift+W closes the active tab');
}

async function chiudiTutte(p) {
  while ((await quante(p)) > 0) await p.evaluate(() => document.querySelector('#schede .scheda:not(.casa) .x').click());
  const vivi = await schermiVivi(p);
  verifica(vivi === 0, `no screen stays alive once every tab is closed (${vivi})`);
}

const pronta = (p) => attendi(async () => /\$$/m.test(await testoSchermo(p)));

// Watches, in the page, for tab `id` to be shown (or gone, `chiusa`) after the next release of the primary button:
// the time between that release and the strip redrawn so, read by `esitoClic`. A click that is lost never gets there.
const guardaClic = (p, id, chiusa) => p.evaluate(({ id, chiusa }) => {
  const esito = { rilascio: null, dopo: null };
  window.__clic = esito;
  addEventListener('mouseup', (e) => { if (e.button === 0) esito.rilascio = performance.now(); }, { capture: true, once: true });
  const fatto = () => (chiusa ? !window.__S.schede.some((s) => s.id === id)
    : window.__S.attiva === id && !window.__S.schede.find((s) => s.id === id).nodo.hidden);
  const oss = new MutationObserver(() => {
    if (esito.rilascio === null || !fatto()) return;
    esito.dopo = performance.now() - esito.rilascio;
    oss.disconnect();
  });
  oss.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'aria-selected'] });
}, { id, chiusa });
const esitoClic = (p) => attendi(() => p.evaluate(() => window.__clic.dopo), 5000);

// A click anywhere on a tab, held as long as a person holds it, shows it (on its close button, closes it), whether
// the tab's title stands still or its session sets a new one as fast as it can: a title that changes between the
// press and the release loses no click. The tab is the last of three, so that the widths of the others move it if
// titles moved them.
async function clicSuSchede(p) {
  const flussi = [['no stream', null], ['a title loop', "i=0; while :; do i=$((i+1)); printf '\\033]0;t%s\\007' $i; sleep 0.01; done"]];
  const punti = [['title text', '.nome', false], ['dot', '.punto', false], ['close button', '.x', true]];
  for (const [flusso, comando] of flussi) {
    for (let i = 0; i < 3; i++) {
      if (!(await apriScheda(p))) return verifica(false, `${flusso}: tab ${i + 1} opens`);
    }
    const id = await attiva(p);
    await pronta(p);
    if (comando) {
      await p.keyboard.type(`${comando}\n`, { delay: 2 });
      const titoli = new Set();
      const cambiano = await attendi(async () => titoli.add(await p.evaluate((id) => window.__S.schede.find((s) => s.id === id).titolo, id)).size > 3);
      if (!verifica(cambiano, `${flusso}: the tab's title changes`)) return;
    }
    for (const [punto, sel, chiusa] of punti) {
      await p.click('#schede .casa');
      await attendi(async () => (await attiva(p)) === null);
      const r = await p.locator(`#schede .scheda:nth-child(4) ${sel}`).boundingBox();
      await guardaClic(p, id, chiusa);
      await p.mouse.click(r.x + r.width / 2, r.y + r.height / 2, { delay: 120 });
      const dopo = await esitoClic(p);
      verifica(dopo !== null && dopo <= 1000, `${flusso}, a click on the tab's ${punto}: the tab is ${chiusa ? 'closed' : 'shown'} ` +
        `(${dopo === null ? 'not within 5 s' : `${Math.round(dopo)} ms after the release`})`);
    }
    while ((await quante(p)) > 0) await p.evaluate(() => document.querySelector('#schede .scheda:not(.casa) .x').click());
  }
}

// The widths of the tabs and what they show: each tab's width, whether its name is cut, the room the strip leaves
// in the title bar (the spacer after it, never under 12px).
const larghezze = (p) => p.evaluate(() => {
  const schede = [...document.querySelectorAll('#schede .scheda:not(.casa)')];
  return {
    schede: schede.map((s) => Math.round(s.getBoundingClientRect().width * 10) / 10),
    tagliate: schede.map((s) => s.querySelector('.nome')).filter((n) => n.scrollWidth > n.clientWidth).length,
    spazio: Math.round(document.querySelector('#barra .spazio').getBoundingClientRect().width),
  };
});

// Five tabs in a 1240 x 800 window, then the window dragged down to 600 x 400 and back and one title changed to a
// short one: each tab is as wide as at the start, the width a fresh strip of that size gives, whatever the titles;
// and no tab cuts its name while the strip has room to spare.
async function larghezzeDopoMisure(p) {
  await p.setViewportSize({ width: 1240, height: 800 });
  for (let i = 0; i < 5; i++) {
    if (!(await apriScheda(p))) return verifica(false, `widths: tab ${i + 1} opens`);
  }
  await pronta(p);
  const prima = await attendi(async () => {
    const l = await larghezze(p);
    return l.schede.length === 5 ? l : null;
  });
  for (const m of [...misureFinestra(true), { width: 1240, height: 800 }]) {
    await p.setViewportSize(m);
  }
  // A short title; the shell then waits on cat, so that no prompt sets another.
  await p.keyboard.type("printf '\\033]0;s\\007'; cat\n", { delay: 5 });
  await attendi(() => p.evaluate(() => window.__S.schede.find((s) => s.id === window.__S.attiva).titolo === 's'));
  const dopo = await larghezze(p);
  verifica(JSON.stringify(dopo.schede) === JSON.stringify(prima.schede),
    `after resizes and a title changed each tab is as wide as in a fresh strip of that size (${prima.schede} then ${dopo.schede})`);
  verifica(dopo.tagliate === 0 || dopo.spazio <= 12 || dopo.schede.every((l) => l >= 199.5),
    `no tab cuts its name while the strip has room to spare (${dopo.tagliate} cut, ${dopo.spazio}px free)`);
  for (const tema of ['dark', 'light']) {
    await p.emulateMedia({ colorScheme: tema });
    await attendi(() => p.evaluate((t) => document.documentElement.dataset.theme === t, tema));
    await p.locator('#barra').screenshot({ path: join(artefatti, `schede-larghezze-${tema}.png`) });
  }
  await p.emulateMedia({ colorScheme: 'dark' });
  await attendi(() => p.evaluate(() => document.documentElement.dataset.theme === 'dark'));
  while ((await quante(p)) > 0) await p.evaluate(() => document.querySelector('#schede .scheda:not(.casa) .x').click());
  await p.setViewportSize({ width: 1100, height: 700 });
}

// With no animation frame coming (a hidden or minimised window), the end still shows and releases the session.
async function fineNascosta(p) {
  await apriScheda(p);
  await attendi(async () => /\$$/m.test(await testoSchermo(p)));
  await p.evaluate(() => {
    window.__rafVero = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 0;
  });
  await p.keyboard.type('exit 0\n', { delay: 5 });
  const fine = await attendi(() => p.evaluate(() => {
    const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
    return Boolean(document.querySelector('.finita')) && s.sessione === null && s.chiusa;
  }));
  verifica(fine, 'a session that ends while no frame is drawn shows its banner and is released at once');
  await p.evaluate(() => {
    window.requestAnimationFrame = window.__rafVero;
  });
}

// A tab takes its session's messages in the order they arrive, frames and events alike, also while no animation
// frame comes: a title set a while after some output (its frame has left first) finds that output in the screen's
// mirror.
async function ordineArrivo(p) {
  await apriScheda(p);
  await attendi(async () => /\$$/m.test(await testoSchermo(p)));
  await p.evaluate(() => {
    const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
    window.__rafVero = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 0;
    window.__titoli = [];
    let titolo = s.titolo;
    Object.defineProperty(s, 'titolo', {
      configurable: true,
      get: () => titolo,
      set: (v) => {
        titolo = v;
        const testo = s.schermo.celle.map((c) => Array.from({ length: c.length / 4 }, (_, x) => String.fromCodePoint(c[x * 4] || 32)).join(''));
        window.__titoli.push({ v, visto: testo.some((r) => r.includes('X-ordineY')) });
      },
    });
  });
  // The command's echo holds the pieces apart; only its output joins them.
  await p.keyboard.type("printf 'X%sY\\n' -ordine; sleep 0.3; printf '\\033]2;dopo\\007'\n", { delay: 5 });
  const titoli = await attendi(() => p.evaluate(() => window.__titoli.some((t) => t.v === 'dopo') && window.__titoli));
  verifica(titoli && titoli.find((t) => t.v === 'dopo').visto,
    `the output before a title is in the screen when the title comes, with no animation frame (${JSON.stringify(titoli)})`);
  await p.evaluate(() => {
    const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
    const titolo = s.titolo;
    delete s.titolo;
    s.titolo = titolo;
    window.requestAnimationFrame = window.__rafVero;
    document.querySelector('#schede .scheda[aria-selected=true] .x')?.click();
  });
}

// Notices sit fixed 14px from the bottom right corner of the window, the end banner shown or not.
async function avvisoEBanner(p, tema) {
  verifica(await attendi(() => p.evaluate(() => document.querySelectorAll('.finita .btn').length === 2)), `${tema}: the end banner's buttons`);
  await p.evaluate(() => window.__prove.avviso('Access denied. '.repeat(4), true));
  await attendi(() => p.evaluate(() => document.querySelectorAll('#avvisi .avviso').length > 0));
  // Past the notice's slide-in, whose start is 4px lower.
  await attendi(() => p.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')));
  const posto = await p.evaluate(() => {
    const scatola = document.querySelector('#avvisi').getBoundingClientRect();
    const ultimo = [...document.querySelectorAll('#avvisi .avviso')].pop().getBoundingClientRect();
    const w = document.documentElement.clientWidth;
    const h = document.documentElement.clientHeight;
    return { destra: w - scatola.right, basso: h - scatola.bottom, ultimoDestra: w - ultimo.right, ultimoBasso: h - ultimo.bottom,
      posizione: getComputedStyle(document.querySelector('#avvisi')).position };
  });
  verifica(posto.posizione === 'fixed' && posto.destra === 14 && posto.basso === 14 && posto.ultimoDestra === 14 &&
    posto.ultimoBasso === 14, `${tema}: the notice sits 14px from the bottom right corner beside the end banner (${JSON.stringify(posto)})`);
  await p.screenshot({ path: join(artefatti, `fine-avviso-${tema}.png`) });
}

const pausa = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for a page answer no longer than `ms`: a page whose main thread never comes back gives null, not a hang.
const entro = (promessa, ms) => Promise.race([promessa.catch(() => null), pausa(ms).then(() => null)]);

// Ends the active tab's session from the shell; its tab stays open with the end banner.
async function terminaAttiva(p) {
  await attendi(async () => /\$$/m.test(await testoSchermo(p)));
  await p.keyboard.type('exit\n', { delay: 5 });
  return attendi(() => p.evaluate(() => window.__S.schede.find((s) => s.id === window.__S.attiva)?.chiusa));
}

// The fourteen window sizes between 600 x 400 and 1400 x 850, large and small steps mixed as a hand dragging the
// corner back and forth makes them, ending on the largest, or on the smallest (`stretta`).
function misureFinestra(stretta) {
  const ordine = [0, 5, 10, 1, 6, 11, 2, 7, 12, 3, 8, 4, 9, 13];
  return ordine.map((i) => (stretta ? 13 - i : i)).map((i) => ({
    width: Math.round(600 + (800 * i) / 13), height: Math.round(400 + (450 * i) / 13),
  }));
}

// Tabs whose sessions ended, one live tab streaming random bytes (escape sequences among them: titles, resets, the
// alternate screen ...) and the window resized quickly: the page keeps answering. A click on home is seen within a
// bound after the last resize (the figure is printed: the goal is under a second on a quiet machine).
async function flussoEFinite(p, { finite = 3, comando = "tr -dc ' -~\\n\\033' </dev/urandom", stretta = false } = {}) {
  const nome = `${finite} ended tabs, \`${comando}\`, resizes ending at ${stretta ? '600x400' : '1400x850'}`;
  for (let i = 0; i < finite; i++) {
    if (!(await apriScheda(p)) || !(await terminaAttiva(p))) return verifica(false, `${nome}: ended tab ${i + 1}`);
  }
  if (!(await apriScheda(p))) return verifica(false, `${nome}: the live tab opens`);
  await attendi(async () => /\$$/m.test(await testoSchermo(p)));
  const viva = await attiva(p);
  await p.keyboard.type(`${comando}\n`, { delay: 2 });
  // The stream is on: the screen's mirror changes under it.
  await attendi(async () => (await testoSchermo(p)).length > 400, 10000);
  // For three seconds of the stream: the titles that reach the live tab, the display frames, and the page's layouts.
  // The page lays itself out for what it shows, once a frame at most, however many titles come between two frames.
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('Performance.enable');
  const layout = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
  await p.evaluate((id) => {
    const s = window.__S.schede.find((x) => x.id === id);
    const avanti = s.canale.onmessage;
    window.__conta = { titoli: 0, frame: 0 };
    s.canale.onmessage = (m) => {
      const b = new Uint8Array(m);
      if (b[0] === 2 && new TextDecoder().decode(b.subarray(1, 20)).includes('"titolo"')) window.__conta.titoli++;
      avanti(m);
    };
    const giro = () => {
      window.__conta.frame++;
      requestAnimationFrame(giro);
    };
    requestAnimationFrame(giro);
  }, viva);
  const prima = await layout();
  const contiPrima = await p.evaluate(() => ({ ...window.__conta }));
  await pausa(3000);
  const layoutFatti = (await layout()) - prima;
  const conti = await p.evaluate((c) => ({ titoli: window.__conta.titoli - c.titoli, frame: window.__conta.frame - c.frame }), contiPrima);
  verifica(conti.titoli > 0 && layoutFatti <= 2 * conti.frame + 20,
    `${nome}: ${conti.titoli} titles, ${conti.frame} display frames, ${layoutFatti} layouts in 3 s of the stream`);
  await cdp.detach();
  for (const m of misureFinestra(stretta)) {
    const inizio = Date.now();
    await entro(p.setViewportSize(m), 2000);
    await pausa(Math.max(0, 250 - (Date.now() - inizio)));
  }
  const ultimo = Date.now();
  // The click goes through the input pipeline of a page that may be busy: it is not awaited, its effect is.
  const clic = p.mouse.click(...(await entro(p.evaluate(() => {
    const r = document.querySelector('#schede .casa').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }), 20000) || [40, 20])).catch(() => {});
  const visto = await attendi(async () => (await entro(p.evaluate(() => window.__S.attiva === null), 2000)) === true, 30000);
  const ms = Date.now() - ultimo;
  verifica(visto, `${nome}: the page answers a click after the last resize (${visto ? `${ms} ms` : 'not within 30 s'})`);
  if (!visto) return false;
  await clic;
  await p.screenshot({ path: join(artefatti, `schede-flusso-${finite}${stretta ? '-stretta' : ''}.png`) });
  // Back on the live tab, Ctrl+C stops the stream and the shell answers again; every tab is then closed.
  await p.evaluate((id) => document.querySelectorAll('#schede .scheda:not(.casa)')[window.__S.schede.findIndex((s) => s.id === id)].click(), viva);
  await p.screenshot({ path: join(artefatti, `schede-flusso-${finite}${stretta ? '-stretta' : ''}-viva.png`) });
  await p.keyboard.press('Control+C');
  // The stream may have left any mode set (a character set that draws letters as lines among them): a reset first.
  await p.keyboard.type("printf '\\033c'; echo fine-$((2+3))\n", { delay: 5 });
  verifica(await attendi(async () => /^fine-5$/m.test(await testoSchermo(p)), 30000), `${nome}: the live tab's shell answers once the stream stops`);
  while ((await quante(p)) > 0) await p.evaluate(() => document.querySelector('#schede .scheda:not(.casa) .x').click());
  await p.setViewportSize({ width: 1100, height: 700 });
  return true;
}

// The page as the window shows it: its bridge takes the messages through the window's handler (vettore_finestra.js),
// every message queued while the page was busy in one turn. The machine saved before is there.
async function paginaComeFinestra(browser, guscio) {
  const contesto = await browser.newContext({ locale: 'en-US', colorScheme: 'dark', viewport: { width: 1100, height: 700 } });
  const p = await contesto.newPage();
  p.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
  await p.addInitScript({ path: fileURLToPath(new URL('./vettore_finestra.js', import.meta.url)) });
  await p.addInitScript({ content: guscio.ponte });
  await p.goto(`${guscio.base}/`);
  await attendi(() => p.evaluate(() => window.__S && window.__S.dati.macchine.length === 1));
  if (await dialogoAperto(p)) {
    await p.keyboard.press('Escape');
    await attendi(async () => !(await dialogoAperto(p)));
  }
  return p;
}

async function main() {
  const sshd = await avviaSshd();
  const browser = await lanciaChromium();
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-schede-'));
  const guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await apriPagina(browser, guscio, { colorScheme: 'dark' });
    await preparaMacchina(p, sshd);
    await ventiSchede(p);
    await tastiSchede(p);
    await chiudiTutte(p);
    await clicSuSchede(p);
    await larghezzeDopoMisure(p);
    await ordineArrivo(p);
    await fineNascosta(p);
    await avvisoEBanner(p, 'dark');
    await p.emulateMedia({ colorScheme: 'light' });
    await attendi(() => p.evaluate(() => document.documentElement.dataset.theme === 'light'));
    await avvisoEBanner(p, 'light');
    await p.context().close();
    // Over the window's way of handing messages to the page.
    const q = await paginaComeFinestra(browser, guscio);
    await flussoEFinite(q);
    // By hand: the same mix with bytes of every value, with eight ended tabs, and ending on a narrow window.
    if (process.env.TESSIVAR_FLUSSO_VARIANTI) {
      await flussoEFinite(q, { comando: 'head -c 50M /dev/urandom' });
      await flussoEFinite(q, { finite: 8 });
      await flussoEFinite(q, { stretta: true });
    }
    await q.context().close();
  } finally {
    await browser.close();
    guscio.ferma();
    sshd.ferma();
    rmSync(casa, { recursive: true, force: true });
  }
  return tuttoBene;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL schede: ${e.stack || e}`);
    process.exit(1);
  }
);
