// A real OpenID Connect provider (npm oidc-provider) on loopback for the sign-in tests.
//
//   node accesso_provider.mjs [--porta N] [--chiavi-estranee]
// prints "issuer <url>" once it listens, and stops on SIGTERM.
//
// The issuer's path is "/application/o/tessivar/"; the client "tessivar" is public, with PKCE required and the
// loopback redirect http://127.0.0.1:47991/oauth. The provider drops "offline_access" unless the authorization asks
// for consent, so every authorization of this client gets the consent step added (the browser then submits the
// login and the consent forms). Identity tokens carry email and name; "auth_time" follows "max_age=0". Every login
// name is a user (the development login form takes any password); a user whose name starts with "breve" gets
// access tokens that live 5 s. With --chiavi-estranee the published key set holds another key under the same key
// id, so every identity token looks signed by a stranger. POST /prova/rinnovo?attivo=0 (or 1) stops (or resumes)
// issuing refresh tokens for the authorization code.
import Provider from 'oidc-provider';
import * as crypto from 'node:crypto';
import * as http from 'node:http';

const PERCORSO = '/application/o/tessivar/';
const CLIENT_ID = 'tessivar';
const REDIRECT_URI = 'http://127.0.0.1:47991/oauth';

const argomento = (nome, predefinito) => {
  const i = process.argv.indexOf(`--${nome}`);
  return i > 0 ? process.argv[i + 1] : predefinito;
};
const estranee = process.argv.includes('--chiavi-estranee');

function chiave(kid) {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid, use: 'sig', alg: 'RS256' };
}

let rinnovo = true;
const kid = crypto.randomBytes(8).toString('hex');
const firma = chiave(kid);

const configurazione = {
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
  features: { devInteractions: { enabled: true }, revocation: { enabled: true } },
  async findAccount(_ctx, id) {
    return {
      accountId: id,
      async claims() { return { sub: id, email: `${id}@esempio.test`, name: `Utente ${id}`, preferred_username: id }; },
    };
  },
  ttl: {
    AccessToken: (_ctx, token) => (String(token.accountId ?? '').startsWith('breve') ? 5 : 600),
    AuthorizationCode: 60,
    IdToken: 600,
    RefreshToken: 86400,
    Grant: 86400,
    Session: 86400,
    Interaction: 600,
  },
  rotateRefreshToken: true,
  issueRefreshToken: async (_ctx, client, code) => rinnovo && client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
};

const server = http.createServer();
await new Promise((fatto) => server.listen(Number(argomento('porta', '0')), '127.0.0.1', fatto));
const issuer = `http://127.0.0.1:${server.address().port}${PERCORSO}`;
const provider = new Provider(issuer, configurazione);
if (process.env.PROVIDER_DEBUG) provider.on('server_error', (_c, e) => console.error('provider error', e));

// The consent step for this client: an authorization without prompt=consent gets it.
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

const gestore = provider.callback();
const prefisso = PERCORSO.replace(/\/$/, '');
const altre = { keys: [(({ kty, n, e }) => ({ kty, n, e, kid, use: 'sig', alg: 'RS256' }))(chiave(kid))] };
// The provider's own pages (the development interactions and the resumed authorization) live at the root.
server.on('request', (req, res) => {
  if (req.method === 'POST' && req.url.startsWith('/prova/rinnovo?')) {
    rinnovo = new URL(req.url, issuer).searchParams.get('attivo') !== '0';
    res.writeHead(204).end();
    return;
  }
  if (estranee && req.url === `${prefisso}/jwks`) {
    res.writeHead(200, { 'content-type': 'application/jwk-set+json' }).end(JSON.stringify(altre));
    return;
  }
  if (req.url.startsWith(`${prefisso}/`)) {
    req.originalUrl = req.url;
    req.url = req.url.slice(prefisso.length);
  }
  gestore(req, res);
});

process.stdout.write(`issuer ${issuer}\n`);
const ferma = () => { server.closeAllConnections(); server.close(() => process.exit(0)); };
process.on('SIGTERM', ferma);
process.on('SIGINT', ferma);
