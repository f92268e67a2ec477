// Reads the rounds prove/node/stress_finestra.js reported (one {"prova": {...}} line each) and checks them: rounds
// were run, none saw a wrong answer, the last one closed the window. Usage: node esiti_stress.mjs <output file>
import { readFileSync } from 'node:fs';

const giri = readFileSync(process.argv[2], 'utf8')
  .split('\n')
  .filter((r) => r.startsWith('{'))
  .map((r) => JSON.parse(r).prova)
  .filter((p) => p && typeof p.giro === 'number');
const somma = (k) => giri.reduce((n, g) => n + g[k], 0);
const errori = giri.flatMap((g) => g.errori);
console.log(
  `stress: ${giri.length} rounds (page loads), ${somma('risposte')} answers, ${somma('rifiuti')} refusals, ` +
    `${somma('messaggi')} channel messages, ${somma('tasti')} keys seen by the page, ` +
    `${giri.filter((g) => g.quiete_ms > 0).length} rounds woken after ${(somma('quiete_ms') / 1000).toFixed(1)} s quiet, ` +
    `${giri.length ? giri[giri.length - 1].secondi : 0} s, ${giri.length ? giri[giri.length - 1].scelte_aperte : 0} ` +
    'file choosers open at the close'
);
if (process.env.STRESS_DETTAGLIO) for (const g of giri) console.log(JSON.stringify(g));
let bene = true;
const verifica = (c, testo) => {
  console.log(`${c ? 'ok  ' : 'FAIL'} stress ${testo}`);
  if (!c) bene = false;
};
verifica(giri.length >= 3, 'the page went through several reloads');
verifica(errori.length === 0, `every answer reached its own round ${errori.slice(0, 5).join('; ')}`);
verifica(giri.length > 0 && giri[giri.length - 1].fine, 'the last round closed the window');
verifica(somma('messaggi') > 0 && somma('risposte') > 0, 'messages and answers flowed');
verifica(giri.some((g) => g.quiete_ms > 0), 'some rounds woke after lying quiet');
process.exit(bene ? 0 : 1);
