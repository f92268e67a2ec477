// The "system browser" of the sign-in tests: a small HTTP client with a cookie jar that follows the provider's
// redirects, submits its login and consent forms, and finally sends the redirect to the program's loopback
// listener.
//
//   node accesso_browser.mjs <authorization URL> [--utente NAME] [--rifiuta] [--nonce-altro]
//
// --rifiuta follows the provider's cancel link instead of signing in; --nonce-altro replaces the nonce of the
// authorization request, as a code obtained for another sign-in would carry. Exits 0 once the listener answered.
const [indirizzo] = process.argv.slice(2).filter((a, i, tutti) => !a.startsWith('--') && !(tutti[i - 1] === '--utente'));
const argomento = (nome, predefinito) => {
  const i = process.argv.indexOf(`--${nome}`);
  return i > 0 ? process.argv[i + 1] : predefinito;
};
const utente = argomento('utente', 'anna');
const rifiuta = process.argv.includes('--rifiuta');
const ritorno = 'http://127.0.0.1:47991/';

const biscotti = new Map();
async function vai(url, opzioni = {}) {
  const intestazioni = { ...(opzioni.headers ?? {}) };
  if (biscotti.size) intestazioni.cookie = [...biscotti].map(([k, v]) => `${k}=${v}`).join('; ');
  const risposta = await fetch(url, { ...opzioni, headers: intestazioni, redirect: 'manual' });
  for (const riga of risposta.headers.getSetCookie()) {
    const [coppia] = riga.split(';');
    const uguale = coppia.indexOf('=');
    const nome = coppia.slice(0, uguale).trim();
    const valore = coppia.slice(uguale + 1).trim();
    if (/expires=Thu, 01 Jan 1970/i.test(riga) || valore === '') biscotti.delete(nome);
    else biscotti.set(nome, valore);
  }
  return risposta;
}

const inizio = new URL(indirizzo);
if (process.argv.includes('--nonce-altro')) inizio.searchParams.set('nonce', 'un-altro-nonce-qualsiasi');
let url = inizio.href;
let risposta = await vai(url);
for (let passi = 0; passi < 20; passi += 1) {
  const dove = risposta.headers.get('location');
  if (dove) {
    url = new URL(dove, url).href;
    if (url.startsWith(ritorno)) {
      const finale = await fetch(url);
      await finale.text();
      process.exit(finale.ok ? 0 : 1);
    }
    risposta = await vai(url);
    continue;
  }
  const pagina = await risposta.text();
  if (rifiuta) {
    const annulla = /<a href="([^"]+\/abort)"/.exec(pagina);
    if (!annulla) throw new Error(`no cancel link (status ${risposta.status})`);
    url = new URL(annulla[1].replace(/&amp;/g, '&'), url).href;
    risposta = await vai(url);
    continue;
  }
  const azione = /<form[^>]*action="([^"]+)"/.exec(pagina);
  if (!azione) throw new Error(`page without a form (status ${risposta.status}): ${pagina.slice(0, 300)}`);
  const campi = new URLSearchParams();
  for (const [tag] of pagina.matchAll(/<input[^>]*>/g)) {
    const nome = /name="([^"]*)"/.exec(tag);
    const valore = /value="([^"]*)"/.exec(tag);
    if (nome) campi.set(nome[1], valore ? valore[1] : '');
  }
  if (campi.has('login')) campi.set('login', utente);
  if (campi.has('password')) campi.set('password', 'qualsiasi');
  url = new URL(azione[1].replace(/&amp;/g, '&'), url).href;
  risposta = await vai(url, {
    method: 'POST', body: campi.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
}
throw new Error('the sign-in did not reach the redirect');
