/*
 * Lists remote folders and carries out folder creation, deletion and rename by sending SFTP
 * requests through a ClientSftp. A listing opens a folder handle, reads NAME replies until the
 * server reports the end, closes the handle and then sorts what came; turning the entries into
 * JSON is a separate step for the caller. The three changes share one path that sends a single
 * request and maps its failure. Nothing is kept between calls: a folder's handle lives only inside
 * elenca.
 */
#include "motori/ssh/sftp_navigazione.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tessivar::ssh {

namespace asio = boost::asio;

namespace {

// The root locale keeps the result independent of the machine's language: under Turkish rules "I"
// would become a dotless i and the sort order would shift.
std::string minuscolo(const std::string& testo) {
    auto u = icu::UnicodeString::fromUTF8(testo);
    u.toLower(icu::Locale::getRoot());
    std::string fuori;
    u.toUTF8String(fuori);
    return fuori;
}

}  // namespace

VoceRemota voce_remota(const sftp::VoceNome& voce) {
    const auto& a = voce.attributi;
    // A size the server did not send becomes 0, while an unsent time or unsent permissions stay
    // empty, so voce_json can write null for those two.
    return {voce.nome, sftp::e_cartella(a), sftp::e_collegamento(a), a.dimensione.value_or(0), a.modificato,
            a.permessi};
}

bool voce_visibile(const sftp::VoceNome& voce) { return voce.nome != "." && voce.nome != ".."; }

nlohmann::json voce_json(std::vector<VoceRemota> voci) {
    auto lista = nlohmann::json::array();
    lista.get_ref<nlohmann::json::array_t&>().reserve(voci.size());
    for (auto& v : voci) {
        lista.push_back({{"cartella", v.cartella},
                         {"collegamento", v.collegamento},
                         {"dimensione", v.dimensione},
                         {"modificato", v.modificato ? nlohmann::json(*v.modificato) : nlohmann::json(nullptr)},
                         {"nome", std::move(v.nome)},
                         {"permessi", v.permessi ? nlohmann::json(*v.permessi) : nlohmann::json(nullptr)}});
        v.nome.shrink_to_fit();  // a long name's bytes go now, not with the whole list
    }
    return lista;
}

std::vector<VoceRemota> ordina_voci(std::vector<std::vector<VoceRemota>> risposte) {
    std::vector<VoceRemota> voci;
    std::size_t quante = 0;
    for (const auto& r : risposte) quante += r.size();
    voci.reserve(quante);
    // Walking the replies backwards sets the order that the stable sort keeps for ties: files [A,
    // b] then [a] give the sequence a, A, b, so "a" stays ahead of "A". Swapping with an empty
    // vector gives back each reply's storage as soon as it is drained.
    for (auto r = risposte.rbegin(); r != risposte.rend(); ++r) {
        for (auto& v : *r) voci.push_back(std::move(v));
        std::vector<VoceRemota>().swap(*r);
    }
    // One lower-casing per entry, not per comparison.
    std::vector<std::pair<std::string, std::size_t>> chiavi;
    for (std::size_t i = 0; i < voci.size(); ++i) chiavi.emplace_back(minuscolo(voci[i].nome), i);
    // Folders come first, then names by the bytes of their lower-cased UTF-8: a folder "z" and
    // files "B" and "a" come out as z, a, B. The keys refer to `voci` by index, so it must not be
    // reordered until the entries are moved out below.
    std::stable_sort(chiavi.begin(), chiavi.end(), [&](const auto& x, const auto& y) {
        const auto &a = voci[x.second], &b = voci[y.second];
        if (a.cartella != b.cartella) return a.cartella;
        return x.first < y.first;
    });
    std::vector<VoceRemota> ordinate;
    ordinate.reserve(voci.size());
    for (const auto& [chiave, i] : chiavi) ordinate.push_back(std::move(voci[i]));
    return ordinate;
}

namespace {

// READDIR until EOF; every reply's visible entries in the order they came. A server that never ends a listing
// meets the bound.
asio::awaitable<RisultatoSftp<std::vector<std::vector<VoceRemota>>>> leggi_cartella(ClientSftp& c,
                                                                                   const std::string& handle) {
    std::vector<std::vector<VoceRemota>> risposte;
    std::size_t voci = 0, byte = 0;
    for (;;) {
        auto invio = c.invia(sftp::READDIR, [&](sftp::Costruttore& k) { k.stringa(handle); });
        auto inviata = co_await std::move(invio);
        if (!inviata) co_return inviata.errore();
        auto attesa = c.attendi(*inviata);
        auto r = co_await std::move(attesa);
        if (!r) co_return r.errore();
        if (auto* s = std::get_if<sftp::RispostaStato>(&*r)) {
            // EOF is the normal end of a listing, so it is the one status that returns the
            // entries; another status drops what was read.
            if (s->codice == sftp::FX_EOF) co_return risposte;
            co_return ErroreSftp::stato(*s);
        }
        auto* n = std::get_if<sftp::RispostaNome>(&*r);
        if (!n) co_return ErroreSftp::di(ErroreSftp::Tipo::Inatteso);
        auto& nuove = risposte.emplace_back();
        nuove.reserve(n->voci.size());
        for (const auto& v : n->voci) {
            if (!voce_visibile(v)) continue;
            nuove.push_back(voce_remota(v));
            byte += sizeof(VoceRemota) + v.nome.size();
        }
        // The totals are tested after a reply has been added, so the last reply may carry them
        // past the bound before the listing fails. Exactly 1,000,000 entries still pass.
        voci += nuove.size();
        if (voci > massimo_voci_elenco || byte > massimo_byte_elenco)
            co_return ErroreSftp::di(ErroreSftp::Tipo::Altro, "elenco troppo grande: più di " +
                                                                  std::to_string(massimo_voci_elenco) + " voci o " +
                                                                  std::to_string(massimo_byte_elenco >> 20) + " MiB");
    }
}

}  // namespace

asio::awaitable<Esito<std::vector<VoceRemota>>> elenca(ClientSftp& c, std::string cartella) {
    auto apertura = c.apri_handle(sftp::OPENDIR, [&](sftp::Costruttore& k) { k.stringa(cartella); },
                                  "Handle limit reached");
    auto handle = co_await std::move(apertura);
    if (!handle) co_return errore_sftp(handle.errore());
    auto lettura = leggi_cartella(c, *handle);
    auto risposte = co_await std::move(lettura);
    auto chiusura = c.chiudi_handle(*handle);  // also after a failed READDIR: the handle is not left open
    auto chiuso = co_await std::move(chiusura);
    // A read failure is reported ahead of a close failure. A failed close alone still fails the
    // listing, even though its entries were complete.
    if (!risposte) co_return errore_sftp(risposte.errore());
    if (!chiuso) co_return errore_sftp(chiuso.errore());
    co_return ordina_voci(std::move(*risposte));
}

namespace {
asio::awaitable<EsitoVuoto> una_richiesta(ClientSftp& c, std::uint8_t tipo, ClientSftp::Corpo corpo) {
    auto richiesta = c.chiedi_ok(tipo, std::move(corpo));
    auto esito = co_await std::move(richiesta);
    if (!esito) co_return errore_sftp(esito.errore());
    co_return riuscito();
}
}  // namespace

asio::awaitable<EsitoVuoto> crea_cartella(ClientSftp& c, std::string percorso) {
    // The lambda holds `percorso` by reference, which works because the parameter is this
    // coroutine's own copy and the request is awaited before the coroutine ends. The empty
    // attributes send no permissions and leave the mode to the server.
    auto r = una_richiesta(c, sftp::MKDIR, [&](sftp::Costruttore& k) { k.stringa(percorso).attributi(std::nullopt); });
    auto esito = co_await std::move(r);
    co_return esito;
}

asio::awaitable<EsitoVuoto> elimina(ClientSftp& c, std::string percorso, bool cartella) {
    // `cartella` is the caller's word for what the path is. Nothing here empties a folder first.
    auto r = una_richiesta(c, cartella ? sftp::RMDIR : sftp::REMOVE, [&](sftp::Costruttore& k) { k.stringa(percorso); });
    auto esito = co_await std::move(r);
    co_return esito;
}

asio::awaitable<EsitoVuoto> rinomina(ClientSftp& c, std::string da, std::string a) {
    // Old path, then new: both strings have the same form, so only their order tells them apart.
    auto r = una_richiesta(c, sftp::RENAME, [&](sftp::Costruttore& k) { k.stringa(da).stringa(a); });
    auto esito = co_await std::move(r);
    co_return esito;
}

}  // namespace tessivar::ssh
