// The pages and forms in headless Chromium over the test transport, against the real core, the keyring of the
// session and a loopback sshd: machines, Telnet and serial entries saved, edited and deleted through their forms and
// read back through `elenco`; the core's refusals keeping the form; search and filters; a snippet run in the newest
// tab; keys generated and imported, one authenticating a machine; a key in use; a trusted key forgotten; theme and
// accent kept across a restart of the core. Screenshots in both languages and themes go to the folder given.
// Usage: node moduli_chromium.mjs <tessivar executable> <folder for the screenshots>
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { avviaGuscio, lanciaChromium, apriPagina, testoSchermo, attendi, dialogoAperto, testoDialogo } from './pagina_aiuti.mjs';
import { avviaSshd, UTENTE, PASSWORD } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} moduli ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

const elenco = (p) => p.evaluate(() => window.__TESSIVAR__.invoke('elenco'));
const allarme = (p) => p.evaluate(() => {
  const a = document.querySelector('#dialogo .allarme');
  return a && !a.hidden ? a.textContent : '';
});
const avvisi = (p) => p.evaluate(() => [...document.querySelectorAll('#avvisi .avviso')].map((a) => a.textContent));
const nomiCarte = (p) => p.evaluate(() => [...document.querySelectorAll('#pagina .carta .testi b')].map((b) => b.textContent));
const chiuso = (p) => attendi(async () => !(await dialogoAperto(p)));
const foto = async (p, nome) => {
  await p.waitForTimeout(150);
  await p.screenshot({ path: join(artefatti, `${nome}.png`) });
};

async function vaiA(p, indice) {
  await p.evaluate(() => document.querySelector('.scheda.casa').click());
  await p.click(`#lato button:nth-child(${indice + 1})`);
}

async function compila(p, valori) {
  for (const [k, v] of Object.entries(valori)) {
    const tag = await p.evaluate((nome) => document.querySelector(`#dialogo [name="${nome}"]`).tagName, k);
    if (tag === 'SELECT') await p.selectOption(`#dialogo [name="${k}"]`, String(v));
    else await p.fill(`#dialogo [name="${k}"]`, String(v));
  }
}

const salva = (p) => p.click('#dialogo button[type=submit]');

// The core's refusal (or the form's own check) keeps the form open with what was typed, and says why.
async function rifiutato(p, valori, campo, testo) {
  await compila(p, valori);
  await salva(p);
  await attendi(async () => (await allarme(p)) !== '');
  const tenuto = await p.evaluate((k) => document.querySelector(`#dialogo [name="${k}"]`)?.value, campo);
  verifica((await dialogoAperto(p)) && (await allarme(p)) !== '' && tenuto === String(valori[campo]), `${testo}: the form stays with its text`);
}

async function macchine(p, sshd) {
  await p.click('#pagina .testa .btn.primario');
  await attendi(() => dialogoAperto(p));
  verifica((await p.$$eval('#dialogo .carta', (c) => c.map((x) => x.dataset.protocollo).join())) === 'ssh,telnet,seriale', 'the add chooser offers SSH, Telnet and serial');
  await foto(p, 'scelta-en-dark');
  await p.keyboard.press('Escape');
  verifica(await chiuso(p), 'Escape closes the chooser without a form');

  await p.click('#pagina .testa .btn.primario');
  await p.click('#dialogo [data-protocollo=ssh] .apri');
  await attendi(async () => (await testoDialogo(p)).startsWith('New SSH machine'));
  const porta = sshd.porta;
  verifica(await p.$('#dialogo .piede .btn.pericolo') === null, 'a new entry has no delete');
  await rifiutato(p, { name: 'x'.repeat(129), host: '127.0.0.1', port: porta, username: UTENTE }, 'name', 'a name over 128 characters');
  await rifiutato(p, { name: '   ' }, 'name', 'a blank name');
  await rifiutato(p, { name: 'prova-ssh', port: 0 }, 'port', 'port 0');
  await compila(p, { port: porta, password: PASSWORD, group: 'Laboratorio', riserve: '  uno.example \n\n due.example  ' });
  await foto(p, 'modulo-ssh-en-dark');
  await salva(p);
  verifica(await chiuso(p), 'a valid machine saves and the form closes');
  let m = (await elenco(p)).macchine.find((x) => x.name === 'prova-ssh');
  verifica(m && m.host === '127.0.0.1' && m.port === porta && m.username === UTENTE && m.haPassword === true &&
    m.group === 'Laboratorio' && m.fallbackHosts.join() === 'uno.example,due.example', 'the machine is in the archive as typed');

  // Edit: a password typed before switching to the agent method is sent all the same and replaces the saved one.
  const carta = '#pagina .carta:has(.testi b:text-is("prova-ssh"))';
  await p.click(`${carta} .azioni .btn:nth-child(2)`);
  await attendi(async () => (await testoDialogo(p)).startsWith('prova-ssh'));
  const etichetta = await p.$eval('#dialogo [name=password]', (e) => e.closest('label').textContent);
  verifica(await p.$('#dialogo .piede .btn.pericolo') !== null, 'editing offers delete');
  verifica(etichetta.includes('keep the saved one'), 'an edited machine with a saved password says the field can stay empty');
  await compila(p, { password: 'non-questa', authMethod: 'none', group: 'Produzione' });
  await salva(p);
  await chiuso(p);
  m = (await elenco(p)).macchine.find((x) => x.name === 'prova-ssh');
  verifica(m.authMethod === 'none' && m.group === 'Produzione' && m.haPassword === true, 'the edit is in the archive with a password');
  await p.click(`${carta} .azioni .btn:nth-child(2)`);
  await compila(p, { authMethod: 'password' });
  await salva(p);
  await chiuso(p);
  await p.click(`${carta} .apri`);
  await attendi(async () => (await testoDialogo(p)).startsWith('Unknown host'));
  await p.click('#dialogo .btn.primario');
  const chiesta = await attendi(async () => (await testoDialogo(p)).startsWith(`Password for ${UTENTE}@127.0.0.1`) ||
    (await p.evaluate(() => window.__S.schede.some((s) => s.vivo))), 15000);
  verifica(chiesta && (await dialogoAperto(p)),
    'the password typed for another method was sent: the saved one is replaced, so the open asks for a password');
  if (await dialogoAperto(p)) {
    await compila(p, { s: PASSWORD });
    await salva(p);
  }
  const vivo = await attendi(() => p.evaluate(() => window.__S.schede.some((s) => s.vivo)), 15000);
  verifica(vivo && !(await dialogoAperto(p)), 'the password typed in the question opens the machine');
  return m;
}

async function locali(p) {
  await vaiA(p, 0);
  await p.click('#pagina .testa .btn.primario');
  await p.click('#dialogo [data-protocollo=telnet] .apri');
  await attendi(async () => (await testoDialogo(p)).startsWith('New Telnet'));
  await rifiutato(p, { name: 'router', host: 'router.lan', port: 70000 }, 'port', 'Telnet port 70000');
  await compila(p, { port: 2323 });
  await salva(p);
  await chiuso(p);
  await p.click('#pagina .testa .btn.primario');
  await p.click('#dialogo [data-protocollo=seriale] .apri');
  await attendi(async () => (await testoDialogo(p)).startsWith('New serial'));
  await rifiutato(p, { name: 'console', percorso: '/dev/ttyUSB0', velocita: 9600, dati: 5, stop: 2 }, 'percorso', 'the core refusing 5 data bits with 2 stop bits');
  const rifiuto = await allarme(p);
  verifica(rifiuto === 'Serial port unavailable. configurazione seriale non valida: 5 bit di dati con 2 bit di stop non è supportato',
    `the refusal shows the serial text, then the core's detail as it came: ${rifiuto}`);
  await rifiutato(p, { velocita: 49, dati: 8, stop: 1 }, 'velocita', 'a speed of 49');
  await compila(p, { velocita: 9600 });
  await foto(p, 'modulo-seriale-en-dark');
  await salva(p);
  await chiuso(p);
  const l = (await elenco(p)).locali;
  verifica(l.length === 2 && l.some((c) => c.protocollo === 'telnet' && c.host === 'router.lan' && c.port === 2323) &&
    l.some((c) => c.protocollo === 'seriale' && c.percorso === '/dev/ttyUSB0' && c.velocita === 9600 && c.dati === 8 && c.stop === 1),
  'Telnet and serial entries are in the archive as typed');
  const sotto = await p.$$eval('#pagina .carta .testi small', (s) => s.map((x) => x.textContent));
  verifica(sotto.includes('router.lan:2323') && sotto.includes('/dev/ttyUSB0 9600'), `local subtitles: ${sotto.join(' | ')}`);

  // Edit then delete the Telnet entry through its form.
  const carta = (nome) => `#pagina .carta:has(.testi b:text-is("${nome}"))`;
  await p.click(`${carta('router')} .azioni .btn`);
  await compila(p, { name: 'router-2' });
  await salva(p);
  await chiuso(p);
  await p.click(`${carta('router-2')} .azioni .btn`);
  await p.click('#dialogo .piede .btn.pericolo');
  await attendi(async () => (await testoDialogo(p)).includes('router-2'));
  await p.click('#dialogo .piede .btn.pericolo');
  await chiuso(p);
  const rimasti = (await elenco(p)).locali.map((c) => c.name);
  verifica(rimasti.join() === 'console', `the Telnet entry was renamed, then deleted: ${rimasti.join()}`);
}

async function cercaEFiltri(p) {
  for (const [nome, host] of [['alfa', 'alfa.example'], ['beta', 'beta.example'], ['<b>gamma</b>', 'gamma.example']]) {
    await p.evaluate(({ nome, host }) => window.__TESSIVAR__.invoke('macchina_salva', {
      m: { id: null, name: nome, host, port: 2222, username: 'ops', authMethod: 'none', password: null, sshKeyId: null,
        group: 'Cloud', fallbackHosts: [], jumpHostProfileId: null },
    }), { nome, host });
  }
  await p.reload();
  await attendi(async () => (await nomiCarte(p)).length === 5);
  verifica((await nomiCarte(p)).includes('<b>gamma</b>'), 'a name with markup shows as text');
  await foto(p, 'home-en-dark');
  await p.click('#pagina input[type=search]');
  await p.keyboard.type('EXAMPL', { delay: 10 });
  await p.keyboard.press('ArrowLeft');
  await p.keyboard.press('ArrowLeft');
  await p.keyboard.type('x');
  const stato = await p.evaluate(() => {
    const c = document.activeElement;
    return { tipo: c.type, valore: c.value, caret: c.selectionStart, fine: c.selectionEnd };
  });
  verifica(stato.tipo === 'search' && stato.valore === 'EXAMxPL' && stato.caret === 5 && stato.fine === 5,
    `typing in the search keeps focus and caret: ${JSON.stringify(stato)}`);
  await p.fill('#pagina input[type=search]', '');
  await p.click('#pagina input[type=search]');
  await p.keyboard.type('TTYUSB');
  verifica((await nomiCarte(p)).join() === 'console', 'the search finds a serial port path, whatever the case');
  await p.fill('#pagina input[type=search]', '');
  await p.click('#pagina input[type=search]');
  await p.keyboard.type('TESSIVAR');
  verifica((await nomiCarte(p)).join() === 'prova-ssh', 'the search finds a user name, whatever the case');
  await p.fill('#pagina input[type=search]', '');
  await p.click('#pagina input[type=search]');
  await p.keyboard.press('Backspace');
  const filtri = await p.$$eval('#pagina .filtri .btn', (b) => b.map((x) => x.textContent));
  verifica(filtri[0] === 'All' && filtri.at(-1) === 'This PC only' && filtri.includes('Cloud') && filtri.includes('Produzione') &&
    new Set(filtri).size === filtri.length, `filter buttons: ${filtri.join()}`);
  await p.click('#pagina .filtri .btn:text-is("Cloud")');
  verifica((await nomiCarte(p)).join() === '<b>gamma</b>,alfa,beta', 'a group filter shows its machines and no local entry');
  await p.click('#pagina .filtri .btn:text-is("This PC only")');
  verifica((await nomiCarte(p)).join() === 'console', 'the local filter shows no machine');
  await p.click('#pagina .filtri .btn:text-is("All")');
}

async function chiavi(p, sshd, m) {
  await vaiA(p, 2);
  await p.click('#pagina .testa .btn.primario');
  await compila(p, { nome: 'chiave-pagina' });
  await salva(p);
  await chiuso(p);
  let k = (await elenco(p)).chiavi.find((x) => x.name === 'chiave-pagina');
  verifica(k && k.keyType === 'ed25519' && k.publicKeyOpenSSH.startsWith('ssh-ed25519 '), 'a key is generated from the keys page');
  writeFileSync(sshd.chiaviAutorizzate, k.publicKeyOpenSSH + '\n');

  // An encrypted OpenSSH key: the form asks for the passphrase and keeps the text.
  const cartella = mkdtempSync(join(tmpdir(), 'tessivar-chiave-'));
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'frase segreta', '-C', 'importata', '-f', join(cartella, 'k')]);
  const privata = readFileSync(join(cartella, 'k'), 'utf8');
  const pubblica = readFileSync(join(cartella, 'k.pub'), 'utf8').split(' ').slice(0, 2).join(' ');
  rmSync(cartella, { recursive: true, force: true });
  await p.click('#pagina .testa .btn:not(.primario)');
  await compila(p, { nome: 'importata', testo: privata });
  await salva(p);
  await attendi(async () => (await allarme(p)) !== '');
  verifica((await dialogoAperto(p)) && /passphrase/i.test(await allarme(p)) &&
    (await p.evaluate(() => document.activeElement.name)) === 'passphrase', 'an encrypted key asks for its passphrase');
  await compila(p, { passphrase: 'frase segreta' });
  await salva(p);
  await chiuso(p);
  const importata = (await elenco(p)).chiavi.find((x) => x.name === 'importata');
  verifica(importata && importata.publicKeyOpenSSH.startsWith(pubblica), 'the encrypted key is imported after the passphrase');
  await foto(p, 'chiavi-en-dark');

  // The machine switches to the generated key and opens with it.
  await vaiA(p, 0);
  await p.click('#pagina .carta:has(.testi b:text-is("prova-ssh")) .azioni .btn:nth-child(2)');
  const salti = await p.$$eval('#dialogo [name=jumpHostProfileId] option', (o) => o.map((x) => x.textContent));
  verifica(salti.join() === 'None,<b>gamma</b>,alfa,beta', `the jump hosts never offer the machine itself: ${salti.join()}`);
  await compila(p, { authMethod: 'privateKey' });
  await compila(p, { sshKeyId: k.id });
  await salva(p);
  await chiuso(p);
  m = (await elenco(p)).macchine.find((x) => x.name === 'prova-ssh');
  verifica(m.authMethod === 'privateKey' && m.sshKeyId === k.id, 'the machine names the generated key');
  await p.click('#pagina .carta:has(.testi b:text-is("prova-ssh")) .apri');
  const aperta = await attendi(() => p.evaluate(() => window.__S.schede.some((s) => s.vivo) || document.querySelector('#dialogo').open), 15000);
  verifica(aperta && !(await dialogoAperto(p)), 'the generated key authenticates the machine');

  // A key a machine still names stays.
  await vaiA(p, 2);
  await p.click('#pagina .voce:has(b:text-is("chiave-pagina")) .btn.pericolo');
  await p.click('#dialogo .piede .btn.pericolo');
  await attendi(async () => (await avvisi(p)).length > 0);
  k = (await elenco(p)).chiavi.find((x) => x.name === 'chiave-pagina');
  verifica(k && (await avvisi(p)).some((a) => /in use|uses/i.test(a)), `a key in use is kept: ${(await avvisi(p)).join(' | ')}`);
}

async function snippet(p) {
  await vaiA(p, 1);
  await p.click('#pagina .testa .btn.primario');
  await compila(p, { name: 'saluta', command: 'echo snippet-$((6*7))' });
  await salva(p);
  await chiuso(p);
  verifica((await elenco(p)).snippet.some((s) => s.name === 'saluta' && s.command === 'echo snippet-$((6*7))'), 'a snippet is saved');
  // A second tab on the same machine: the newest live one is the target.
  await vaiA(p, 0);
  await p.click('#pagina .carta:has(.testi b:text-is("prova-ssh")) .apri');
  await attendi(() => p.evaluate(() => window.__S.schede.filter((s) => s.vivo).length === 2), 15000);
  await p.waitForTimeout(500);
  await vaiA(p, 1);
  await p.click('#pagina .voce .btn:first-of-type');
  const testo = await testoDialogo(p);
  verifica(testo.includes('saluta') && testo.includes('prova-ssh'), `the confirmation names the target tab: ${testo.split('\n').join(' / ')}`);
  await p.click('#dialogo .piede .btn:last-child');
  const schermo = await attendi(async () => /^snippet-42$/m.test(await testoSchermo(p)));
  const ultima = await p.evaluate(() => window.__S.attiva === window.__S.schede[window.__S.schede.length - 1].id);
  verifica(schermo && ultima, 'the snippet runs in the newest tab, brought to the front');
  await vaiA(p, 1);
  await p.click('#pagina .voce .btn:nth-of-type(2)');
  await compila(p, { command: 'echo altro' });
  await salva(p);
  await chiuso(p);
  await foto(p, 'snippet-en-dark');
  verifica((await elenco(p)).snippet.some((s) => s.command === 'echo altro'), 'a snippet is edited');
}

// In a page with no tab: running a snippet asks for a session and sends nothing; then the snippet is deleted.
async function snippetSenzaSessione(p) {
  await p.click('#lato button:nth-child(2)');
  await p.click('#pagina .voce .btn:first-of-type');
  await attendi(async () => (await avvisi(p)).length > 0);
  verifica(!(await dialogoAperto(p)) && (await avvisi(p)).includes('Apri prima una sessione.'), 'a snippet without a live session asks for one');
  await p.click('#pagina .voce .btn.pericolo');
  await p.click('#dialogo .piede .btn.pericolo');
  await attendi(async () => (await elenco(p)).snippet.length === 0);
  verifica((await elenco(p)).snippet.length === 0, 'a snippet is deleted after the confirmation');
}

async function impostazioni(p, sshd) {
  await vaiA(p, 3);
  await foto(p, 'impostazioni-en-dark');
  const righe = await p.$$eval('#pagina .voce b', (b) => b.map((x) => x.textContent));
  verifica(righe.includes(`127.0.0.1:${sshd.porta}`), `the trusted key is listed: ${righe.join()}`);
  await p.click('#pagina .voce .btn.pericolo');
  await p.click('#dialogo .piede .btn.pericolo');
  await attendi(async () => (await elenco(p)).hostNoti.length === 0);
  verifica((await elenco(p)).hostNoti.length === 0, 'the trusted key is forgotten after the confirmation');
  await p.click('#pagina [data-tema=light]');
  await attendi(() => p.evaluate(() => document.documentElement.dataset.theme === 'light'));
  const prima = await p.evaluate(() => document.documentElement.style.getPropertyValue('--accent'));
  await p.click('#pagina [data-accento=ambra]');
  const accento = () => p.evaluate(() => document.documentElement.style.getPropertyValue('--accent'));
  verifica(await attendi(async () => (await accento()) !== prima), `the accent applies at once: ${prima} -> ${await accento()}`);
  const dati = await elenco(p);
  verifica(dati.tema === 'light' && dati.accento === 'ambra', 'theme and accent are stored');
  await foto(p, 'impostazioni-en-light');
}

async function main() {
  const sshd = await avviaSshd();
  const browser = await lanciaChromium();
  const casa = mkdtempSync(join(tmpdir(), 'tessivar-moduli-'));
  let guscio = await avviaGuscio(eseguibile, casa);
  try {
    const p = await apriPagina(browser, guscio);
    await attendi(() => dialogoAperto(p));
    await p.keyboard.press('Escape');
    await chiuso(p);
    await attendi(() => p.evaluate(() => !!window.__S));
    const m = await macchine(p, sshd);
    await locali(p);
    await cercaEFiltri(p);
    await chiavi(p, sshd, m);
    await snippet(p);
    await impostazioni(p, sshd);
    await p.context().close();

    // Italian, light, then a narrow window: the same data seen by another page.
    const it = await apriPagina(browser, guscio, { locale: 'it-IT', colorScheme: 'light' });
    await attendi(() => it.evaluate(() => !!window.__S && window.__S.dati.macchine.length > 0));
    await foto(it, 'home-it-light');
    await snippetSenzaSessione(it);
    await it.click('#lato button:nth-child(1)');
    await it.click('#pagina .carta .azioni .btn:nth-child(2)');
    await foto(it, 'modulo-ssh-it-light');
    await it.keyboard.press('Escape');
    await it.click('#lato button:nth-child(4)');
    await foto(it, 'impostazioni-it-light');
    await it.setViewportSize({ width: 760, height: 480 });
    await it.click('#lato button:nth-child(1)');
    await foto(it, 'home-it-stretta');
    await it.click('#pagina .testa .btn.primario');
    await it.click('#dialogo [data-protocollo=seriale] .apri');
    await attendi(() => it.evaluate(() => !!document.querySelector('#dialogo [name=percorso]')));
    await foto(it, 'modulo-seriale-it-stretta');
    await it.keyboard.press('Escape');
    await it.click('#lato button:nth-child(3)');
    await foto(it, 'chiavi-it-stretta');
    await it.context().close();

    guscio.ferma();
    guscio = await avviaGuscio(eseguibile, casa);
    const dopo = await apriPagina(browser, guscio, { colorScheme: 'dark' });
    await attendi(() => dopo.evaluate(() => !!window.__S && window.__S.dati.tema === 'light'));
    const stato = await dopo.evaluate(() => ({
      tema: document.documentElement.dataset.theme,
      accento: document.documentElement.style.getPropertyValue('--accent'),
    }));
    verifica(stato.tema === 'light' && stato.accento.trim() !== '', `theme and accent survive a restart: ${JSON.stringify(stato)}`);
    await dopo.click('#lato button:nth-child(4)');
    verifica((await dopo.$eval('#pagina [data-accento=ambra]', (b) => b.getAttribute('aria-pressed'))) === 'true', 'the stored accent is pressed after a restart');
    await dopo.context().close();
  } finally {
    await browser.close();
    guscio.ferma();
    sshd.ferma();
    rmSync(casa, { recursive: true, force: true });
  }
  void PASSWORD;
  return tuttoBene;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL moduli: ${e.stack || e}`);
    process.exit(1);
  }
);
