/*
 * Checks that records and the index survive sealing and opening, and that altered or inconsistent
 * ones are refused. Most tests seal through the library and change one outer field or byte; two
 * helpers instead seal arbitrary plaintext with the right keys and associated data, which reaches
 * the checks that run after decryption. Failures must come back as a single kind of error for
 * records and another for the index. The last tests pin identifiers, fingerprints and a stored
 * snapshot, so a change of format shows up.
 */
#include "motori/cassaforte/sigillati.hpp"

#include "motori/cassaforte/etichette.hpp"

#include <gtest/gtest.h>

namespace tessivar::cassaforte {
namespace {

using Tipo = ErroreCassaforte::Tipo;

const Byte vault_id = {'u', 'i', 'd', '-', '1'};

// The seed byte fills the whole 32-byte secret, so two seeds give unrelated keys, while the same
// seed with another id tests the binding to the vault.
ChiaviCassaforte chiavi_di(std::uint8_t seme, const Byte& id = vault_id) {
    return deriva_chiavi(id, Segreto::da_byte(Byte(32, seme)));
}

// Most significant byte first and always eight bytes: 0x0102 becomes six zero bytes, then 1 and 2.
// The associated data built from it must match the library's byte for byte, or nothing sealed by
// hand would open.
Byte u64_be(std::uint64_t n) {
    Byte b;
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(n >> s));
    return b;
}

// A record sealed by hand under any doc_id and plaintext, with the associated data the vault uses.
RecordCifrato sigilla_a_mano(const ChiaviCassaforte& chiavi, const std::string& doc_id, std::uint64_t rev,
                             bool cancellato, std::string_view chiaro) {
    // Doc_id, revision and flag travel outside the encrypted text, so they are bound here:
    // changing one of them later makes the seal fail to open. The order of the pieces is part of
    // the format.
    Byte ad = concatena_prefissati({byte_di(etichette::record), chiavi.vault_id, byte_di(doc_id), u64_be(rev),
                                    Byte{static_cast<std::uint8_t>(cancellato)}});
    // Skips the work of sigilla_record, so the plaintext may contradict the outer fields while the
    // seal itself stays valid.
    return {doc_id, rev, cancellato, *sigilla(chiavi.k_dati, byte_di(chiaro), ad)};
}

// The counter is given outside and again within `chiaro`, so a test can make the two disagree
// under a valid seal.
IndiceSigillato indice_a_mano(const ChiaviCassaforte& chiavi, std::uint64_t contatore, std::string_view chiaro) {
    Byte ad = concatena_prefissati({byte_di(etichette::indice), chiavi.vault_id, u64_be(contatore)});
    return {contatore, *sigilla(chiavi.k_indice, byte_di(chiaro), ad)};
}

TEST(Sigillati, RecordSigillatoEAperto) {
    auto chiavi = chiavi_di(0x42);
    nlohmann::json dati = {{"host", "h"}, {"porta", 22}};
    auto record = sigilla_record(chiavi, "profile", "p1", -7, dati, 5);
    ASSERT_TRUE(record.ha_valore());
    EXPECT_EQ(record->doc_id, calcola_doc_id(chiavi, "profile", "p1"));
    EXPECT_EQ(record->rev, 5u);
    EXPECT_FALSE(record->cancellato);
    EXPECT_EQ(record->sigillo.nonce.size(), 24u);
    auto aperto = apri_record(chiavi, *record);
    ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
    // Kind, id and time are recovered from the encrypted content; the sealed record shows only the
    // doc_id, revision and flag.
    EXPECT_EQ(*aperto, (ContenutoRecord{"profile", "p1", -7, dati}));
}

TEST(Sigillati, CancellazioniEDatiNulli) {
    auto chiavi = chiavi_di(0x42);
    // An absent `dati` and a JSON null both make a deletion marker that opens again.
    for (const auto& dati : {std::optional<nlohmann::json>(), std::optional<nlohmann::json>(nullptr)}) {
        auto record = sigilla_record(chiavi, "key", "k", 9, dati, 2);
        ASSERT_TRUE(record.ha_valore());
        EXPECT_TRUE(record->cancellato);
        auto aperto = apri_record(chiavi, *record);
        ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
        // A null that went in comes back as an absent value, so callers meet only one form of
        // deletion.
        EXPECT_FALSE(aperto->dati.has_value());
    }
}

TEST(Sigillati, LimiteDiDimensione) {
    auto chiavi = chiavi_di(0x42);
    std::string vuoto;
    scrivi_contenuto({"t", "i", 0, nlohmann::json("")}, vuoto);
    // The content with an empty string measures the fixed part, and the rest is filled with "x",
    // which needs no escaping and adds exactly one byte each. The content then lands precisely on
    // the limit.
    std::string al_limite(massimo_record - vuoto.size(), 'x');
    std::string contenuto;
    scrivi_contenuto({"t", "i", 0, nlohmann::json(al_limite)}, contenuto);
    ASSERT_EQ(contenuto.size(), massimo_record);
    auto record = sigilla_record(chiavi, "t", "i", 0, nlohmann::json(al_limite), 1);
    ASSERT_TRUE(record.ha_valore());
    EXPECT_TRUE(apri_record(chiavi, *record).ha_valore());
    // A single byte more is refused at sealing, so the limit is inclusive.
    EXPECT_EQ(sigilla_record(chiavi, "t", "i", 0, nlohmann::json(al_limite + "x"), 1).errore().tipo,
              Tipo::RecordTroppoGrande);
}

TEST(Sigillati, RecordManomessi) {
    auto chiavi = chiavi_di(0x42);
    auto originale = *sigilla_record(chiavi, "snippet", "s", 1, nlohmann::json{{"a", 1}}, 4);
    auto cancellazione = *sigilla_record(chiavi, "snippet", "s", 1, std::nullopt, 4);
    std::vector<std::pair<const char*, RecordCifrato>> casi;
    // Changes a copy and leaves the base intact, so each case differs from a valid record in one
    // respect only.
    auto variante = [&](const char* nome, const RecordCifrato& base, auto cambia) {
        RecordCifrato r = base;
        cambia(r);
        casi.emplace_back(nome, r);
    };
    variante("rev", originale, [](RecordCifrato& r) { ++r.rev; });
    variante("cancellato", originale, [](RecordCifrato& r) { r.cancellato = true; });
    // The reverse of the case before: clearing the flag must not bring a deleted record back as a
    // live one.
    variante("cancellato di un segnale", cancellazione, [](RecordCifrato& r) { r.cancellato = false; });
    // A valid doc_id of another record, so this fails because the seal is bound to its own doc_id
    // and not because the id is malformed.
    variante("doc_id", originale, [&](RecordCifrato& r) { r.doc_id = calcola_doc_id(chiavi, "snippet", "t"); });
    variante("nonce 23", originale, [](RecordCifrato& r) { r.sigillo.nonce.pop_back(); });
    variante("nonce 25", originale, [](RecordCifrato& r) { r.sigillo.nonce.push_back(0); });
    variante("testo", originale, [](RecordCifrato& r) { r.sigillo.testo[0] ^= 1; });
    variante("testo corto", originale, [](RecordCifrato& r) { r.sigillo.testo.resize(15); });
    // Decrypts, but its doc_id is not the one of its own kind and id.
    casi.emplace_back("doc_id estraneo",
                      sigilla_a_mano(chiavi, calcola_doc_id(chiavi, "snippet", "altro"), 4, false,
                                     R"({"tipo":"snippet","id":"s","aggiornato_ms":1,"dati":1})"));
    // The flag says the record is live, but the content has no `dati`. The seal opens, so only the
    // comparison of the two catches it.
    casi.emplace_back("flag e dati in disaccordo",
                      sigilla_a_mano(chiavi, originale.doc_id, 4, false,
                                     R"({"tipo":"snippet","id":"s","aggiornato_ms":1})"));
    casi.emplace_back("contenuto non valido",
                      sigilla_a_mano(chiavi, originale.doc_id, 4, false,
                                     R"({"tipo":"snippet","id":"s","aggiornato_ms":"1","dati":1})"));
    for (const auto& [nome, record] : casi) {
        auto aperto = apri_record(chiavi, record);
        ASSERT_FALSE(aperto.ha_valore()) << nome;
        // Each cause gives the same error, named after the outer doc_id, so the caller learns
        // which record is bad but not at which step it failed.
        EXPECT_EQ(aperto.errore(), ErroreCassaforte::manomesso(record.doc_id)) << nome;
    }
    // Same secret but another vault id: a record can't be carried from one vault to another of the
    // same owner.
    auto altro_vault = chiavi_di(0x42, Byte{'u', 'i', 'd', '-', '2'});
    EXPECT_EQ(apri_record(altro_vault, originale).errore(), ErroreCassaforte::manomesso(originale.doc_id));
    EXPECT_EQ(apri_record(chiavi_di(0x43), originale).errore().tipo, Tipo::Manomesso);
}

TEST(Sigillati, ContenutoSenzaDatiOConChiaviIgnote) {
    auto chiavi = chiavi_di(0x42);
    auto doc_id = calcola_doc_id(chiavi, "snippet", "s");
    // A marker may lack `dati` altogether when its flag is set, and spaces around the content do
    // no harm.
    auto senza_dati = sigilla_a_mano(chiavi, doc_id, 1, true, R"( {"tipo":"snippet","id":"s","aggiornato_ms":1} )");
    EXPECT_TRUE(apri_record(chiavi, senza_dati).ha_valore());
    // The content may also be an array by position, as with plaintext records.
    auto come_lista = sigilla_a_mano(chiavi, doc_id, 1, false, R"(["snippet","s",1,{"x":[]}])");
    ASSERT_TRUE(apri_record(chiavi, come_lista).ha_valore());
    // Unknown keys are ignored, so content with additional fields still opens.
    auto con_extra = sigilla_a_mano(chiavi, doc_id, 1, false,
                                    R"({"v":2,"tipo":"snippet","id":"s","aggiornato_ms":1,"dati":0})");
    EXPECT_EQ(apri_record(chiavi, con_extra)->dati, nlohmann::json(0));
}

TEST(Sigillati, IndiceSigillatoEAperto) {
    auto chiavi = chiavi_di(0x42);
    Indice indice{7, {{"bb", {3, true, "f2"}}, {"aa", {1, false, "f1"}}}};
    std::string testo;
    scrivi_indice(indice, testo);
    // Entries are written in doc_id order: "bb" is given first, yet "aa" leads the text.
    EXPECT_EQ(testo, R"({"contatore":7,"voci":{"aa":{"rev":1,"cancellato":false,"impronta":"f1"},)"
                     R"("bb":{"rev":3,"cancellato":true,"impronta":"f2"}}})");
    auto sigillato = sigilla_indice(chiavi, indice);
    ASSERT_TRUE(sigillato.ha_valore());
    EXPECT_EQ(sigillato->contatore, 7u);
    auto aperto = apri_indice(chiavi, *sigillato);
    ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
    EXPECT_EQ(*aperto, indice);
}

TEST(Sigillati, IndiciNonValidi) {
    auto chiavi = chiavi_di(0x42);
    auto buono = *sigilla_indice(chiavi, Indice{7, {}});
    std::vector<std::pair<const char*, IndiceSigillato>> casi;
    // Starts each time from the same valid index with counter 7, so only the named change can be
    // the cause of the refusal.
    auto variante = [&](const char* nome, auto cambia) {
        IndiceSigillato s = buono;
        cambia(s);
        casi.emplace_back(nome, s);
    };
    variante("contatore esterno", [](IndiceSigillato& s) { s.contatore = 8; });
    variante("nonce 23", [](IndiceSigillato& s) { s.sigillo.nonce.pop_back(); });
    variante("nonce 25", [](IndiceSigillato& s) { s.sigillo.nonce.push_back(1); });
    variante("testo", [](IndiceSigillato& s) { s.sigillo.testo.back() ^= 1; });
    // The seal is valid for the outer 7, but the content says 6; opening must compare the two and
    // not trust either alone.
    casi.emplace_back("contatore interno", indice_a_mano(chiavi, 7, R"({"contatore":6,"voci":{}})"));
    // A field repeated within one entry is an error, unlike a repeated doc_id among the entries,
    // which is accepted further down.
    casi.emplace_back("rev doppio", indice_a_mano(chiavi, 7,
                                                  R"({"contatore":7,"voci":{"a":{"rev":1,"rev":1,)"
                                                  R"("cancellato":false,"impronta":"x"}}})"));
    casi.emplace_back("rev negativo", indice_a_mano(chiavi, 7,
                                                    R"({"contatore":7,"voci":{"a":{"rev":-1,)"
                                                    R"("cancellato":false,"impronta":"x"}}})"));
    casi.emplace_back("rev testo", indice_a_mano(chiavi, 7,
                                                 R"({"contatore":7,"voci":{"a":{"rev":"1",)"
                                                 R"("cancellato":false,"impronta":"x"}}})"));
    casi.emplace_back("seguito", indice_a_mano(chiavi, 7, R"({"contatore":7,"voci":{}} 1)"));
    casi.emplace_back("senza voci", indice_a_mano(chiavi, 7, R"({"contatore":7})"));
    for (const auto& [nome, sigillato] : casi)
        EXPECT_EQ(apri_indice(chiavi, sigillato).errore().tipo, Tipo::IndiceNonValido) << nome;
    // The vault id also binds the index, so the index of one vault doesn't open in another.
    EXPECT_EQ(apri_indice(chiavi_di(0x42, Byte{'x'}), buono).errore().tipo, Tipo::IndiceNonValido);

    // An unknown field within an entry, here "n", is skipped with its value.
    auto con_extra = indice_a_mano(chiavi, 7,
                                   R"({"contatore":7,"voci":{"a":{"rev":1,"cancellato":false,"impronta":"x","n":{}},)"
                                   R"("a":{"rev":2,"cancellato":true,"impronta":"y"}}})");
    auto aperto = apri_indice(chiavi, con_extra);
    ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
    EXPECT_EQ(aperto->voci.at("a"), (VoceIndice{2, true, "y"}));  // a repeated doc_id keeps its last entry
}

TEST(Sigillati, ImpronteEIdentificatori) {
    auto chiavi = chiavi_di(0x42);
    // Fixed expected value: the merge pairs local and remote records by doc_id, so a changed
    // derivation would no longer find the records already stored.
    EXPECT_EQ(calcola_doc_id(chiavi, "snippet", "s1"), "a5d41ff0000594b004b1feae46ae65aaa607e164452ce3ab8613cdf2823f98c0");
    EXPECT_EQ(calcola_doc_id(chiavi_di(0x42), "snippet", "s1"), calcola_doc_id(chiavi, "snippet", "s1"));
    EXPECT_NE(calcola_doc_id(chiavi_di(0x43), "snippet", "s1"), calcola_doc_id(chiavi, "snippet", "s1"));
    // The pieces are length-prefixed, so moving a byte between kind and id changes the identifier.
    EXPECT_NE(calcola_doc_id(chiavi, "ab", "c"), calcola_doc_id(chiavi, "a", "bc"));

    Sigillo sigillo{Byte{'a'}, Byte{'b', 'c'}};
    // Pins the fingerprint of a fixed nonce and text, since stored indexes hold such values and
    // would otherwise stop matching their records.
    EXPECT_EQ(impronta_sigillo(sigillo), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto primo = *sigilla_record(chiavi, "t", "i", 0, nlohmann::json(1), 1);
    auto secondo = *sigilla_record(chiavi, "t", "i", 0, nlohmann::json(1), 1);
    EXPECT_EQ(impronta_sigillo(primo.sigillo), impronta_sigillo(RecordCifrato(primo).sigillo));
    // Equal content sealed twice gets different nonces and so different fingerprints, which lets
    // the index tell a record from a later sealing of the same data.
    EXPECT_NE(impronta_sigillo(primo.sigillo), impronta_sigillo(secondo.sigillo));
}

TEST(Sigillati, SigilliFissatiSiApronoAncora) {
    // Made once by this library: they pin the record and index labels and the identifier prefix for good.
    auto chiavi = chiavi_di(0x42);
    auto fotografia = leggi_fotografia(
        R"({"indice":{"contatore":4,"sigillo":{"nonce":"IwfLKEod7QqKo0Fo+MbH07tNxywNeyVH","testo":"BCEUEqgi7NO8w57)"
        R"(YKw5OdrGgX92wM8lqNeZUXvSWH1bA2GlvUSKfhfH9Nyv6TSmedMihu/vyvDoukX9msvdzBOjF2MNAYNuag5zY4CaPnrhsu5fDTqgRXJ)"
        R"(pNropdSsLBLDJCXWNYtu8jINfliCsR0x6YQ8WVUICgOlTyjpkSGiCfXUyaFZqnsIHa8Ia2Kwyjn8qVQVUvV8/YrrR0U9aSxw90zeY2o+)"
        R"(6hePjMBdyGNptoLcNQrWzvSkfF+8fIEENkLze1etQ7HmNjD3XgA9NdB1xXLVyRaw=="}},"record":[{"cancellato":false,)"
        R"("doc_id":"a5d41ff0000594b004b1feae46ae65aaa607e164452ce3ab8613cdf2823f98c0","rev":3,"sigillo":{"nonce":)"
        R"("BlKAbRIzTxBEbutXCHx1iZeKYncwSCj3","testo":"53M3/hP5b18n+rsz3/qGX//UoieZdUDFBOyjeSk+fPUaJYhrqwqw+gI23Wd)"
        R"(zAlKGndreUrY98BGtBU7T0niF8AS2SVPVoR7zp0lOvAV/HeMrrbc9ULUWBSlMEDk4iVfiZExXaQ=="}}]})");
    ASSERT_TRUE(fotografia.ha_valore()) << fotografia.errore().what();
    auto indice = apri_indice(chiavi, *fotografia->indice);
    ASSERT_TRUE(indice.ha_valore()) << indice.errore();
    const auto& record = fotografia->record.at(0);
    // The fingerprint is computed again from the parsed seal and must equal the one within the
    // sealed index, so parsing, base64 and fingerprint are pinned together.
    EXPECT_EQ(indice->voci.at(record.doc_id), (VoceIndice{3, false, impronta_sigillo(record.sigillo)}));
    auto aperto = apri_record(chiavi, record);
    ASSERT_TRUE(aperto.ha_valore()) << aperto.errore();
    // If this fails after a change, vaults written earlier no longer open; replacing the stored
    // text with a fresh one would only hide that.
    EXPECT_EQ(*aperto, (ContenutoRecord{"snippet", "s1", 1700000000000, nlohmann::json{{"testo", "ls -la"}}}));
}

}  // namespace
}  // namespace tessivar::cassaforte
