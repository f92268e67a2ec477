// The real window under the caller's display, read through its probe (sonda_strada.js) and driven with xdotool:
// shared by the window's road test and the streaming tabs' bench.
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { attendi } from './pagina_aiuti.mjs';
import { UTENTE, PASSWORD } from './sshd.mjs';

export const xdo = (...a) => execFileSync('xdotool', a.map(String), { encoding: 'utf8' }).trim();
export const pausa = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the program with the probe. `w.visto` is the page's last report, `w.erroreSonda` the probe's last fault
// (kept apart: the reports that follow it would hide it), `w.quando(f, ms)` waits for a report that satisfies f.
export function avviaConSonda(eseguibile, { stderr = 'inherit', attesa = 15000, passo = 50 } = {}) {
  const sonda = fileURLToPath(new URL('./sonda_strada.js', import.meta.url));
  const figlio = spawn(eseguibile, ['--prova-script', sonda], { stdio: ['ignore', 'pipe', stderr] });
  const w = { figlio, visto: null, erroreSonda: null };
  createInterface({ input: figlio.stdout }).on('line', (riga) => {
    try {
      const m = JSON.parse(riga);
      if (m.prova && m.prova.errore) w.erroreSonda = m.prova.errore;
      else if (m.prova) w.visto = m.prova;
    } catch (e) {
      // not a report
    }
  });
  w.quando = (f, ms = attesa) => attendi(() => w.visto && f(w.visto), ms, passo);
  return w;
}

// Focuses the window and finds where the page's pixel (0, 0) lies in it (the pointer is moved and the page says
// where it saw it); then `clic(punto)` clicks at a point of the page and `tipo(testo)` types.
export async function guida(w, ritardoTasti) {
  const finestra = xdo('search', '--sync', '--onlyvisible', '--name', '^Tessivar$').split('\n')[0];
  xdo('windowfocus', '--sync', finestra);
  xdo('mousemove', '--window', finestra, 300, 300);
  await w.quando((v) => v.puntatore);
  const [dx, dy] = [300 - w.visto.puntatore[0], 300 - w.visto.puntatore[1]];
  return {
    finestra,
    dx,
    dy,
    async clic(punto) {
      xdo('mousemove', '--window', finestra, punto[0] + dx, punto[1] + dy);
      await pausa(80);
      xdo('click', 1);
    },
    tipo: (testo) => xdo('type', '--delay', ritardoTasti, testo),
  };
}

// Fills the open "New SSH machine" form: name "strada", the loopback server at `porta`, the test user's password.
export async function compilaSsh(tipo, porta) {
  await pausa(200);
  tipo('strada');
  xdo('key', 'Tab');
  tipo('127.0.0.1');
  xdo('key', 'Tab', 'ctrl+a');
  tipo(String(porta));
  xdo('key', 'Tab');
  tipo(UTENTE);
  xdo('key', 'Tab', 'Tab');
  tipo(PASSWORD);
  await pausa(200);
}

// Drags the window through fourteen sizes from 600 x 400 to 1400 x 850, out of order, 250 ms apart; returns when
// the last was asked for.
export async function trascina(finestra) {
  for (const i of [0, 5, 10, 1, 6, 11, 2, 7, 12, 3, 8, 4, 9, 13]) {
    const inizio = Date.now();
    xdo('windowsize', finestra, Math.round(600 + (800 * i) / 13), Math.round(400 + (450 * i) / 13));
    await pausa(Math.max(0, 250 - (Date.now() - inizio)));
  }
  return Date.now();
}
