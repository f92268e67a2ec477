// A real OpenID Connect provider (npm oidc-provider) for the tests, on a loopback port, and the sign-in of a test
// user by the scripted browser (accesso_browser.mjs) with the authorization code and PKCE.
//
// As a program:  node provider_oidc.mjs [--porta N] [--percorso /application/o/tessivar/] [--risorsa URL]
//                                       [--chiavi-estranee]
//   prints "issuer <url>" on one line once it listens; stops on SIGTERM.
// As a module:   avvia_provider({...}) starts one in this process; ottieni_token({issuer, utente}) signs in.
//
// The client "tessivar" is public, with PKCE S256 required and the loopback redirect http://127.0.0.1:47991/oauth.
// The provider drops "offline_access" unless the authorization asks for consent, so every authorization of this
// client gets the consent step added (the browser submits the login and the consent forms) and a refresh token
// follows. Identity tokens carry email and name; "auth_time" follows "max_age=0". Every login name is a user (the
// development login form takes any password); users whose name starts with "esterno" are not in the group
// "tessivar"; users whose name starts with "breve" get access tokens that live 2 s. Access tokens are JWTs
// (RFC 9068, "at+jwt") for the resource `risorsa`, carrying `auth_time`, `groups` and `client_id`.
//
// Test switches: with --chiavi-estranee the published key set holds another key under the same key id, so every
// token looks signed by a stranger; POST /prova/rinnovo?attivo=0 (or 1) stops (or resumes) issuing refresh tokens.
import * as crypto from 'node:crypto';
import * as http from 'node:http';
import { fileURLToPath } from 'node:url';
import { segui_accesso } from './accesso_browser.mjs';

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

function chiave(kid) {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid, use: 'sig', alg: 'RS256' };
}

// `stato.rinnovo`: whether refresh tokens are issued (the switch /prova/rinnovo).
function configurazione(risorsa, firma, stato) {
  return {
    clients: [{
      client_id: CLIENT_ID,
      token_endpoint_auth_method: 'none',
      application_type: 'native',
      redirect_uris: [REDIRECT_URI],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    jwks: { keys: [firma] },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    pkce: { required: () => true },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { openid: ['sub'], email: ['email'], profile: ['name', 'preferred_username'] },
    conformIdTokenClaims: false,
    async findAccount(_ctx, id) {
      return {
        accountId: id,
        async claims() { return { sub: id, email: `${id}@esempio.test`, name: `Utente ${id}`, preferred_username: id }; },
      };
    },
    features: {
      devInteractions: { enabled: true },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => risorsa,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({ scope: 'sync', audience: risorsa, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } } }),
      },
    },
    // Every sign-in grants what it asks for and the sync server's resource.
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
    rotateRefreshToken: true,
    issueRefreshToken: async (_ctx, client, codice) =>
      stato.rinnovo && client.grantTypeAllowed('refresh_token') && codice.scopes.has('offline_access'),
  };
}

// The consent step for this client: an authorization without prompt=consent gets it.
function aggiungi_consenso(provider) {
  provider.use(async (ctx, next) => {
    if (ctx.path === '/auth' && ctx.method === 'GET' && ctx.query.client_id === CLIENT_ID) {
      const prompt = new Set(String(ctx.query.prompt ?? '').split(' ').filter(Boolean));
      if (!prompt.has('consent')) {
        prompt.add('consent');
        ctx.query = { ...ctx.query, prompt: [...prompt].join(' ') };
      }
    }
    await next();
  });
}

// Starts a provider on 127.0.0.1:porta (0: any free port); answers {issuer, chiudi}.
export async function avvia_provider({
  porta = 0, percorso = '/application/o/tessivar/', risorsa = RISORSA, chiaviEstranee = false,
} = {}) {
  const server = http.createServer();
  // Idle connections are kept far longer than Node's 5 s: a client whose reuse timer fires late on a busy machine
  // would otherwise send its next request on a connection the server is closing, and that request fails.
  server.keepAliveTimeout = 120000;
  server.headersTimeout = 121000;
  await new Promise((fatto) => server.listen(porta, '127.0.0.1', fatto));
  const issuer = `http://127.0.0.1:${server.address().port}${percorso}`;
  const kid = crypto.randomBytes(8).toString('hex');
  const stato = { rinnovo: true };
  const provider = new Provider(issuer, configurazione(risorsa, chiave(kid), stato));
  if (process.env.PROVIDER_DEBUG) provider.on('server_error', (_c, e) => console.error('provider error', e));
  aggiungi_consenso(provider);
  const gestore = provider.callback();
  const prefisso = percorso.replace(/\/$/, '');
  const estranee = chiaviEstranee
    ? JSON.stringify({ keys: [(({ kty, n, e }) => ({ kty, n, e, kid, use: 'sig', alg: 'RS256' }))(chiave(kid))] })
    : null;
  server.on('request', (req, res) => {
    if (req.method === 'POST' && req.url.startsWith('/prova/rinnovo?')) {
      stato.rinnovo = new URL(req.url, issuer).searchParams.get('attivo') !== '0';
      res.writeHead(204).end();
      return;
    }
    if (estranee && req.url === `${prefisso}/jwks`) {
      res.writeHead(200, { 'content-type': 'application/jwk-set+json' }).end(estranee);
      return;
    }
    // Anything outside the issuer's path reaches the provider as it stands (its own pages may live at the root).
    if (req.url.startsWith(`${prefisso}/`)) {
      req.originalUrl = req.url;
      req.url = req.url.slice(prefisso.length);
    }
    gestore(req, res);
  });
  return { issuer, chiudi: () => new Promise((fatto) => { server.closeAllConnections(); server.close(fatto); }) };
}

function base64url(byte) { return Buffer.from(byte).toString('base64url'); }

async function scoperta(issuer) {
  const r = await fetch(new URL('.well-known/openid-configuration', issuer));
  if (!r.ok) throw new Error(`discovery ${r.status}`);
  return r.json();
}

async function al_token(meta, campi) {
  const r = await fetch(meta.token_endpoint, {
    method: 'POST', body: new URLSearchParams(campi).toString(),
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`token endpoint ${r.status}: ${json.error}`);
  return json;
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
    nonce: base64url(crypto.randomBytes(12)), code_challenge: sfida, code_challenge_method: 'S256',
  };
  if (maxAge !== undefined) parametri.max_age = String(maxAge);
  for (const [k, v] of Object.entries(parametri)) autorizza.searchParams.set(k, v);

  const ritorno = await segui_accesso(autorizza.href, { utente });
  if (ritorno.searchParams.get('state') !== stato) throw new Error('state changed');
  const codice = ritorno.searchParams.get('code');
  if (!codice) throw new Error(`sign-in refused: ${ritorno.searchParams.get('error')}`);
  return al_token(meta, {
    grant_type: 'authorization_code', code: codice, redirect_uri: REDIRECT_URI, client_id: CLIENT_ID, code_verifier: verificatore,
  });
}

// The refresh grant, as the client sends it.
export async function rinnova_token({ issuer, refresh_token }) {
  const meta = await scoperta(issuer);
  return al_token(meta, { grant_type: 'refresh_token', refresh_token, client_id: CLIENT_ID, scope: SCOPE });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (nome, predefinito) => {
    const i = process.argv.indexOf(`--${nome}`);
    return i > 0 ? process.argv[i + 1] : predefinito;
  };
  const { issuer, chiudi } = await avvia_provider({
    porta: Number(arg('porta', '0')), percorso: arg('percorso', '/application/o/tessivar/'), risorsa: arg('risorsa', RISORSA),
    chiaviEstranee: process.argv.includes('--chiavi-estranee'),
  });
  process.stdout.write(`issuer ${issuer}\n`);
  const ferma = () => chiudi().then(() => process.exit(0));
  process.on('SIGTERM', ferma);
  process.on('SIGINT', ferma);
}
