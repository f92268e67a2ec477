// The questions that guard the user, in headless Chromium over the test transport against the real core: a server's
// request to fill the clipboard (asked, refused, and dropped while another dialog is open), a middle click that
// pastes nothing, a host key that changed (loopback sshd), the Telnet warning
// (busybox telnetd on loopback), a serial tab's Break, DTR and RTS buttons (a socat pty pair); the serial and Telnet
// failures shown as the core sent them, in English and in Italian; then the look: drop-down lists in both themes and a stored accent the
// page does not know.
// Usage: node domande_chromium.mjs <tessivar executable> <folder for the screenshots>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readSync, closeSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { avviaGuscio, lanciaChromium, apriPagina, testoSchermo, attendi, dialogoAperto, testoDialogo, rispondiDomande } from './pagina_aiuti.mjs';
import { avviaSshd, portaLibera, UTENTE, PASSWORD } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} domande ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

const invoca = (p, nome, argomenti) => p.evaluate(([n, a]) => window.__TESSIVAR__.invoke(n, a), [nome, argomenti]);
const schedaAttiva = (p) => p.evaluate(() => {
  const s = window.__S.schede.find((x) => x.id === window.__S.attiva);
  return s ? { vivo: s.vivo, chiusa: s.chiusa } : null;
});
const schermoCon = (p, re) => attendi(async () => re.test(await testoSchermo(p)));

function figlio(comando, argomenti) {
  const f = spawn(comando, argomenti, { stdio: 'ignore' });
  return { ferma: () => f.kill() };
}

async function inizio(p) {
  await attendi(() => dialogoAperto(p));
  await p.keyboard.press('Escape');
  await attendi(async () => !(await dialogoAperto(p)));
}

const carta = (p, sigla) => p.locator('#pagina .carta', { has: p.locator('.sigla', { hasText: new RegExp(`^${sigla}$`) }) });

async function apriCarta(p, sigla) {
  await p.click('#schede .casa');
  await carta(p, sigla).locator('.apri').click();
}

// OSC 52 from the server: the user is asked; a refusal leaves the clipboard; a second request while the question is
// open is dropped, not queued behind it.
async function appunti(p) {
  const osc = (testo) => `\\033]52;c;$(printf ${testo} | base64)\\a`;
  await p.keyboard.type(`printf "${osc('segreto-1')}"\n`, { delay: 3 });
  await attendi(() => dialogoAperto(p));
  const testo = await testoDialogo(p);
  verifica(testo.startsWith('Copy to clipboard') && testo.includes('copy 9 characters'), `the clipboard question: ${JSON.stringify(testo)}`);
  await p.screenshot({ path: join(artefatti, 'appunti-dark.png') });
  await p.click('#dialogo .btn.primario');
  verifica(await attendi(async () => (await invoca(p, 'appunti_leggi')) === 'segreto-1'), 'allowed: the clipboard holds the text');

  await p.keyboard.type(`printf "${osc('altro')}"\n`, { delay: 3 });
  await attendi(() => dialogoAperto(p));
  await p.click('#dialogo .btn:not(.primario)');
  await attendi(async () => !(await dialogoAperto(p)));
  verifica((await invoca(p, 'appunti_leggi')) === 'segreto-1', 'refused: the clipboard keeps what it held');

  // Both requests reach the page before the marker is drawn.
  await p.keyboard.type(`printf "${osc('primo')}${osc('secondo')}"; echo segno-$((40+2))\n`, { delay: 3 });
  await schermoCon(p, /^segno-42$/m);
  verifica(await dialogoAperto(p), 'the first request is asked');
  await p.click('#dialogo .btn.primario');
  await attendi(async () => (await invoca(p, 'appunti_leggi')) === 'primo');
  verifica(!(await dialogoAperto(p)) && (await invoca(p, 'appunti_leggi')) === 'primo',
    'the request that came while a question was open is dropped');
}

// The centre of a cell of the active screen, in page coordinates.
function centroCella(p, x, y) {
  return p.evaluate(([x, y]) => {
    const sc = window.__S.schede.find((s) => s.id === window.__S.attiva).schermo;
    const r = sc.canvas.getBoundingClientRect();
    return { x: r.left + ((x + 0.5) * sc.cw) / sc.dpr, y: r.top + ((y + 0.5) * sc.ch) / sc.dpr };
  }, [x, y]);
}

// The middle button pastes nothing: neither selection, nor the paste WebKitGTK makes of its own for a middle click
// (imitated here: a paste event with the clipboard's text while the button is down). Selecting text fills neither.
async function tastoCentrale(p) {
  await p.keyboard.type('clear; echo segno-centrale-55\n', { delay: 3 });
  await schermoCon(p, /^segno-centrale-55$/m);
  const riga = (await testoSchermo(p)).split('\n').indexOf('segno-centrale-55');
  const da = await centroCella(p, 0, riga);
  const a = await centroCella(p, 16, riga);
  await p.mouse.move(da.x, da.y);
  await p.mouse.down();
  await p.mouse.move(a.x, a.y, { steps: 4 });
  await p.mouse.up();
  verifica((await invoca(p, 'appunti_leggi')) === 'primo', 'a selection leaves the clipboard as it was');

  // Both selections hold a command line (a page that names the primary selection reaches the clipboard at most).
  await invoca(p, 'appunti_scrivi', { testo: 'primaria-$((2*2))', selezione: 'primaria' });
  await invoca(p, 'appunti_scrivi', { testo: 'incollato-$((3*3))' });
  await p.evaluate(() => {
    const sc = window.__S.schede.find((s) => s.id === window.__S.attiva).schermo;
    window.__incollaDaSolo = new AbortController();
    window.addEventListener('mousedown', (e) => {
      if (e.button !== 1) return;
      const dati = new DataTransfer();
      dati.setData('text/plain', 'incollato-$((3*3))');
      sc.area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dati, bubbles: true, cancelable: true }));
    }, { signal: window.__incollaDaSolo.signal });
  });
  await p.keyboard.type('echo X:', { delay: 3 });
  await p.mouse.click(da.x, da.y, { button: 'middle' });
  await p.keyboard.type(':Y\n', { delay: 3 });
  await schermoCon(p, /^X:.*:Y$/m);
  // A paste would have been sent before the marker's line.
  await p.keyboard.type('echo fine-$((1+1))\n', { delay: 3 });
  await schermoCon(p, /^fine-2$/m);
  await p.evaluate(() => window.__incollaDaSolo.abort());
  const testo = await testoSchermo(p);
  verifica(/^X::Y$/m.test(testo) && !/incollato|primaria-/.test(testo), `a middle click sends nothing: ${JSON.stringify(testo)}`);
}

// A changed host key: refusing keeps the stored key and opens nothing; forgetting it asks the new key as unknown.
async function chiaveCambiata(p, sshd) {
  const vecchia = sshd.impronta;
  await p.keyboard.press('Control+Shift+KeyW');
  sshd.cambiaChiave();
  await apriCarta(p, 'SSH');
  await attendi(() => dialogoAperto(p));
  let testo = await testoDialogo(p);
  verifica(testo.startsWith('The server key has changed') && testo.includes(`127.0.0.1:${sshd.porta}`) && testo.includes(sshd.impronta),
    'the changed-key question names the host and the new fingerprint');
  await p.screenshot({ path: join(artefatti, 'chiave-cambiata-dark.png') });
  await p.click('#dialogo .btn:not(.pericolo)');
  await attendi(async () => !(await dialogoAperto(p)));
  const noti = async () => (await invoca(p, 'elenco')).hostNoti.map((h) => h.fingerprint).join();
  verifica(await attendi(() => p.evaluate(() => window.__S.schede.length === 0)) && (await noti()) === vecchia,
    'refused: no tab, the stored key unchanged');

  await apriCarta(p, 'SSH');
  await attendi(() => dialogoAperto(p));
  await p.click('#dialogo .btn.pericolo');
  await attendi(async () => (await testoDialogo(p)).startsWith('Unknown host'));
  testo = await testoDialogo(p);
  verifica(testo.includes(sshd.impronta), 'forgotten: the new key is asked as an unknown one');
  await p.click('#dialogo .btn.primario');
  verifica(await attendi(async () => (await schedaAttiva(p))?.vivo), 'trusted: the tab opens');
  verifica((await noti()) === sshd.impronta, 'the new key is stored in place of the old one');
  await p.keyboard.press('Control+Shift+KeyW');
}

// Telnet: a warning first; refusing opens nothing; accepting opens a tab marked unencrypted.
async function telnet(p) {
  const porta = await portaLibera();
  const telnetd = figlio('busybox', ['telnetd', '-F', '-b', `127.0.0.1:${porta}`, '-l', '/bin/sh']);
  try {
    await invoca(p, 'locale_salva', { m: { id: null, name: 'prova-telnet', host: '127.0.0.1', port: porta, protocollo: 'telnet' } });
    await p.reload();
    await attendi(() => p.evaluate(() => window.__S && window.__S.dati.locali.length === 1));
    await apriCarta(p, 'TEL');
    await attendi(() => dialogoAperto(p));
    const testo = await testoDialogo(p);
    verifica(testo.startsWith('Telnet is not encrypted') && testo.includes('anyone on the path can see them'),
      'the Telnet warning comes before connecting');
    await p.screenshot({ path: join(artefatti, 'telnet-avviso-dark.png') });
    await p.click('#dialogo .btn:not(.pericolo)');
    await attendi(async () => !(await dialogoAperto(p)));
    verifica(await p.evaluate(() => window.__S.schede.length === 0), 'refused: no tab');
    await apriCarta(p, 'TEL');
    await attendi(() => dialogoAperto(p));
    await p.click('#dialogo .btn.pericolo');
    verifica(await attendi(async () => (await schedaAttiva(p))?.vivo), 'accepted: the Telnet tab opens');
    const badge = await p.evaluate(() => document.querySelector('.sessione:not([hidden]) .badge.pericolo')?.textContent);
    verifica(badge === 'NOT ENCRYPTED', `the tab is marked unencrypted (${badge})`);
    await p.keyboard.type('echo telnet-$((6*7))\n', { delay: 5 });
    verifica(await schermoCon(p, /^telnet-42$/m), 'the Telnet session answers');
    await p.keyboard.press('Control+Shift+KeyW');
  } finally {
    telnetd.ferma();
  }
}

// A serial tab's line buttons: each click flips and shows the line's state and gives the screen back the focus;
// text typed goes out on the line.
async function seriale(p) {
  const cartella = mkdtempSync(join(tmpdir(), 'tessivar-pty-'));
  const [a, b] = [join(cartella, 'pty-a'), join(cartella, 'pty-b')];
  const socat = figlio('socat', [`pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`]);
  try {
    await attendi(() => existsSync(a) && existsSync(b));
    await invoca(p, 'locale_salva', { m: { id: null, name: 'prova-seriale', percorso: a, velocita: 115200, dati: 8,
      parita: 'nessuna', stop: 1, flusso: 'nessuno', protocollo: 'seriale' } });
    await p.reload();
    await attendi(() => p.evaluate(() => window.__S && window.__S.dati.locali.length === 2));
    await apriCarta(p, 'COM');
    verifica(await attendi(async () => (await schedaAttiva(p))?.vivo), 'the serial tab opens');
    const stato = () => p.evaluate(() => {
      const barra = document.querySelector('.sessione:not([hidden]) .strumenti');
      const bottoni = [...barra.querySelectorAll('.btn')].map((x) => [x.textContent, x.getAttribute('aria-pressed')]);
      return { bottoni, fuoco: document.activeElement?.matches('.sessione:not([hidden]) .schermo textarea') ?? false };
    });
    const primo = await stato();
    verifica(JSON.stringify(primo.bottoni) === JSON.stringify([['Break', null], ['DTR', 'true'], ['RTS', 'true']]),
      `Break, DTR and RTS, both lines on: ${JSON.stringify(primo.bottoni)}`);
    const casi = [
      ['DTR', [['Break', null], ['DTR', 'false'], ['RTS', 'true']]],
      ['RTS', [['Break', null], ['DTR', 'false'], ['RTS', 'false']]],
      ['DTR', [['Break', null], ['DTR', 'true'], ['RTS', 'false']]],
      ['Break', [['Break', null], ['DTR', 'true'], ['RTS', 'false']]],
    ];
    for (const [nome, atteso] of casi) {
      await p.locator('.sessione:not([hidden]) .strumenti .btn', { hasText: new RegExp(`^${nome}$`) }).click();
      const dopo = await attendi(async () => {
        const s = await stato();
        return s.fuoco && JSON.stringify(s.bottoni) === JSON.stringify(atteso) ? s : null;
      });
      verifica(dopo !== null, `${nome}: the lines shown ${JSON.stringify(atteso)}, the screen focused again`);
    }
    await p.screenshot({ path: join(artefatti, 'seriale-dark.png') });
    const fd = openSync(b, 'r');
    try {
      await p.keyboard.type('ciao');
      const buf = Buffer.alloc(16);
      const n = readSync(fd, buf, 0, 16, null);
      verifica(buf.subarray(0, n).toString().startsWith('c'), `typed text goes out on the line (${JSON.stringify(buf.subarray(0, n).toString())})`);
    } finally {
      closeSync(fd);
    }
    await p.keyboard.press('Control+Shift+KeyW');
  } finally {
    socat.ferma();
    rmSync(cartella, { recursive: true, force: true });
  }
}

// What the serial and Telnet sides report reaches the page as the engine's text, and the page shows it as it came:
// after the base text of the code for a failed command, alone in the end banner for a link that ends. A port that
// is not there, a line change the port refuses, a port that goes away under an open tab, and a Telnet port that
// refuses the connection.
const ERRORI_MOTORI = {
  en: {
    assente: (percorso) => `Serial port unavailable. ${percorso}: No such file or directory`,
    linea: 'Serial port unavailable. Inappropriate ioctl for device',
    rifiutata: 'Connection failed. Connection refused',
  },
  it: {
    assente: (percorso) => `Porta seriale non disponibile. ${percorso}: No such file or directory`,
    linea: 'Porta seriale non disponibile. Inappropriate ioctl for device',
    rifiutata: 'Connessione non riuscita. Connection refused',
  },
};
// The end of a lost port in the engine's own words, the same in both languages.
const PORTA_PERSA = /^porta persa: (Input\/output error|dispositivo scollegato)$/;

const testoFine = (p) =>
  p.evaluate(() => document.querySelector('.sessione:not([hidden]) .finita span')?.textContent ?? null);

async function apriPerNome(p, nome) {
  await p.click('#schede .casa');
  const nomeEsatto = p.locator('.testi b', { hasText: new RegExp(`^${nome}$`) });
  await p.locator('#pagina .carta', { has: nomeEsatto }).locator('.apri').click();
}

async function erroriMotori(p, lingua) {
  const attesi = ERRORI_MOTORI[lingua];
  const cartella = mkdtempSync(join(tmpdir(), 'tessivar-pty-'));
  const [a, b] = [join(cartella, 'pty-a'), join(cartella, 'pty-b')];
  const assente = join(cartella, 'nessuna');
  const seriale = (name, percorso) => invoca(p, 'locale_salva', { m: { id: null, name, percorso, velocita: 9600, dati: 8,
    parita: 'nessuna', stop: 1, flusso: 'nessuno', protocollo: 'seriale' } });
  const socat = figlio('socat', [`pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`]);
  try {
    await attendi(() => existsSync(a) && existsSync(b));
    await seriale(`assente-${lingua}`, assente);
    await seriale(`pty-${lingua}`, a);
    const chiusa = await portaLibera();
    await invoca(p, 'locale_salva', { m: { id: null, name: `rifiuta-${lingua}`, host: '127.0.0.1', port: chiusa, protocollo: 'telnet' } });
    await p.reload();
    await attendi(() => p.evaluate(() => !!document.querySelector('#pagina .carta')));
    if (await dialogoAperto(p)) await inizio(p);  // a page in a new browser context greets first

    await apriPerNome(p, `assente-${lingua}`);
    const fine = await attendi(() => testoFine(p));
    verifica(fine === attesi.assente(assente), `${lingua}: a missing port: ${JSON.stringify(fine)}`);
    await p.keyboard.press('Control+Shift+KeyW');

    await apriPerNome(p, `pty-${lingua}`);
    verifica(await attendi(async () => (await schedaAttiva(p))?.vivo), `${lingua}: the serial tab opens`);
    await p.locator('.sessione:not([hidden]) .strumenti .btn', { hasText: /^DTR$/ }).click();
    const avviso = await attendi(() => p.evaluate((t) =>
      [...document.querySelectorAll('#avvisi .avviso.male')].some((n) => n.textContent === t), attesi.linea));
    verifica(avviso, `${lingua}: a refused line change shows the base text and the system's text`);
    socat.ferma();
    const persa = await attendi(() => testoFine(p));
    verifica(PORTA_PERSA.test(persa ?? ''), `${lingua}: a port that goes away: ${JSON.stringify(persa)}`);
    await p.keyboard.press('Control+Shift+KeyW');

    await apriPerNome(p, `rifiuta-${lingua}`);
    await attendi(() => dialogoAperto(p));
    await p.click('#dialogo .btn.pericolo');
    const rifiutata = await attendi(() => testoFine(p));
    verifica(rifiutata === attesi.rifiutata, `${lingua}: a refused Telnet connection: ${JSON.stringify(rifiutata)}`);
    await p.keyboard.press('Control+Shift+KeyW');
  } finally {
    socat.ferma();
    rmSync(cartella, { recursive: true, force: true });
  }
}

// A drop-down list in each theme: the engine's colour scheme, the options on the tokens, and a field whose pixels
// are dark in the dark theme and light in the light one with text that stands out.
async function tendine(p, tema) {
  await p.emulateMedia({ colorScheme: tema });
  await attendi(() => p.evaluate((t) => document.documentElement.dataset.theme === t, tema));
  await p.click('#schede .casa');
  await carta(p, 'SSH').locator('.azioni .btn', { hasText: 'Edit' }).click();
  await attendi(() => dialogoAperto(p));
  const campo = p.locator('#dialogo select[name=authMethod]');
  const stile = await campo.evaluate((s) => {
    const c = getComputedStyle(s);
    const o = getComputedStyle(s.options[0]);
    const radice = getComputedStyle(document.documentElement);
    const colore = (v) => {
      const x = document.createElement('i');
      x.style.color = radice.getPropertyValue(v);
      document.body.append(x);
      const r = getComputedStyle(x).color;
      x.remove();
      return r;
    };
    return { schema: c.colorScheme, opzioni: o.backgroundColor === colore('--surface') && o.color === colore('--text') };
  });
  verifica(stile.schema === tema && stile.opzioni, `${tema}: the list takes the theme: ${JSON.stringify(stile)}`);
  const png = (await campo.screenshot({ path: join(artefatti, `tendina-${tema}.png`) })).toString('base64');
  await p.screenshot({ path: join(artefatti, `modulo-macchina-${tema}.png`) });
  const luce = await p.evaluate(async (dati) => {
    const img = new Image();
    img.src = `data:image/png;base64,${dati}`;
    await img.decode();
    const c = document.createElement('canvas');
    [c.width, c.height] = [img.width, img.height];
    const x = c.getContext('2d');
    x.drawImage(img, 0, 0);
    const d = x.getImageData(0, 0, c.width, c.height).data;
    const l = [];
    for (let i = 0; i < d.length; i += 4) l.push((0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]) / 255);
    l.sort((a, b) => a - b);
    return { mediana: l[l.length >> 1], min: l[0], max: l[l.length - 1] };
  }, png);
  const fondo = tema === 'dark' ? luce.mediana < 0.2 : luce.mediana > 0.8;
  verifica(fondo && luce.max - luce.min > 0.5, `${tema}: the field's pixels follow the theme, its text stands out: ${JSON.stringify(luce)}`);
  await p.keyboard.press('Escape');
  await attendi(async () => !(await dialogoAperto(p)));
}

// A stored accent no preset has: teal's colours apply and no swatch shows as pressed.
async function accentoIgnoto(p) {
  await invoca(p, 'preferenza', { chiave: 'app.accento', valore: 'viola-x' });
  await p.reload();
  await attendi(() => p.evaluate(() => window.__S && window.__S.dati.accento === 'viola-x'));
  await p.click('#lato button:nth-child(4)');
  const premuti = await p.$$eval('.tavolozza .colore[aria-pressed=true]', (c) => c.length);
  const accento = await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  verifica(premuti === 0 && accento === '#0B6F60', `an unknown accent: teal applied (${accento}), no swatch pressed (${premuti})`);
}

async function main() {
  const sshd = await avviaSshd();
  const browser = await lanciaChromium();
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-domande-'));
  const guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await apriPagina(browser, guscio, { colorScheme: 'dark' });
    await inizio(p);
    await invoca(p, 'macchina_salva', {
      m: { id: null, name: 'prova-domande', host: '127.0.0.1', port: sshd.porta, username: UTENTE, authMethod: 'password',
        password: PASSWORD, sshKeyId: null, group: null, fallbackHosts: [], jumpHostProfileId: null },
    });
    await p.reload();
    await attendi(() => p.evaluate(() => window.__S && window.__S.dati.macchine.length === 1));
    await apriCarta(p, 'SSH');
    await rispondiDomande(p, { host: 'Unknown host', verifica, soloAttiva: true });
    verifica(await attendi(async () => (await schedaAttiva(p))?.vivo), 'the SSH tab opens');
    await schermoCon(p, /\$$/m);
    await appunti(p);
    await tastoCentrale(p);
    await chiaveCambiata(p, sshd);
    await telnet(p);
    await seriale(p);
    await erroriMotori(p, 'en');
    await tendine(p, 'dark');
    await tendine(p, 'light');
    await accentoIgnoto(p);
    await p.context().close();
    const italiana = await apriPagina(browser, guscio, { locale: 'it-IT', colorScheme: 'dark' });
    await erroriMotori(italiana, 'it');
    await italiana.context().close();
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
    console.log(`FAIL domande: ${e.stack || e}`);
    process.exit(1);
  }
);
