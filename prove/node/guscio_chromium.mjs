// Headless Chromium drives the real page against the real core over the shell's test transport: the bridge
// checks of controlli_ponte.js, the page's policy naming the bridge's origin, the token guarding the bridge, and
// the page handing nothing to the tests without the transport's test mark.
// Usage: node guscio_chromium.mjs <tessivar executable>
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { confronta } from './esiti_ponte.mjs';

const qui = dirname(fileURLToPath(import.meta.url));
const ARGOMENTI_CHROMIUM = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
];

function avviaGuscio(eseguibile, token, lavoro) {
  const env = { ...process.env, HOME: lavoro, XDG_DATA_HOME: join(lavoro, 'dati') };
  mkdirSync(env.XDG_DATA_HOME);
  delete env.DISPLAY;
  const figlio = spawn(eseguibile, ['--prova-ponte', token], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const righe = [];
  const porta = new Promise((ok, ko) => {
    const timer = setTimeout(() => ko(new Error('the shell did not report its port')), 20000);
    createInterface({ input: figlio.stdout }).on('line', (riga) => {
      const m = JSON.parse(riga);
      righe.push(m);
      if (m.porta) {
        clearTimeout(timer);
        ok(m.porta);
      }
    });
    figlio.on('exit', (codice) => ko(new Error(`the shell ended with ${codice}`)));
  });
  return { figlio, porta, righe };
}

// The status the server answers to a WebSocket upgrade request on `percorso`.
function statoUpgrade(porta, percorso) {
  return new Promise((ok, ko) => {
    const r = request({
      host: '127.0.0.1', port: porta, path: percorso,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                 'Sec-WebSocket-Key': randomBytes(16).toString('base64') },
    });
    r.on('upgrade', (res, socket) => { socket.destroy(); ok(res.statusCode); });
    r.on('response', (res) => { res.resume(); ok(res.statusCode); });
    r.on('error', ko);
    r.end();
  });
}

// Polls `condizione` until it holds; the bound is a guard against a hang, not a pace.
async function finche(condizione, ms = 60000) {
  for (const fine = Date.now() + ms; !condizione() && Date.now() < fine;) await new Promise((r) => setTimeout(r, 20));
}

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} chromium ${testo}`);
  return condizione;
}

// Presses on the drag regions: which ones move the window, and a double click that toggles maximise.
async function regioniDiTrascinamento(pagina, righe) {
  // Above the page (its welcome dialog closed first): the probes sit in a layer of their own.
  for (let i = 0; i < 50 && (await pagina.evaluate(() => document.querySelector('#dialogo')?.open)); i++) {
    await pagina.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 100));
  }
  await pagina.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', `<div id="sonde" style="position:fixed;left:0;top:0;z-index:100"></div>`);
    document.getElementById('sonde').insertAdjacentHTML('beforeend', `
      <div id="r1" data-tessivar-drag-region style="width:400px;height:30px"><span id="r1s">s</span><button id="r1b">b</button></div>
      <div id="r2" data-tessivar-drag-region="deep" style="width:400px;height:30px"><span id="r2s">s</span><button id="r2b">b</button></div>
      <div id="r3" data-tessivar-drag-region="false" style="width:400px;height:30px"><span id="r3s">s</span></div>
      <div id="r4" data-tessivar-drag-region style="width:400px;height:30px"><span id="r4t" role="tab">t</span><svg id="r4v" width="20" height="20"><rect width="20" height="20"/></svg></div>`);
  });
  const casi = [
    ['#r1', 'click', {}, ['inizia_trascinamento']],
    ['#r1', 'dblclick', {}, ['inizia_trascinamento', 'alterna_massimizzata']],
    ['#r1', 'click', { button: 'right' }, []],
    ['#r1s', 'click', {}, []],
    ['#r1b', 'click', {}, []],
    ['#r2s', 'click', {}, ['inizia_trascinamento']],
    ['#r2b', 'click', {}, []],
    ['#r3s', 'click', {}, []],
    ['#r4t', 'click', {}, []],
    ['#r4v rect', 'click', {}, []],
  ];
  let ok = true;
  for (const [selettore, azione, opzioni, attese] of casi) {
    const prima = righe.length;
    const dove = selettore === '#r1' ? { position: { x: 390, y: 15 } } : {};
    await pagina[azione](selettore, { ...dove, ...opzioni });
    await pagina.evaluate(() => window.__TESSIVAR__.invoke('prova_riporta', {}));  // everything before it has arrived
    await finche(() => righe.slice(prima).some((r) => r.prova));
    const viste = righe.slice(prima).filter((r) => r.finestra).map((r) => r.finestra);
    ok &= verifica(JSON.stringify(viste) === JSON.stringify(attese), `drag region ${azione} ${selettore}${opzioni.button ? ' ' + opzioni.button : ''}: ${JSON.stringify(viste)}`);
  }
  return ok;
}

// The page under the bridge alone, without the test mark that the transport puts before it, as a release window
// loads it: once its start-up has drawn the side navigation it has handed nothing out.
async function senzaSegno(browser, base, ponte) {
  const segno = 'window.__TESSIVAR_PROVE__ = true;\n';
  if (!verifica(ponte.includes(segno), 'the transport marks the page for the tests')) return false;
  const pagina = await browser.newPage();
  try {
    pagina.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
    await pagina.addInitScript({ content: ponte.replace(segno, '') });
    await pagina.goto(`${base}/`);
    let disegnata = false;
    for (let i = 0; i < 300 && !disegnata; i++) {
      disegnata = await pagina.evaluate(() => !!document.querySelector('#lato button'));
      if (!disegnata) await new Promise((r) => setTimeout(r, 100));
    }
    const consegnati = await pagina.evaluate(() => ['__S', '__prove'].filter((k) => k in window));
    return verifica(disegnata && consegnati.length === 0, `unmarked page hands out nothing: ${JSON.stringify(consegnati)}`);
  } finally {
    await pagina.close();
  }
}

async function main() {
  const token = randomBytes(24).toString('hex');
  const lavoro = mkdtempSync(join(tmpdir(), 'tessivar-chromium-'));
  const { figlio, porta: attesa, righe } = avviaGuscio(process.argv[2], token, lavoro);
  let browser;
  try {
    const porta = await attesa;
    const base = `http://127.0.0.1:${porta}`;
    let ok = true;
    ok &= verifica((await fetch(`${base}/__tessivar/ponte.js`)).status === 403, 'bridge script refused without the token');
    ok &= verifica((await fetch(`${base}/__tessivar/ponte.js?token=x${token.slice(1)}`)).status === 403, 'bridge script refused with a wrong token');
    ok &= verifica((await statoUpgrade(porta, '/__tessivar/ponte')) === 403, 'bridge refused without the token');
    ok &= verifica((await statoUpgrade(porta, `/__tessivar/ponte?token=${token}`)) === 101, 'bridge open with the token');

    const ponte = await (await fetch(`${base}/__tessivar/ponte.js?token=${token}`)).text();
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGOMENTI_CHROMIUM });
    const pagina = await browser.newPage();
    pagina.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
    await pagina.addInitScript({ content: ponte });
    await pagina.addInitScript({ content: readFileSync(join(qui, 'controlli_ponte.js'), 'utf8') });
    const risposta = await pagina.goto(`${base}/`);
    const politica = risposta.headers()['content-security-policy'] || '';
    ok &= verifica(politica.startsWith("default-src 'self'; img-src 'self' data:;") &&
                     politica.endsWith(`; connect-src ipc: ws://127.0.0.1:${porta}`), `policy ${politica}`);
    // Polled from here: waiting inside the page would need eval, which the page's policy refuses.
    let esiti;
    for (let i = 0; i < 300 && !esiti; i++) {
      esiti = await pagina.evaluate(() => window.__ESITI_PONTE__);
      if (!esiti) await new Promise((r) => setTimeout(r, 100));
    }
    ok &= confronta(esiti || { eccezione: 'the page reported nothing' }, 'chromium');

    // Links for a browser go to the system's URL opener (printed by the test transport); others stay in the page.
    await pagina.evaluate(() => {
      const casi = [
        ['https://example.org/a', '_blank', false],
        ['https://example.org/b', '', true],
        ['mailto:x@example.org', '_blank', false],
        ['file:///etc/passwd', '_blank', false],
        ['javascript:void(0)', '', true],
      ];
      for (const [href, target, ctrlKey] of casi) {
        const a = document.createElement('a');
        a.href = href;
        a.target = target;
        document.body.append(a);
        a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey }));
        a.remove();
      }
    });
    ok &= await regioniDiTrascinamento(pagina, righe);

    const prima = righe.length;
    await pagina.evaluate(async () => {
      const f = window.__TESSIVAR__.finestra;
      await f.minimize();
      await f.toggleMaximize();
      await f.close();
    });
    // The transport prints each call as it takes it; the lines may trail the answers.
    const azioniDa = () => righe.slice(prima).filter((r) => r.finestra).map((r) => r.finestra);
    await finche(() => azioniDa().length >= 3);
    const azioni = azioniDa();
    ok &= verifica(JSON.stringify(azioni) === JSON.stringify(['minimizza', 'alterna_massimizzata', 'chiudi']),
                   `window buttons ${JSON.stringify(azioni)}`);

    const apertiDa = () => righe.filter((r) => r.apri_url).map((r) => r.apri_url);
    await finche(() => apertiDa().length >= 3);
    const aperti = apertiDa();
    ok &= verifica(JSON.stringify(aperti) === JSON.stringify(['https://example.org/a', 'https://example.org/b', 'mailto:x@example.org']),
                   `links to the URL opener ${JSON.stringify(aperti)}`);
    await pagina.close();
    ok &= await senzaSegno(browser, base, ponte);
    return ok;
  } finally {
    if (browser) await browser.close();
    figlio.kill();
    rmSync(lavoro, { recursive: true, force: true });
  }
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL chromium: ${e.stack || e}`);
    process.exit(1);
  }
);
