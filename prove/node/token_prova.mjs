// Signs a test user in at a provider started by provider_oidc.mjs and prints the saved sign-in the desktop client
// keeps in its credential store ({"refresh":...,"id":...}), so that a test can start already signed in.
//   node token_prova.mjs ISSUER USER
import { ottieni_token } from './provider_oidc.mjs';

const [issuer, utente] = process.argv.slice(2);
const token = await ottieni_token({ issuer, utente });
process.stdout.write(`${JSON.stringify({ refresh: token.refresh_token, id: token.id_token })}\n`);
