// The "system browser" of the sign-in tests: a small HTTP client with a cookie jar that follows the provider's
// redirects and submits its login and consent forms until the redirect reaches the program's loopback listener.
//
// As a program:  node accesso_browser.mjs <authorization URL> [--utente NAME] [--rifiuta] [--nonce-altro]
//   sends the final redirect to the listener and exits 0 once the listener answered.
// As a module:   segui_accesso(url, {utente, rifiuta}) answers the final redirect URL without opening it.
//
// --rifiuta follows the provider's cancel link instead of signing in; --nonce-altro replaces the nonce of the
// authorization request, as a code obtained for another sign-in would carry.
import { fileURLToPath } from 'node:url';

export const RITORNO = 'http://127.0.0.1:47991/';

class Browser {
  constructor() { this.biscotti = new Map(); }

  async vai(url, opzioni = {}) {
    const intestazioni = { ...(opzioni.headers ?? {}) };
    if (this.biscotti.size) intestazioni.cookie = [...this.biscotti].map(([k, v]) => `${k}=${v}`).join('; ');
    const risposta = await fetch(url, { ...opzioni, headers: intestazioni, redirect: 'manual' });
    for (const riga of risposta.headers.getSetCookie()) {
      const [coppia] = riga.split(';');
      const uguale = coppia.indexOf('=');
      const nome = coppia.slice(0, uguale).trim();
      const valore = coppia.slice(uguale + 1).trim();
      if (/expires=Thu, 01 Jan 1970/i.test(riga) || valore === '') this.biscotti.delete(nome);
      else this.biscotti.set(nome, valore);
    }
    return risposta;
  }
}

// The fields of the page's form, with the login filled in for `utente`.
function campi_del_modulo(pagina, utente) {
  const campi = new URLSearchParams();
  for (const [tag] of pagina.matchAll(/<input[^>]*>/g)) {
    const nome = /name="([^"]*)"/.exec(tag);
    const valore = /value="([^"]*)"/.exec(tag);
    if (nome) campi.set(nome[1], valore ? valore[1] : '');
  }
  if (campi.has('login')) campi.set('login', utente);
  if (campi.has('password')) campi.set('password', 'qualsiasi');
  return campi;
}

// Walks the sign-in from the authorization URL and answers the redirect to the loopback listener (a URL).
export async function segui_accesso(indirizzo, { utente = 'anna', rifiuta = false } = {}) {
  const browser = new Browser();
  let url = indirizzo;
  let risposta = await browser.vai(url);
  for (let passi = 0; passi < 20; passi += 1) {
    const dove = risposta.headers.get('location');
    if (dove) {
      url = new URL(dove, url).href;
      if (url.startsWith(RITORNO)) return new URL(url);
      risposta = await browser.vai(url);
      continue;
    }
    const pagina = await risposta.text();
    if (rifiuta) {
      const annulla = /<a href="([^"]+\/abort)"/.exec(pagina);
      if (!annulla) throw new Error(`no cancel link (status ${risposta.status})`);
      url = new URL(annulla[1].replace(/&amp;/g, '&'), url).href;
      risposta = await browser.vai(url);
      continue;
    }
    const azione = /<form[^>]*action="([^"]+)"/.exec(pagina);
    if (!azione) throw new Error(`page without a form (status ${risposta.status}): ${pagina.slice(0, 300)}`);
    url = new URL(azione[1].replace(/&amp;/g, '&'), url).href;
    risposta = await browser.vai(url, {
      method: 'POST', body: campi_del_modulo(pagina, utente).toString(),
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
  }
  throw new Error('the sign-in did not reach the redirect');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [indirizzo] = process.argv.slice(2).filter((a, i, tutti) => !a.startsWith('--') && tutti[i - 1] !== '--utente');
  const i = process.argv.indexOf('--utente');
  const inizio = new URL(indirizzo);
  if (process.argv.includes('--nonce-altro')) inizio.searchParams.set('nonce', 'un-altro-nonce-qualsiasi');
  const ritorno = await segui_accesso(inizio.href, {
    utente: i > 0 ? process.argv[i + 1] : 'anna', rifiuta: process.argv.includes('--rifiuta'),
  });
  const finale = await fetch(ritorno);
  await finale.text();
  process.exit(finale.ok ? 0 : 1);
}
