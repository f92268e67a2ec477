// A person's road in the real window, driven by synthetic X input (xdotool) under the display of the caller: start,
// add an SSH machine with a password through the form, open it, trust the host key, type echo and read the answer
// back from the page's mirror, then a middle click while another client owns both selections, then clicks on a
// tab's title, dot and close button with its title standing still and changing fast, then ended tabs
// and a tab streaming random escape sequences while the window is resized. The page tells where its buttons are
// through sonda_strada.js. Screenshots go to the folder given.
// Usage: node finestra_strada.mjs <tessivar executable> <folder for the screenshots>
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { avviaConSonda, compilaSsh, guida, pausa, trascina, xdo } from './finestra_guida.mjs';
import { avviaSshd } from './sshd.mjs';

const [eseguibile, artefatti] = process.argv.slice(2);
mkdirSync(artefatti, { recursive: true });
let tuttoBene = true;

function verifica(condizione, testo) {
  console.log(`${condizione ? 'ok  ' : 'FAIL'} strada ${testo}`);
  if (!condizione) tuttoBene = false;
  return condizione;
}

// Owns CLIPBOARD and PRIMARY under the test's display until killed; says "pronto" once both are its own.
const PROPRIETARIO_SELEZIONI = `
import tkinter
r = tkinter.Tk()
r.withdraw()
r.clipboard_clear()
r.clipboard_append('CCC-clipboard')
testo = 'PPP-primary'
for tipo in ('STRING', 'UTF8_STRING'):
    r.selection_handle(lambda inizio, quanti: testo[int(inizio):int(inizio) + int(quanti)], selection='PRIMARY', type=tipo)
r.selection_own(selection='PRIMARY')
r.update()
print('pronto', flush=True)
r.mainloop()
`;

function foto(nome) {
  execFileSync('bash', ['-c', 'xwd -root -silent | /usr/bin/convert xwd:- "$1"', 'foto', join(artefatti, `${nome}.png`)]);
}

async function main() {
  const sshd = await avviaSshd();
  const w = avviaConSonda(eseguibile);
  const { figlio, quando } = w;
  try {
    verifica(await quando((v) => v.dialogo !== null, 30000), 'the window starts with the welcome');
    const { finestra, dx, dy, clic, tipo } = await guida(w, 15);

    xdo('key', 'Escape');
    await quando((v) => v.dialogo === null && v.punti.aggiungi);
    await clic(w.visto.punti.aggiungi);
    await quando((v) => v.punti.ssh);
    await clic(w.visto.punti.ssh);
    verifica(await quando((v) => /^New SSH machine/.test(v.dialogo || '')), 'the SSH form opens');
    await compilaSsh(tipo, sshd.porta);
    foto('strada-modulo');
    xdo('key', 'Return');
    verifica(await quando((v) => v.dialogo === null && v.punti.carta), 'the machine is saved and its card shows');
    await pausa(200);
    foto('strada-home');
    await clic(w.visto.punti.carta);
    verifica(await quando((v) => /^Unknown host/.test(v.dialogo || '') && v.punti.primario), 'the host key question');
    await clic(w.visto.punti.primario);
    verifica(await quando((v) => v.schede.some((s) => s.vivo) && /\$$/m.test(v.schermo)), 'the tab opens on a shell prompt');
    tipo('echo ciao-$((6*7))');
    xdo('key', 'Return');
    verifica(await quando((v) => /^ciao-42$/m.test(v.schermo)), 'the answer of echo is on the screen');
    await pausa(200);
    foto('strada-echo');

    // Another client owns both selections, each holding a command line: a middle click on the screen sends nothing.
    const altro = spawn('python3', ['-c', PROPRIETARIO_SELEZIONI], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((r) => altro.stdout.once('data', r));
      const leggi = (sel) => execFileSync('python3', ['-c', `import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.selection_get(selection="${sel}", type="UTF8_STRING"))`], { encoding: 'utf8' }).trim();
      verifica(leggi('PRIMARY') === 'PPP-primary' && leggi('CLIPBOARD') === 'CCC-clipboard', 'another client owns both selections');
      tipo('echo X:');
      xdo('mousemove', '--window', finestra, w.visto.punti.tela[0] + dx, w.visto.punti.tela[1] + dy);
      await pausa(80);
      xdo('click', 2);
      tipo(':Y');
      xdo('key', 'Return');
      await quando((v) => /^X:.*:Y$/m.test(v.schermo));
      // A paste would have been sent before the next line's keys.
      tipo('echo fine-$((1+1))');
      xdo('key', 'Return');
      await quando((v) => /^fine-2$/m.test(v.schermo));
      verifica(/^X::Y$/m.test(w.visto.schermo) && !/CCC|PPP/.test(w.visto.schermo),
        `a middle click with both selections owned by another client sends nothing: ${JSON.stringify(w.visto.schermo.split('\n').filter((r) => /X:/.test(r)))}`);
      foto('strada-tasto-centrale');
    } finally {
      altro.kill();
    }

    // A click on a tab, held as long as a person holds it, on its title, its dot or its close button, shows the tab
    // (the close button closes it) within a second of the release, whether its title stands still or its session
    // sets one after another as fast as it can.
    const flussi = [['no stream', null], ['a title loop', "i=0; while :; do i=$((i+1)); printf '\\033]0;t%s\\007' $i; sleep 0.01; done"]];
    for (const [flusso, comando] of flussi) {
      const prima = w.visto.schede.length;
      await clic(w.visto.punti.casa);
      await quando((v) => v.attiva === null && v.punti.carta);
      await clic(w.visto.punti.carta);
      if (!verifica(await quando((v) => v.schede.length === prima + 1 && v.schede[prima].vivo && /\$$/m.test(v.schermo), 30000),
        `${flusso}: the tab opens on a prompt`)) break;
      const id = w.visto.attiva;
      if (comando) {
        tipo(comando);
        xdo('key', 'Return');
        const titoli = new Set();
        await quando((v) => titoli.add(v.schede.find((s) => s.id === id).titolo).size > 3);
      }
      for (const [punto, chiusa] of [['nome', false], ['punto', false], ['x', true]]) {
        await clic(w.visto.punti.casa);
        await quando((v) => v.attiva === null && v.punti[punto]);
        const dove = w.visto.punti[punto];
        xdo('mousemove', '--window', finestra, dove[0] + dx, dove[1] + dy);
        await pausa(80);
        xdo('mousedown', 1);
        await pausa(120);
        xdo('mouseup', 1);
        const fatto = await quando((v) => (chiusa ? !v.schede.some((s) => s.id === id) : v.attiva === id) &&
          v.clic.striscia >= v.clic.rilascio, 5000);
        const ms = fatto ? w.visto.clic.striscia - w.visto.clic.rilascio : null;
        verifica(fatto && ms <= 1000, `${flusso}, a click on the tab's ${{ nome: 'title text', punto: 'dot', x: 'close button' }[punto]}: ` +
          `the tab is ${chiusa ? 'closed' : 'shown'} (${fatto ? `${ms} ms after the release` : 'not within 5 s'})`);
      }
    }

    // Three more tabs from the home card whose sessions end (their banners shown, the tabs left open), one more
    // streaming random printable bytes, newlines and ESC (escape sequences of every kind: titles, resets, modes),
    // and the window dragged through fourteen sizes 250 ms apart: the page keeps answering, a click on home is
    // seen soon after the last size.
    const nuova = async () => {
      const prima = w.visto.schede.length;
      await clic(w.visto.punti.casa);
      await quando((v) => v.attiva === null && v.punti.carta);
      await clic(w.visto.punti.carta);
      return quando((v) => v.schede.length === prima + 1 && v.schede[prima].vivo && /\$$/m.test(v.schermo), 30000);
    };
    for (let i = 1; i <= 3; i++) {
      verifica(await nuova(), `ended tab ${i} opens on a prompt`);
      tipo('exit');
      xdo('key', 'Return');
      verifica(await quando((v) => v.schede[v.schede.length - 1].chiusa), `ended tab ${i}: its session ends, its tab stays`);
    }
    verifica(await nuova(), 'the streaming tab opens on a prompt');
    tipo("tr -dc ' -~\\n\\033' </dev/urandom");
    xdo('key', 'Return');
    await quando((v) => v.schermo.length > 400);
    const casa = w.visto.punti.casa;
    const ultimo = await trascina(finestra);
    await clic(casa);
    const risposta = await quando((v) => v.attiva === null, 30000);
    const ms = Date.now() - ultimo;
    foto('strada-flusso');
    verifica(risposta, `with ended tabs, random escapes and resizes the page answers a click on home (${risposta ? `${ms} ms after the last resize` : 'not within 30 s'})`);
  } finally {
    figlio.kill();
    sshd.ferma();
  }
  verifica(w.erroreSonda === null, `the probe read the page${w.erroreSonda ? `: ${w.erroreSonda}` : ''}`);
  return tuttoBene;
}

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL strada: ${e.stack || e}`);
    process.exit(1);
  }
);
