// A real OpenID Connect provider (npm oidc-provider) for the tests, on a loopback port, and a scripted browser that
// signs a test user in with the authorization code and PKCE and gives back the provider's token answer.
//
// As a program:  node provider_oidc.mjs --porta 0 [--percorso /application/o/tessivar/] [--risorsa URL]
//   prints "issuer <url>" on one line once it listens; stops on SIGTERM.
// As a module:   avvia_provider({...}) starts one in this process; ottieni_token({issuer, utente}) signs in.
//
// The client is "tessivar": public, PKCE S256, redirect http://127.0.0.1:47991/oauth. Every login name is a user
// (the development login form takes any password); users whose name starts with "esterno" are not in the group
// "tessivar"; users whose name starts with "breve" get access tokens that live 2 s. Access tokens are JWTs
// (RFC 9068, "at+jwt") for the resource `risorsa`, carrying `auth_time`, `groups` and `client_id`.
import * as crypto from 'node:crypto';
import * as http from 'node:http';
import { fileURLToPath } from 'node:url';

// The library warns, as it should, that this is a development set-up (memory store, development login pages);
// for tests that is the point, so those lines are left out of the test logs.
const avvisa = console.warn;
console.warn = (...righe) => {
  if (typeof righe[0] === 'string' && righe[0].includes('oidc-provider WARNING')) return;
  avvisa(...righe);
};
const { default: Provider } = await import('oidc-provider');

export const CLIENT_ID = 'tessivar';
export const REDIRECT_URI = 'http://127.0.0.1:47991/oauth';
export const SCOPE = 'openid profile email offline_access';
export const RISORSA = 'https://sync.tessivar.test';

function gruppi(utente) {
  return utente.startsWith('esterno') ? ['altri'] : ['tessivar'];
}

function configurazione(risorsa) {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...privateKey.export({ format: 'jwk' }), kid: crypto.randomBytes(8).toString('hex'), use: 'sig', alg: 'RS256' };
  return {
    clients: [{
      client_id: CLIENT_ID,
      token_endpoint_auth_method: 'none',
      application_type: 'native',
      redirect_uris: [REDIRECT_URI],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    jwks: { keys: [jwk] },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    pkce: { required: () => true },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { openid: ['sub'], email: ['email'], profile: ['name', 'preferred_username'] },
    async findAccount(_ctx, id) {
      return {
        accountId: id,
        async claims() { return { sub: id, email: `${id}@esempio.test`, name: id, preferred_username: id }; },
      };
    },
    features: {
      devInteractions: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => risorsa,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({ scope: 'sync', audience: risorsa, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } } }),
      },
    },
    // Every sign-in grants what it asks for, without a consent page of its own beyond the development one.
    async loadExistingGrant(ctx) {
      const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      grant.addOIDCScope(SCOPE);
      grant.addResourceScope(risorsa, 'sync');
      await grant.save();
      return grant;
    },
    // The sign-in time and the groups travel in the access token, from the code or refresh token it came from.
    async extraTokenClaims(ctx, token) {
      if (token.kind !== 'AccessToken' || !token.accountId) return undefined;
      const { AuthorizationCode: codice, RefreshToken: rinnovo } = ctx.oidc.entities;
      const authTime = codice?.authTime ?? rinnovo?.authTime;
      return { ...(authTime ? { auth_time: authTime } : {}), groups: gruppi(token.accountId) };
    },
    ttl: {
      AccessToken: (_ctx, token) => (String(token.accountId ?? '').startsWith('breve') ? 2 : 600),
      AuthorizationCode: 60,
      IdToken: 600,
      RefreshToken: 86400,
      Grant: 86400,
      Session: 86400,
      Interaction: 600,
    },
    issueRefreshToken: async () => true,
    rotateRefreshToken: false,
  };
}

// Starts a provider on 127.0.0.1:porta (0: any free port); answers {issuer, chiudi}.
export async function avvia_provider({ porta = 0, percorso = '/application/o/tessivar/', risorsa = RISORSA } = {}) {
  const server = http.createServer();
  await new Promise((fatto) => server.listen(porta, '127.0.0.1', fatto));
  const issuer = `http://127.0.0.1:${server.address().port}${percorso}`;
  const provider = new Provider(issuer, configurazione(risorsa));
  if (process.env.PROVIDER_DEBUG) provider.on('server_error', (_c, e) => console.error('provider error', e));
  const gestore = provider.callback();
  const prefisso = percorso.replace(/\/$/, '');
  server.on('request', (req, res) => {
    if (!req.url.startsWith(`${prefisso}/`)) {
      res.writeHead(404).end();
      return;
    }
    req.originalUrl = req.url;
    req.url = req.url.slice(prefisso.length);
    gestore(req, res);
  });
  return { issuer, chiudi: () => new Promise((fatto) => { server.closeAllConnections(); server.close(fatto); }) };
}

// A minimal browser: a cookie jar and manual redirects.
class Browser {
  constructor() { this.cookie = new Map(); }

  async vai(url, opzioni = {}) {
    const intestazioni = { ...(opzioni.headers ?? {}) };
    if (this.cookie.size) intestazioni.cookie = [...this.cookie].map(([k, v]) => `${k}=${v}`).join('; ');
    const risposta = await fetch(url, { ...opzioni, headers: intestazioni, redirect: 'manual' });
    for (const riga of risposta.headers.getSetCookie()) {
      const [coppia] = riga.split(';');
      const uguale = coppia.indexOf('=');
      const nome = coppia.slice(0, uguale).trim();
      const valore = coppia.slice(uguale + 1).trim();
      if (/expires=Thu, 01 Jan 1970/i.test(riga) || valore === '') this.cookie.delete(nome);
      else this.cookie.set(nome, valore);
    }
    return risposta;
  }
}

function base64url(byte) { return Buffer.from(byte).toString('base64url'); }

async function scoperta(issuer) {
  const r = await fetch(new URL('.well-known/openid-configuration', issuer));
  if (!r.ok) throw new Error(`discovery ${r.status}`);
  return r.json();
}

// Runs the whole sign-in of `utente` and answers the token endpoint's JSON ({access_token, refresh_token,
// id_token, expires_in, ...}).
export async function ottieni_token({ issuer, utente, maxAge } = {}) {
  const meta = await scoperta(issuer);
  const verificatore = base64url(crypto.randomBytes(32));
  const sfida = base64url(crypto.createHash('sha256').update(verificatore).digest());
  const stato = base64url(crypto.randomBytes(12));
  const autorizza = new URL(meta.authorization_endpoint);
  const parametri = {
    response_type: 'code', client_id: CLIENT_ID, redirect_uri: REDIRECT_URI, scope: SCOPE, state: stato,
    nonce: base64url(crypto.randomBytes(12)), code_challenge: sfida, code_challenge_method: 'S256', prompt: 'consent',
  };
  if (maxAge !== undefined) parametri.max_age = String(maxAge);
  for (const [k, v] of Object.entries(parametri)) autorizza.searchParams.set(k, v);

  const browser = new Browser();
  let risposta = await browser.vai(autorizza.href);
  for (let passi = 0; passi < 12; passi += 1) {
    const dove = risposta.headers.get('location');
    if (dove) {
      const prossimo = new URL(dove, risposta.url || autorizza.href);
      if (prossimo.href.startsWith(REDIRECT_URI)) return scambia(meta, prossimo, stato, verificatore);
      risposta = await browser.vai(prossimo.href);
      continue;
    }
    const pagina = await risposta.text();
    const azione = /<form[^>]*action="([^"]+)"/.exec(pagina);
    if (!azione) throw new Error(`sign-in page without a form (status ${risposta.status}): ${pagina.slice(0, 300)}`);
    const campi = new URLSearchParams();
    for (const [tag] of pagina.matchAll(/<input[^>]*>/g)) {
      const nome = /name="([^"]*)"/.exec(tag);
      const valore = /value="([^"]*)"/.exec(tag);
      if (nome) campi.set(nome[1], valore ? valore[1] : '');
    }
    if (campi.has('login')) campi.set('login', utente);
    if (campi.has('password')) campi.set('password', 'qualsiasi');
    const url = new URL(azione[1].replace(/&amp;/g, '&'), meta.issuer);
    risposta = await browser.vai(url.href, {
      method: 'POST', body: campi.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
  }
  throw new Error('the sign-in did not reach the redirect');
}

async function scambia(meta, ritorno, stato, verificatore) {
  if (ritorno.searchParams.get('state') !== stato) throw new Error('state changed');
  const codice = ritorno.searchParams.get('code');
  if (!codice) throw new Error(`sign-in refused: ${ritorno.searchParams.get('error')}`);
  const corpo = new URLSearchParams({
    grant_type: 'authorization_code', code: codice, redirect_uri: REDIRECT_URI, client_id: CLIENT_ID, code_verifier: verificatore,
  });
  const r = await fetch(meta.token_endpoint, {
    method: 'POST', body: corpo.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`token endpoint ${r.status}: ${json.error}`);
  return json;
}

// The refresh grant, as the client sends it.
export async function rinnova_token({ issuer, refresh_token }) {
  const meta = await scoperta(issuer);
  const corpo = new URLSearchParams({ grant_type: 'refresh_token', refresh_token, client_id: CLIENT_ID, scope: SCOPE });
  const r = await fetch(meta.token_endpoint, {
    method: 'POST', body: corpo.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`token endpoint ${r.status}: ${json.error}`);
  return json;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (nome, predefinito) => {
    const i = process.argv.indexOf(`--${nome}`);
    return i > 0 ? process.argv[i + 1] : predefinito;
  };
  const { issuer, chiudi } = await avvia_provider({
    porta: Number(arg('porta', '0')), percorso: arg('percorso', '/application/o/tessivar/'), risorsa: arg('risorsa', RISORSA),
  });
  process.stdout.write(`issuer ${issuer}\n`);
  const ferma = () => chiudi().then(() => process.exit(0));
  process.on('SIGTERM', ferma);
  process.on('SIGINT', ferma);
}
