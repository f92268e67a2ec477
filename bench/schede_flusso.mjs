// Run by bench/schede_flusso.sh under its display: the window with ended tabs and tabs streaming
// `tr -dc ' -~\n\033' </dev/urandom`, driven by xdotool and read through the probe of the window's road test.
// Prints the load, the CPU of the program and of its web process over five seconds of the streams (and how much of
// that time their main threads ran and waited for a CPU), and the time a click on home, then a click back on a
// streaming tab's name, takes after the last of fourteen sizes.
//   node schede_flusso.mjs <tessivar executable> <streaming tabs> <ended tabs>
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { avviaConSonda, compilaSsh, guida, pausa, trascina, xdo } from '../prove/node/finestra_guida.mjs';
import { avviaSshd } from '../prove/node/sshd.mjs';

const [eseguibile, flussi, finite] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const carico = () => loadavg()[0].toFixed(1);

// Clock ticks of a process so far.
function tick(pid) {
  const campi = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const resto = campi.slice(campi.lastIndexOf(')') + 2).split(' ');
  return Number(resto[11]) + Number(resto[12]);
}

// Nanoseconds a thread has run and has waited, runnable, for a CPU so far.
function pianificato(pid) {
  const [corsa, attesa] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ').map(Number);
  return [corsa, attesa];
}

// The CPU of each process over `ms`, and of its main thread (the program's GTK thread, the web process's page) the
// share of that time it ran and the share it waited for a CPU while it could run.
async function cpu(pids, ms) {
  const prima = pids.map(tick);
  const prima_fili = pids.map(pianificato);
  const t = Date.now();
  await pausa(ms);
  const s = (Date.now() - t) / 1000;
  return pids.map((p, i) => {
    const [corsa, attesa] = pianificato(p).map((v, j) => Math.round((v - prima_fili[i][j]) / 1e7 / s));
    return `${Math.round(((tick(p) - prima[i]) / 100 / s) * 100)} % (main thread ran ${corsa} %, waited for a CPU ${attesa} %)`;
  });
}

async function main() {
  const sshd = await avviaSshd();
  // HOST_CPU=<list>: the server and the streams it starts on those processors only, as hosts elsewhere would be,
  // so that the figures are the window's own (run the bench itself under taskset on the other processors).
  if (process.env.HOST_CPU)
    execFileSync('taskset', ['-a', '-cp', process.env.HOST_CPU, readFileSync(`${sshd.cartella}/sshd.pid`, 'utf8').trim()], { stdio: 'ignore' });
  const w = avviaConSonda(eseguibile, { stderr: 'ignore', attesa: 30000, passo: 20 });
  const { figlio, quando } = w;
  try {
    await quando((v) => v.dialogo !== null);
    const { finestra, clic, tipo } = await guida(w, 10);
    xdo('key', 'Escape');
    await quando((v) => v.dialogo === null && v.punti.aggiungi);
    await clic(w.visto.punti.aggiungi);
    await quando((v) => v.punti.ssh);
    await clic(w.visto.punti.ssh);
    await quando((v) => /^New SSH machine/.test(v.dialogo || ''));
    await compilaSsh(tipo, sshd.porta);
    xdo('key', 'Return');
    await quando((v) => v.dialogo === null && v.punti.carta);
    const nuova = async () => {
      const prima = w.visto.schede.length;
      await clic(w.visto.punti.casa);
      await quando((v) => v.attiva === null && v.punti.carta);
      await clic(w.visto.punti.carta);
      if (prima === 0) {
        await quando((v) => /^Unknown host/.test(v.dialogo || '') && v.punti.primario);
        await clic(w.visto.punti.primario);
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
    const casa = w.visto.punti.casa;
    const ultimo = await trascina(finestra);
    await clic(casa);
    const aCasa = await quando((v) => v.attiva === null, 120000);
    console.log(`load ${carico()}: home shown ${aCasa ? `${Date.now() - ultimo} ms` : 'not within 120 s'} after the last resize`);
    const id = w.visto.schede[w.visto.schede.length - 1].id;
    await quando((v) => v.punti.nome);
    const t = Date.now();
    await clic(w.visto.punti.nome);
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
