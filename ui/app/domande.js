// The questions an opening asks before it succeeds: an unknown host key, a changed host key, a missing password
// or key passphrase; `conDomande` retries the opening with each answer.
import { t } from '../lingue.js';
import { invoca } from './ponte.js';
import { el } from './dom.js';
import { conferma, modulo } from './dialoghi.js';
import { ricarica } from './stato.js';

function chiedeSegreto(e, m) {
  if (e.codice === 'serve_password') return true;
  if (e.codice === 'accesso_negato') return m.authMethod === 'password';
  if (e.codice === 'chiave') return /encrypt|passphrase/i.test(e.dettaglio || '');
  return false;
}

export async function conDomande(m, misure, tentativo) {
  const accettate = {};
  let segreto = null;
  let chiesta = false;
  for (;;) {
    try {
      return await tentativo({ macchina: m.id, ...misure, accettate, segreto });
    } catch (e) {
      const codice = e && typeof e === 'object' ? e.codice : null;
      if (codice === 'host_sconosciuto') {
        const nota = e.salto ? t('impronteSalto') : '';
        const altro = Array.isArray(e.noti) && e.noti.length > 0;
        const extra = el('p', { class: 'codice' }, e.impronta);
        const si = altro
          ? await conferma(t('impronteAltroTitolo'), t('impronteAltroTesto', e.host, nota, e.noti.join(', '), e.tipo),
            { si: t('fidatiAltro'), pericolo: true, extra })
          : await conferma(t('impronteTitolo'), t('impronteTesto', e.host, nota), { si: t('fidati'), extra });
        if (!si) return null;
        accettate[e.host] = e.impronta;
      } else if (codice === 'chiave_cambiata') {
        const extra = el('div', {}, el('p', {}, t('cambiataNuova')), el('p', { class: 'codice' }, e.impronta));
        const si = await conferma(t('cambiataTitolo'), t('cambiataTesto', e.host), { si: t('dimentica'), pericolo: true, extra });
        if (!si) return null;
        const due = e.host.lastIndexOf(':');
        await invoca('host_dimentica', { host: e.host.slice(0, due), porta: Number(e.host.slice(due + 1)) });
        await ricarica();
      } else if (!chiesta && chiedeSegreto(e, m)) {
        const passphrase = codice === 'chiave';
        const titolo = passphrase ? t('servePassphrase') : t('servePassword', `${m.username}@${m.host}`);
        const valori = await modulo(titolo,
          [{ k: 's', tipo: 'password', etichetta: passphrase ? t('servePassphrase') : t('password'), aiuto: t('ricorda') }],
          { si: t('ok') });
        if (valori === null) return null;
        segreto = valori.s;
        chiesta = true;
      } else {
        throw e;
      }
    }
  }
}
