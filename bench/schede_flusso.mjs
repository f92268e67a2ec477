// Run by bench/schede_flusso.sh under its display: the window with ended tabs and tabs streaming
// `tr -dc ' -~\n\033' </dev/urandom`, driven by xdotool and read through the probe of the window's road test.
// Prints the load, the CPU of the program and of its web process over five seconds of the streams, and the time a
// click on home, then a click back on a streaming tab's name, takes after the last of fourteen sizes.
//   node schede_flusso.mjs <tessivar executable> <streaming tabs> <ended tabs>
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { attendi } from '../prove/node/pagina_aiuti.mjs';
import { avviaSshd, UTENTE, PASSWORD } from '../prove/node/sshd.mjs';

const [eseguibile, flussi, finite] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const xdo = (...a) => execFileSync('xdotool', a.map(String), { encoding: 'utf8' }).trim();
const pausa = (ms) => new Promise((r) => setTimeout(r, ms));
const carico = () => loadavg()[0].toFixed(1);

// Clock ticks of a process so far.
function tick(pid) {
  const campi = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const resto = campi.slice(campi.lastIndexOf(')') + 2).split(' ');
  return Number(resto[11]) + Number(resto[12]);
}

async function cpu(pids, ms) {
  const prima = pids.map(tick);
  const t = Date.now();
  await pausa(ms);
  const s = (Date.now() - t) / 1000;
  return pids.map((p, i) => `${Math.round(((tick(p) - prima[i]) / 100 / s) * 100)} %`);
}

async function main() {
  const sshd = await avviaSshd();
  const sonda = fileURLToPath(new URL('../prove/node/sonda_strada.js', import.meta.url));
  const figlio = spawn(eseguibile, ['--prova-script', sonda], { stdio: ['ignore', 'pipe', 'ignore'] });
  let visto = null;
  createInterface({ input: figlio.stdout }).on('line', (riga) => {
    try {
      const m = JSON.parse(riga);
      if (m.prova && !m.prova.errore) visto = m.prova;
    } catch (e) {
      // not a report
    }
  });
  const quando = (f, ms = 30000) => attendi(() => visto && f(visto), ms, 20);
  try {
    await quando((v) => v.dialogo !== null);
    const finestra = xdo('search', '--sync', '--onlyvisible', '--name', '^Tessivar$').split('\n')[0];
    xdo('windowfocus', '--sync', finestra);
    xdo('mousemove', '--window', finestra, 300, 300);
    await quando((v) => v.puntatore);
    const [dx, dy] = [300 - visto.puntatore[0], 300 - visto.puntatore[1]];
    const clic = async (punto) => {
      xdo('mousemove', '--window', finestra, punto[0] + dx, punto[1] + dy);
      await pausa(80);
      xdo('click', 1);
    };
    const tipo = (testo) => xdo('type', '--delay', 10, testo);
    xdo('key', 'Escape');
    await quando((v) => v.dialogo === null && v.punti.aggiungi);
    await clic(visto.punti.aggiungi);
    await quando((v) => v.punti.ssh);
    await clic(visto.punti.ssh);
    await quando((v) => /^New SSH machine/.test(v.dialogo || ''));
    await pausa(200);
    tipo('strada');
    xdo('key', 'Tab');
    tipo('127.0.0.1');
    xdo('key', 'Tab', 'ctrl+a');
    tipo(String(sshd.porta));
    xdo('key', 'Tab');
    tipo(UTENTE);
    xdo('key', 'Tab', 'Tab');
    tipo(PASSWORD);
    await pausa(200);
    xdo('key', 'Return');
    await quando((v) => v.dialogo === null && v.punti.carta);
    const nuova = async () => {
      const prima = visto.schede.length;
      await clic(visto.punti.casa);
      await quando((v) => v.attiva === null && v.punti.carta);
      await clic(visto.punti.carta);
      if (prima === 0) {
        await quando((v) => /^Unknown host/.test(v.dialogo || '') && v.punti.primario);
        await clic(visto.punti.primario);
      }
      return quando((v) => v.schede.length === prima + 1 && v.schede[prima].vivo && /\$$/m.test(v.schermo), 60000);
    };
    for (let i = 0; i < finite; i++) {
      if (!(await nuova())) throw new Error(`ended tab ${i + 1} did not open`);
      tipo('exit');
      xdo('key', 'Return');
      await quando((v) => v.schede[v.schede.length - 1].chiusa);
    }
    // A tab that does not open within a minute, the streams already running keeping the window busy, ends the
    // opening: the figures are for the streams that run.
    let aperti = 0;
    for (; aperti < flussi; aperti++) {
      if (!(await nuova())) break;
      tipo("tr -dc ' -~\\n\\033' </dev/urandom");
      xdo('key', 'Return');
      await quando((v) => v.schermo.length > 400);
    }
    const web = execFileSync('pgrep', ['-P', String(figlio.pid), '-f', 'WebKitWebProcess'], { encoding: 'utf8' }).trim().split('\n')[0];
    const [programma, pagina] = await cpu([figlio.pid, web], 5000);
    console.log(`load ${carico()}: ${aperti} of ${flussi} streaming tabs open, ${finite} ended; CPU over 5 s: program ${programma}, web process ${pagina}`);
    const casa = visto.punti.casa;
    for (const i of [0, 5, 10, 1, 6, 11, 2, 7, 12, 3, 8, 4, 9, 13]) {
      const inizio = Date.now();
      xdo('windowsize', finestra, Math.round(600 + (800 * i) / 13), Math.round(400 + (450 * i) / 13));
      await pausa(Math.max(0, 250 - (Date.now() - inizio)));
    }
    const ultimo = Date.now();
    await clic(casa);
    const aCasa = await quando((v) => v.attiva === null, 120000);
    console.log(`load ${carico()}: home shown ${aCasa ? `${Date.now() - ultimo} ms` : 'not within 120 s'} after the last resize`);
    const id = visto.schede[visto.schede.length - 1].id;
    await quando((v) => v.punti.nome);
    const t = Date.now();
    await clic(visto.punti.nome);
    const indietro = await quando((v) => v.attiva === id, 120000);
    console.log(`load ${carico()}: a streaming tab shown ${indietro ? `${Date.now() - t} ms` : 'not within 120 s'} after a click on its name`);
  } finally {
    figlio.kill();
    sshd.ferma();
  }
}

main().then(() => process.exit(0), (e) => {
  console.log(`schede_flusso: ${e.stack || e}`);
  process.exit(1);
});
