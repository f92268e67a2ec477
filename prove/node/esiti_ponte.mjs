// What controlli_ponte.js must report, whatever carries the bridge. Run as a script with a file of output lines,
// it checks the line {"prova": ...} that the window printed.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const attese = {
  ponte: true,
  modulo: true,
  avvio: true,
  avvio_chiavi: ['benvenuto', 'errore', 'lingua', 'prove', 'sistema', 'versione'],
  avvio_prove: false,
  aggancio: true,
  ascolto: true,
  evento: true,
  canale: true,
  appunti: 'appunti ✓ 1',
  appunti_intatti: 'appunti ✓ 1',
  script_in_linea_rifiutato: true,
  rifiuto_acl: 'Command plugin:window|maximize not allowed by ACL',
  rifiuto_opener: 'Command plugin:opener|open_url not allowed by ACL',
  ignoto: 'Command comando_inesistente not found',
};

// Prints one line per check; answers whether all passed.
export function confronta(esiti, etichetta, altre = {}) {
  let ok = true;
  if (esiti.eccezione) console.log(`FAIL ${etichetta}: ${esiti.eccezione}`);
  for (const [k, v] of Object.entries({ ...attese, ...altre })) {
    const pass = JSON.stringify(esiti[k]) === JSON.stringify(v);
    ok = ok && pass;
    console.log(`${pass ? 'ok  ' : 'FAIL'} ${etichetta} ${k}: ${JSON.stringify(esiti[k])}`);
  }
  return ok;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const riga = readFileSync(process.argv[2], 'utf8')
    .split('\n')
    .find((r) => r.includes('"prova"'));
  // The window also opens at its initial inner size and keeps the page on its origin.
  const soloFinestra = { dimensioni: [1240, 800], navigazione_bloccata: true };
  process.exit(riga && confronta(JSON.parse(riga).prova, 'finestra', soloFinestra) ? 0 : 1);
}
