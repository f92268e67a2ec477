// Terminal sessions driven through a test transport (no network: the SSH, Telnet and serial links plug into the
// same `Trasporto` seam) and a test channel that keeps what the page would receive.
#include "nucleo/lib/avvio.hpp"
#include "nucleo/sessioni/frame_schermo.hpp"
#include "nucleo/sessioni/sessioni.hpp"
#include "nucleo/test/schermo_frame.hpp"
#include "nucleo/lib/stato.hpp"
#include "prove/attendi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <thread>

// Allocations above this many bytes fail while it is not zero: how a test meets a machine short of memory.
static std::atomic<std::size_t> limite_allocazione{0};

void* operator new(std::size_t n) {
    const std::size_t limite = limite_allocazione.load(std::memory_order_relaxed);
    if (limite != 0 && n > limite) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessivar::nucleo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class CanaleProva final : public Canale {
public:
    bool invia_binario(std::vector<std::uint8_t> dati) override {
        std::lock_guard lock(mutex_);
        if (rotto) return false;
        messaggi_.push_back(std::move(dati));
        arrivo_.notify_all();
        return true;
    }
    bool invia_json(const nlohmann::json&) override { return false; }
    bool pronto() const override {
        ++domande;
        return preso || rotto;
    }
    bool quando_pronto(std::function<void()> avviso) override {
        std::unique_lock lock(mutex_);
        if (!avvisa) return false;
        if (!preso && !rotto) {
            avvisi_.push_back(std::move(avviso));
            return true;
        }
        lock.unlock();
        avviso();
        return true;
    }
    // The page takes what was sent, or the channel goes quiet (`rotto`); either way the waiting sender hears.
    void prendi(bool come_rotto = false) {
        std::unique_lock lock(mutex_);
        (come_rotto ? rotto : preso) = true;
        auto avvisi = std::exchange(avvisi_, {});
        lock.unlock();
        for (auto& a : avvisi) a();
    }
    std::size_t avvisi_in_attesa() {
        std::lock_guard lock(mutex_);
        return avvisi_.size();
    }

    std::vector<std::vector<std::uint8_t>> messaggi() {
        std::lock_guard lock(mutex_);
        return messaggi_;
    }
    // Waits until `n` messages have arrived (false only once the guard against a hang runs out).
    bool attendi(std::size_t n) {
        std::unique_lock lock(mutex_);
        return arrivo_.wait_for(lock, prove::guardia_attesa, [&] { return messaggi_.size() >= n; });
    }
    std::atomic<bool> rotto = false;
    std::atomic<bool> preso = true;  // whether the page has taken what was sent
    mutable std::atomic<int> domande = 0;
    bool avvisa = false;  // whether it says when it becomes ready (set before the session opens)

private:
    std::mutex mutex_;
    std::condition_variable arrivo_;
    std::vector<std::vector<std::uint8_t>> messaggi_;
    std::vector<std::function<void()>> avvisi_;
};

// Keeps what the write task hands it; a closed gate makes writes wait, as a server that does not read.
class TrasportoProva final : public Trasporto {
public:
    explicit TrasportoProva(Tipo tipo, bool eco = true) : tipo_(tipo), eco_(eco) {}
    Tipo tipo() const override { return tipo_; }
    bool eco_remota() const override { return eco_; }
    asio::awaitable<bool> scrivi(std::vector<std::uint8_t> dati) override {
        ++chiamate;
        while (chiuso_cancello) co_await asio::steady_timer(co_await asio::this_coro::executor, 1ms).async_wait(asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (guasto) co_return false;
        scritto.insert(scritto.end(), dati.begin(), dati.end());
        if (sonda) sonde.push_back(sonda());
        ++vettori;
        co_return true;
    }
    asio::awaitable<EsitoSessione> ridimensiona(std::uint16_t c, std::uint16_t r) override {
        std::lock_guard lock(mutex_);
        dimensioni.emplace_back(c, r);
        co_return runtime::Vuoto{};
    }
    asio::awaitable<void> chiudi() override {
        ++chiusure;
        co_return;
    }
    std::string testo_scritto() {
        std::lock_guard lock(mutex_);
        return std::string(scritto.begin(), scritto.end());
    }

    std::mutex mutex_;
    std::vector<std::uint8_t> scritto;
    std::atomic<std::size_t> vettori = 0;
    std::atomic<std::size_t> chiamate = 0;  // writes begun, the ones waiting at the closed gate included
    std::vector<std::pair<std::uint16_t, std::uint16_t>> dimensioni;
    std::atomic<int> chiusure = 0;
    std::atomic<bool> chiuso_cancello = false;
    std::atomic<bool> guasto = false;
    // Asked at each write, its answers kept in order (set before the session opens).
    std::function<std::size_t()> sonda;
    std::vector<std::size_t> sonde;

private:
    Tipo tipo_;
    bool eco_;
};

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t i) { return std::uint16_t(b[i] | b[i + 1] << 8); }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t i) { return u16(b, i) | std::uint32_t(u16(b, i + 2)) << 16; }

// The characters of the first `quanti` cells of the frame's row `k`, read at the layout's offsets (a header of 20
// bytes, each row 4 bytes and 16 a cell, then its extras), as ASCII.
std::string testo_riga(const std::vector<std::uint8_t>& f, std::size_t k, std::size_t quanti) {
    const std::size_t colonne = u16(f, 4);
    std::size_t p = 20;
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t extra = u16(f, p + 2);
        p += 4 + 16 * colonne;
        for (std::size_t e = 0; e < extra; ++e) p += 4 + u16(f, p + 2);
    }
    std::string s;
    for (std::size_t x = 0; x < quanti; ++x) s += static_cast<char>(u32(f, p + 4 + 16 * x));
    return s;
}

struct Banco {
    runtime::Runtime rt{2};
    RegistroSessioni registro;
    std::shared_ptr<CanaleProva> canale = std::make_shared<CanaleProva>();
    std::shared_ptr<TrasportoProva> trasporto;
    MittenteMessaggi mittente;  // what the transport's reading side holds

    std::uint32_t apri(Trasporto::Tipo tipo = Trasporto::Tipo::Ssh, bool eco = true, std::uint16_t colonne = 10,
                       std::uint16_t righe = 3) {
        trasporto = std::make_shared<TrasportoProva>(tipo, eco);
        auto [m, r] = nuova_coda_messaggi();
        mittente = m;
        return registra_sessione(registro, rt.nuovo_filo(), trasporto, colonne, righe, std::move(m), std::move(r),
                                 canale);
    }
    void dati(const std::string& s) { mittente.invia(MessaggioSessione{MessaggioSessione::Dati{{s.begin(), s.end()}}}, s.size()); }
    template <class F>
    auto esegui(F f) {
        return asio::co_spawn(rt.executor(), std::move(f), asio::use_future).get();
    }
    TerminaleCondiviso& terminale(std::uint32_t id) { return *std::get<Sessione>(trova_sessione(registro, id)).terminale; }
    std::vector<std::uint8_t> ultimo_frame() {
        auto m = canale->messaggi();
        for (auto it = m.rbegin(); it != m.rend(); ++it)
            if ((*it)[0] == 1) return *it;
        return {};
    }
    ~Banco() {
        registro.svuota();
        mittente = {};
        std::this_thread::sleep_for(20ms);  // the tasks end once their queues have no senders
        rt.ferma();
    }
};

// Appends the numbers as little-endian words of 16 or 32 bits.
void metti(std::vector<std::uint8_t>& b, std::initializer_list<std::uint32_t> parole, int byte_per_parola) {
    for (auto w : parole)
        for (int i = 0; i < byte_per_parola; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

TEST(Frame, ByteDiUnoSchermoPiccolo) {
    auto t = terminale::nuovo_terminale(4, 2, 10, {0xE6, 0xE6, 0xE6}, {0x10, 0x12, 0x16});
    std::string s = "\x1b[1;31;48;5;17mA\x1b[0m中e\xcc\x81xy";
    t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    std::vector<std::uint8_t> atteso = {1, 1, 0, 0};      // a block cursor inside the view, no mode
    metti(atteso, {4, 2, 2, 1, 2, 0}, 2);                 // 4 x 2, cursor at column 2 of line 1, two rows
    metti(atteso, {0}, 4);                                // the live screen
    metti(atteso, {0, 1}, 2);                             // line 0, one extra
    metti(atteso, {'A', 1, 1u << 24 | 17, 2}, 4);         // A: red on palette 17, bold
    metti(atteso, {0x4E2D, 256, 257, 16}, 4);             // 中, two cells wide
    metti(atteso, {' ', 256, 257, 32}, 4);                // its spacer
    metti(atteso, {'e', 256, 257, 8192}, 4);              // e, the line wraps softly
    metti(atteso, {3, 2}, 2);                             // the combining acute on column 3
    atteso.insert(atteso.end(), {0xCC, 0x81});
    metti(atteso, {1, 0}, 2);                             // line 1, no extra
    for (std::uint32_t c : {'x', 'y', ' ', ' '}) metti(atteso, {c, 256, 257, 0}, 4);
    EXPECT_EQ(scrivi_frame(t, true), atteso);
}

// What the page reads back from a frame is every cell word and extra the model holds, for screens that use each
// kind of colour and attribute.
TEST(Frame, LaPaginaRileggeOgniCella) {
    const std::string casi[] = {
        "\x1b[1;2;3;4;5;7;8;9mall\x1b[0m \x1b[4:3mcurly\x1b[4:4mdots\x1b[4:5mdash\x1b[21mdouble\x1b[0m",
        "\x1b[38;5;200;48;5;17mpal\x1b[38;2;1;2;3;48;2;250;128;7mdirect\x1b[90;107mbright\x1b[39;49m plain",
        "日本語 한국어 e\xcc\x81 a\xcc\x81\xcc\x82 \xf0\x9f\x98\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\x1b[2Kcleared? no\r\n"
        "a long line that wraps softly onto the next one and more, and more, and more, and more",
        std::string(200, 'x') + "\x1b[31m" + std::string(200, 'y'),
    };
    for (const auto& seq : casi) {
        auto t = terminale::nuovo_terminale(37, 6, 10, {}, {});
        t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(seq.data()), seq.size()));
        const auto f = prova::leggi_frame(scrivi_frame(t, true));
        ASSERT_TRUE(f) << seq;
        const auto righe = t.tutte_le_righe();
        ASSERT_EQ(f->righe.size(), righe.size());
        for (std::size_t y = 0; y < righe.size(); ++y) {
            prova::RigaLetta attesa{righe[y].riga, righe[y].celle, {}};
            for (const auto& x : righe[y].extra) attesa.extra.emplace_back(x.colonna, x.testo);
            EXPECT_EQ(f->righe[y], attesa) << seq << " line " << y;
        }
    }
}

// Rows of any words come back as they went, at the edges of each field: characters of every length in UTF-8 up to
// 21 bits, colour words of every kind and some the core does not make, every attribute bit, runs from one cell to
// a whole wide row.
TEST(Frame, RigheQualsiasiTornanoUguali) {
    std::mt19937 caso(31);
    const std::uint32_t caratteri[] = {0, ' ', 'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF, 0x10000, 0x1FFFFF};
    const std::uint32_t colori[] = {0, 15, 256, 257, 266, 1u << 24, 1u << 24 | 255, 2u << 24, 2u << 24 | 0xFFFFFF,
                                    3u << 24, 0xFFFFFFFF};
    for (const std::uint16_t colonne : {1, 2, 80, 1000}) {
        terminale::RigaSchermo r;
        r.riga = colonne;
        for (std::uint16_t x = 0; x < colonne; ++x) {
            const bool nuovo = x == 0 || caso() % 4 == 0;
            const auto& prima = nuovo ? std::array<std::uint32_t, 4>{} : r.celle.back();
            r.celle.push_back({caratteri[caso() % std::size(caratteri)], nuovo ? colori[caso() % std::size(colori)] : prima[1],
                               nuovo ? colori[caso() % std::size(colori)] : prima[2],
                               nuovo ? std::uint32_t(caso() & 0xFFFF) : prima[3]});
        }
        r.extra = {{"\xcc\x81", 0}, {std::string(300, 'z'), static_cast<std::uint16_t>(colonne - 1)}};
        std::vector<std::uint8_t> b = {1, 0, 0, 0, static_cast<std::uint8_t>(colonne), static_cast<std::uint8_t>(colonne >> 8),
                                       1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        scrivi_riga(b, r);
        const auto f = prova::leggi_frame(b);
        ASSERT_TRUE(f) << colonne;
        prova::RigaLetta attesa{r.riga, r.celle, {}};
        for (const auto& x : r.extra) attesa.extra.emplace_back(x.colonna, x.testo);
        EXPECT_EQ(f->righe.at(0), attesa) << colonne;
    }
}

// Five rows of ordinary coloured text (a word in each colour, as top or a build log shows): the frame's size is the
// grid's, 16 bytes a cell, whatever the colours.
TEST(Frame, CinqueRigheColorateHannoLaMisuraDellaGriglia) {
    auto t = terminale::nuovo_terminale(200, 50, 10, {}, {});
    auto alimenta = [&](std::string s) { t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
    const char* parole[] = {"alfa", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa", "lambda", "omicron"};
    alimenta("\x1b[H");
    (void)scrivi_frame(t, true);
    std::string s;
    for (int y = 0; y < 5; ++y) {
        s += "\x1b[" + std::to_string(y + 1) + ";1H";
        for (std::size_t k = y, lung = 0; lung < 200; k += 3) {
            std::string p = std::string(parole[k % 10]).substr(0, 200 - lung) + (lung + 8 < 200 ? " " : "");
            s += "\x1b[" + std::to_string(31 + k % 7) + (k % 5 == 0 ? ";48;5;236" : "") + "m" + p;
            lung += p.size();
        }
    }
    alimenta(s);
    const auto f = scrivi_frame(t, false);
    ASSERT_EQ(prova::leggi_frame(f).value().righe.size(), 5u);
    EXPECT_EQ(f.size(), 20u + 5 * (4 + 200 * 16));
}

TEST(Frame, CursoreEVistaSpostata) {
    auto t = terminale::nuovo_terminale(5, 24, 100, {}, {});
    std::string s;
    for (int i = 0; i < 40; ++i) s += "r" + std::to_string(i) + "\r\n";  // every line reads otherwise a line lower
    s += "\x1b[24;1H";
    t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    const std::pair<std::string, int> forme[] = {{"\x1b[?25l", 0}, {"\x1b[?25h\x1b[2 q", 1}, {"\x1b[6 q", 5}, {"\x1b[4 q", 3}};
    for (const auto& [seq, byte] : forme) {
        t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(seq.data()), seq.size()));
        EXPECT_EQ(scrivi_frame(t, false)[1], byte) << seq.substr(1);
    }
    t.scorri_vista(3);
    auto f = scrivi_frame(t, false);
    EXPECT_EQ(u16(f, 10), 26);
    EXPECT_EQ(f[1], 2) << "a bar cursor below the view is not visible";
    EXPECT_EQ(u16(f, 12), 24) << "a moved view is sent whole";
    EXPECT_EQ(f[16], 3);
}

// A change frame carries exactly the lines the model reports changed: a twin model fed the same bytes says which.
// A rewrite that changes nothing, or input that only asks for a reply, still sends the lines the model reports.
TEST(Frame, IlFrameDiCambioPortaLeRigheCheIlModelloRiporta) {
    auto t = terminale::nuovo_terminale(4, 3, 10, {}, {});
    auto gemello = terminale::nuovo_terminale(4, 3, 10, {}, {});
    auto alimenta = [&](std::string s) {
        for (auto* m : {&t, &gemello}) m->alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    alimenta("ab\r\ncd\r\nef");
    (void)scrivi_frame(t, true);
    (void)gemello.righe_cambiate();
    const std::string casi[] = {
        "\x1b[Hab\r\ncd\r\nef",                  // the whole screen again, as it was
        "\x1b[Hab\r\ncX\r\nef",                  // one cell of one line
        "\x1b[Hab\r\ncX\r\ne\x1b[31mf\x1b[m",    // a colour only
        "\x1b[Hab\xcc\x81\r\ncX",                // a combining accent
        "\x1b[c",                                // a query: only a reply, nothing drawn
        "",                                      // nothing at all
    };
    for (const auto& seq : casi) {
        alimenta(seq);
        const auto f = prova::leggi_frame(scrivi_frame(t, false));
        ASSERT_TRUE(f);
        std::vector<prova::RigaLetta> attese;
        for (const auto& r : gemello.righe_cambiate()) {
            prova::RigaLetta a{r.riga, r.celle, {}};
            for (const auto& x : r.extra) a.extra.emplace_back(x.colonna, x.testo);
            attese.push_back(std::move(a));
        }
        EXPECT_FALSE(attese.empty()) << "the cursor's line at least";
        EXPECT_EQ(f->righe, attese) << seq;
    }
}

// A change frame leaves out a line written over with the cells it held, and carries one whose only change is an
// attribute or a colour word, beside the cursor's line (the last, where each step leaves the cursor).
TEST(Frame, IlFrameDiCambioLasciaLeRigheRiscritteUguali) {
    struct Caso {
        const char* nome;
        std::string ingresso;
        std::vector<std::uint16_t> righe;
    };
    const Caso casi[] = {
        {"every line written again as it was", "\x1b[Hab\r\ncd\r\nef", {3}},
        {"bold", "\x1b[2;1H\x1b[1mcd\x1b[m", {1, 3}},
        {"bold again", "\x1b[2;1H\x1b[1mcd\x1b[m", {3}},
        {"underlined", "\x1b[H\x1b[4ma\x1b[m", {0, 3}},
        {"a foreground colour", "\x1b[3;2H\x1b[32mf\x1b[m", {2, 3}},
        {"a background colour", "\x1b[3;1H\x1b[44me\x1b[m", {2, 3}},
        {"a direct colour for the same named one", "\x1b[3;1H\x1b[38;2;0;0;0;44me\x1b[m", {2, 3}},
    };
    auto t = terminale::nuovo_terminale(4, 4, 10, {}, {});
    auto alimenta = [&](std::string s) { t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
    alimenta("ab\r\ncd\r\nef\x1b[4;1H");
    (void)scrivi_frame(t, true);
    for (const auto& c : casi) {
        alimenta(c.ingresso + "\x1b[4;1H");
        const auto f = prova::leggi_frame(scrivi_frame(t, false));
        ASSERT_TRUE(f) << c.nome;
        std::vector<std::uint16_t> righe;
        for (const auto& r : f->righe) righe.push_back(r.riga);
        EXPECT_EQ(righe, c.righe) << c.nome;
    }
    alimenta("\x1b[Hab");
    EXPECT_EQ(prova::leggi_frame(scrivi_frame(t, true))->righe.size(), 4u) << "a full frame carries every line still";
}

// Whenever the model's core answers that everything is damaged, the next change frame carries every line, also
// those that read as the last frame gave them (every line reads "ab" before and after each step here); the frame
// after it is back to the lines that read otherwise, so an equal rewrite carries the cursor's line alone.
TEST(Frame, TuttoDanneggiatoPortaOgniRiga) {
    auto alimenta = [](terminale::Terminale& t, std::string s) {
        t.alimenta(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    struct Caso {
        const char* nome;
        std::function<void(terminale::Terminale&)> passo;
    };
    const Caso casi[] = {
        {"insert mode", [&](terminale::Terminale& t) { alimenta(t, "\x1b[4h"); }},
        {"the view back and at the bottom again", [](terminale::Terminale& t) { t.scorri_vista(1); t.scorri_in_fondo(); }},
        {"a whole-screen scroll", [&](terminale::Terminale& t) { alimenta(t, "\r\nab"); }},
    };
    auto righe = [](const std::vector<std::uint8_t>& frame) {
        std::vector<std::uint16_t> v;
        const auto f = prova::leggi_frame(frame);
        if (f)
            for (const auto& r : f->righe) v.push_back(r.riga);
        return v;
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto t = terminale::nuovo_terminale(4, 3, 10, {}, {});
        alimenta(t, "ab\r\nab\r\nab\r\nab");
        (void)scrivi_frame(t, true);
        c.passo(t);
        EXPECT_EQ(righe(scrivi_frame(t, false)), (std::vector<std::uint16_t>{0, 1, 2}));
        alimenta(t, "\x1b[4l\x1b[Hab\x1b[3;3H");
        EXPECT_EQ(righe(scrivi_frame(t, false)), std::vector<std::uint16_t>{2}) << "an equal rewrite";
    }
}

TEST(Frame, EventiDiFine) {
    EXPECT_EQ(evento_fine_codice(0).dump(), R"({"codice":0,"t":"fine"})");
    EXPECT_EQ(evento_fine_codice(std::nullopt).dump(), R"({"codice":null,"t":"fine"})");
    EXPECT_EQ(evento_fine_motivo(std::nullopt).dump(), R"({"motivo":null,"t":"fine"})");
    EXPECT_EQ(evento_fine_motivo("rete").dump(), R"({"motivo":"rete","t":"fine"})");

    // A link's end: null for an ordinary one, the failure's text for a failure, and no other key.
    struct Guasto {
        std::string messaggio() const { return "porta persa: Input/output error"; }
    };
    EXPECT_EQ(evento_fine_link(std::optional<Guasto>()).dump(), R"({"motivo":null,"t":"fine"})");
    EXPECT_EQ(evento_fine_link(std::optional<Guasto>(Guasto{})).dump(),
              R"({"motivo":"porta persa: Input/output error","t":"fine"})");
}

TEST(Sessioni, PrimoFrameEPoiSoloLeRigheCambiate) {
    Banco b;
    EXPECT_EQ(b.apri(), 1u);
    ASSERT_TRUE(b.canale->attendi(1));
    auto primo = b.canale->messaggi()[0];
    EXPECT_EQ(primo[0], 1);
    EXPECT_EQ(u16(primo, 12), 3) << "the first frame is full, before any byte";
    for (int i = 0; i < 1000; ++i) b.dati("x");
    ASSERT_TRUE(b.canale->attendi(2));
    b.dati("\x07\x1b]2;ciao\x07");
    b.mittente.invia({MessaggioSessione::Evento{evento_fine_motivo(std::nullopt)}});
    auto testo = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin() + 1, v.end()); };
    const std::string fine = R"({"motivo":null,"t":"fine"})";
    ASSERT_TRUE(prove::attendi_che([&] { return testo(b.canale->messaggi().back()) == fine; }));
    std::this_thread::sleep_for(50ms);  // room for a stray message after the end to show
    auto tutti = b.canale->messaggi();
    const auto campanello =
        std::find_if(tutti.begin(), tutti.end(), [&](const auto& v) { return testo(v) == R"({"t":"campanello"})"; });
    ASSERT_GE(std::distance(campanello, tutti.end()), 4) << "the bell, the title, a frame, the end";
    // A busy machine may split the burst into a few frames, never into anything near one per message.
    EXPECT_LT(std::count_if(tutti.begin(), campanello, [](const auto& v) { return v[0] == 1; }), 50);
    EXPECT_EQ(testo(*(campanello + 1)), R"({"t":"titolo","testo":"ciao"})");
    EXPECT_EQ(tutti[tutti.size() - 2][0], 1) << "the last frame before the end";
    EXPECT_EQ(testo(tutti.back()), fine) << "nothing after the end event";
    EXPECT_EQ(std::get<Sessione>(trova_sessione(b.registro, 1)).terminale != nullptr, true)
        << "an ended session stays registered";
}

// Frames of real output as the page gets them, read at the layout's offsets: header fields at 4, 6, 10 and 12, rows
// from 20, each its line, its count of extras, 16 bytes a cell (character, foreground, background, attribute bits)
// and then its extras.
TEST(Sessioni, FrameDiUscitaVeraAgliScostamentiDelFormato) {
    struct Cella {
        std::size_t riga, colonna;  // the row's place in the frame, the cell's column
        std::uint32_t carattere, bit;
    };
    struct Caso {
        const char* nome;
        std::string uscita;
        std::size_t righe;  // row records in the frame that follows the output
        std::vector<Cella> celle;
        std::string extra;  // the first row's single extra, on column 1, when not empty
    };
    const Caso casi[] = {
        {"a wide character", "a\xe4\xb8\xad", 1, {{0, 0, 'a', 0}, {0, 1, 0x4E2D, 16}, {0, 2, ' ', 32}}, ""},
        {"a combining mark", "xe\xcc\x81", 1, {{0, 1, 'e', 0}, {0, 2, ' ', 0}}, "\xcc\x81"},
        {"a soft-wrapped row", "0123456789ab", 2, {{0, 9, '9', 8192}, {1, 0, 'a', 0}, {1, 9, ' ', 0}}, ""},
        {"a reply-only input", "\x1b[c", 1, {{0, 0, ' ', 0}}, ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        Banco b;
        b.apri(Trasporto::Tipo::Ssh, true, 10, 3);
        ASSERT_TRUE(b.canale->attendi(1));
        b.dati(c.uscita);
        ASSERT_TRUE(b.canale->attendi(2));
        const auto f = b.canale->messaggi()[1];
        ASSERT_EQ(f[0], 1);
        ASSERT_EQ(u16(f, 4), 10);
        ASSERT_EQ(u16(f, 6), 3);
        ASSERT_EQ(u16(f, 12), c.righe);
        const std::size_t riga = 4 + 16 * 10;
        std::size_t fine = 20;
        for (std::size_t k = 0; k < c.righe; ++k) {
            EXPECT_EQ(u16(f, fine), k) << "row " << k << "'s line";
            fine += riga;
            for (std::size_t e = 0, m = u16(f, fine - riga + 2); e < m; ++e) fine += 4 + u16(f, fine + 2);
        }
        EXPECT_EQ(f.size(), fine) << "nothing after the rows";
        if (c.uscita == "\x1b[c") {
            EXPECT_EQ(u16(f, 20), u16(f, 10)) << "the cursor's line";
        }
        for (const auto& x : c.celle) {
            const std::size_t p = 20 + x.riga * riga + 4 + 16 * x.colonna;  // rows before it carry no extra here
            EXPECT_EQ(u32(f, p), x.carattere) << x.riga << "," << x.colonna;
            EXPECT_EQ(u32(f, p + 4), 256u) << "default foreground";
            EXPECT_EQ(u32(f, p + 8), 257u) << "default background";
            EXPECT_EQ(u32(f, p + 12), x.bit) << x.riga << "," << x.colonna;
        }
        EXPECT_EQ(u16(f, 22), c.extra.empty() ? 0 : 1);
        if (!c.extra.empty()) {
            const std::size_t p = 20 + riga;
            EXPECT_EQ(u16(f, p), 1) << "the extra's column";
            ASSERT_EQ(u16(f, p + 2), c.extra.size());
            EXPECT_EQ(std::string(f.begin() + p + 4, f.begin() + p + 4 + c.extra.size()), c.extra);
        }
    }
}

// A query's reply goes to the remote side as soon as the query is fed, not with the frame that is waiting for its
// deadline. Each round arms a frame with a letter, then sends a query before that frame leaves; the frames on the
// channel are counted when the reply reaches the transport. A round whose query came after the deadline (a busy
// machine) proves nothing, so a few are tried; with the reply held for the frame, every round counts the frame.
TEST(Sessioni, LaRispostaPartePrimaDelFrame) {
    Banco b;
    b.trasporto = nullptr;
    auto id = [&] {
        auto t = std::make_shared<TrasportoProva>(Trasporto::Tipo::Ssh);
        t->sonda = [c = b.canale] { return c->messaggi().size(); };
        b.trasporto = t;
        auto [m, r] = nuova_coda_messaggi();
        b.mittente = m;
        return registra_sessione(b.registro, b.rt.nuovo_filo(), t, 80, 3, std::move(m), std::move(r), b.canale);
    }();
    ASSERT_TRUE(b.canale->attendi(1));
    bool prima_del_frame = false;
    for (std::uint16_t giro = 1; giro <= 20 && !prima_del_frame; ++giro) {
        const auto frame = b.canale->messaggi().size();
        b.dati("x");
        ASSERT_TRUE(prove::attendi_che([&] {
            auto& t = b.terminale(id);
            std::lock_guard lock(t.mutex);
            return t.terminale.emulatore().cursore_colonna() == giro;
        }));
        b.dati("\x1b[c");
        ASSERT_TRUE(prove::attendi_che([&] {
            std::lock_guard lock(b.trasporto->mutex_);
            return b.trasporto->sonde.size() == giro;
        }));
        {
            std::lock_guard lock(b.trasporto->mutex_);
            prima_del_frame = b.trasporto->sonde.back() == frame;
        }
        ASSERT_TRUE(b.canale->attendi(frame + 1)) << "the frame follows";
    }
    EXPECT_TRUE(prima_del_frame) << "every reply waited for the frame";
}

// Once every sender of the message queue is gone the screen task ends without another frame, even with output fed
// since the last one.
TEST(Sessioni, SenzaMittentiIlCompitoFinisceSenzaFrame) {
    Banco b;
    const auto id = b.apri();
    ASSERT_TRUE(b.canale->attendi(1));
    const auto primo = std::chrono::steady_clock::now();
    {
        // The task may take the chunk but cannot feed it before the senders are gone and the next frame is due.
        auto& t = b.terminale(id);
        std::lock_guard tenuto(t.mutex);
        b.dati("x");
        b.registro.svuota();
        b.mittente = {};
        ASSERT_TRUE(prove::attendi_che([&] { return std::chrono::steady_clock::now() - primo > 2 * intervallo_frame; }));
    }
    ASSERT_TRUE(prove::attendi_che([&] { return b.canale.use_count() == 1; })) << "the task lets its channel go";
    EXPECT_EQ(b.canale->messaggi().size(), 1u) << "the first frame only";
}

TEST(Sessioni, IdCrescentiERicercaFallita) {
    Banco b;
    EXPECT_EQ(b.apri(), 1u);
    b.esegui(chiudi_per_id(b.registro, 1));
    EXPECT_EQ(b.apri(), 2u);
    for (std::uint32_t id : {0u, 1u, 99u}) EXPECT_EQ(std::get<std::string>(trova_sessione(b.registro, id)), "sessione chiusa");
    EXPECT_EQ(scrivi_sessione(b.registro, 7, {}), EsitoSessione("sessione chiusa"));
    EXPECT_EQ(scorri_sessione(b.registro, 7, 1), EsitoSessione("sessione chiusa"));
    EXPECT_EQ(b.esegui(ridimensiona_sessione(b.registro, 7, 80, 24, 9, 18)), EsitoSessione("sessione chiusa"));
    b.esegui(chiudi_per_id(b.registro, 2));
    b.esegui(chiudi_per_id(b.registro, 2));
    EXPECT_EQ(b.trasporto->chiusure, 1) << "closing twice closes once and answers null";
}

TEST(Sessioni, RegistrazioniConcorrentiHannoIdDiversi) {
    RegistroSessioni r;
    std::vector<std::uint32_t> a(1000), c(1000);
    std::thread t1([&] { for (auto& x : a) x = r.prossimo_id(); });
    std::thread t2([&] { for (auto& x : c) x = r.prossimo_id(); });
    t1.join();
    t2.join();
    a.insert(a.end(), c.begin(), c.end());
    std::sort(a.begin(), a.end());
    EXPECT_EQ(std::unique(a.begin(), a.end()), a.end());
    EXPECT_EQ(a.front(), 1u);
}

TEST(Sessioni, ScritturaERisposteArrivanoAlServer) {
    Banco b;
    auto id = b.apri();
    EXPECT_TRUE(scrivi_sessione(b.registro, id, {'l', 's', '\r'}));
    b.dati("\x1b[c");  // a device-attributes query: the reply goes back through the write queue
    EXPECT_TRUE(prove::attendi_che([&] { return b.trasporto->testo_scritto().size() >= 12; }));
    EXPECT_EQ(b.trasporto->testo_scritto(), "ls\r\x1b[?62;22c");
}

TEST(Sessioni, CodaPienaEPoiDiNuovoLibera) {
    Banco b;
    auto id = b.apri();
    b.trasporto->chiuso_cancello = true;
    EXPECT_TRUE(scrivi_sessione(b.registro, id, {'a'}));
    ASSERT_TRUE(prove::attendi_che([&] { return b.trasporto->chiamate > 0; }));  // taken by the write task, which waits
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(scrivi_sessione(b.registro, id, {'b'})) << i;
    EXPECT_EQ(scrivi_sessione(b.registro, id, {'c'}), EsitoSessione("il server non legge"));
    b.trasporto->chiuso_cancello = false;
    EXPECT_TRUE(prove::attendi_che([&] { return b.trasporto->vettori >= 65; }));
    EXPECT_TRUE(scrivi_sessione(b.registro, id, {'d'}));
    // The fault waits until `d` is written: met on `d`, it would stop the task before `e` is queued.
    ASSERT_TRUE(prove::attendi_che([&] { return b.trasporto->vettori >= 66; }));
    b.trasporto->guasto = true;
    EXPECT_TRUE(scrivi_sessione(b.registro, id, {'e'}));
    const EsitoSessione chiusa(sessione_chiusa);
    EXPECT_TRUE(prove::attendi_che([&] { return scrivi_sessione(b.registro, id, {'f'}) == chiusa; }))
        << "a failed write stops the write task";
    EXPECT_TRUE(scorri_sessione(b.registro, id, 1)) << "the model still answers";
}

TEST(Sessioni, EcoLocaleTelnet) {
    const std::pair<std::string, std::string> casi[] = {
        {"ab\r", "ab\r\n"}, {"\x7f", "\b \b"}, {"\b", "\b \b"}, {"\x1b[A", ""}, {"\n", ""}, {"\tè", "\tè"}, {"a\x01", "a"},
    };
    for (const auto& [dentro, fuori] : casi) {
        auto e = eco_locale({dentro.begin(), dentro.end()});
        EXPECT_EQ(std::string(e.begin(), e.end()), fuori) << dentro;
    }
    // Where the cursor stands after typing "ok\r": the echo is shown as if received, none when the server echoes.
    struct Caso {
        bool eco_remota;
        int riga;
    };
    for (const auto [eco_remota, riga] : {Caso{false, 1}, Caso{true, 0}}) {
        Banco b;
        auto id = b.apri(Trasporto::Tipo::Telnet, eco_remota);
        EXPECT_TRUE(scrivi_sessione(b.registro, id, {'o', 'k', '\r'}));
        // A title set behind the write: once it shows, the screen has taken whatever echo came before it.
        b.dati("\x1b]2;dopo\x07");
        ASSERT_TRUE(prove::attendi_che([&] {
            const auto m = b.canale->messaggi();
            return std::any_of(m.begin(), m.end(), [](const auto& v) {
                return std::string(v.begin() + 1, v.end()) == R"({"t":"titolo","testo":"dopo"})";
            });
        }));
        auto& t = b.terminale(id);
        std::lock_guard lock(t.mutex);
        EXPECT_EQ(t.terminale.emulatore().cursore_riga(), riga) << "remote echo " << eco_remota;
        EXPECT_EQ(t.terminale.emulatore().cursore_colonna(), 0) << "remote echo " << eco_remota;
    }
}

TEST(Sessioni, ScriverePortaLaVistaInFondo) {
    Banco b;
    auto id = b.apri();
    std::string s;
    for (int i = 0; i < 20; ++i) s += "riga\r\n";
    b.dati(s);
    auto& t = b.terminale(id);
    ASSERT_TRUE(prove::attendi_che([&] {
        std::lock_guard lock(t.mutex);
        return t.terminale.emulatore().righe_storia() >= 5;
    })) << "the history holds the lines to scroll back to";
    EXPECT_TRUE(scorri_sessione(b.registro, id, 5));
    EXPECT_TRUE(prove::attendi_che([&] {
        const auto f = b.ultimo_frame();
        return f.size() > 16 && f[16] == 5;
    })) << "a frame shows the view moved back";
    auto prima = b.canale->messaggi().size();
    EXPECT_TRUE(scrivi_sessione(b.registro, id, {'x'}));
    ASSERT_TRUE(b.canale->attendi(prima + 1));
    auto f = b.ultimo_frame();
    EXPECT_EQ(f[16], 0);
    EXPECT_EQ(u16(f, 12), 3) << "full frame";
    prima = b.canale->messaggi().size();
    EXPECT_TRUE(scorri_sessione(b.registro, id, 0));
    ASSERT_TRUE(b.canale->attendi(prima + 1)) << "scrolling by 0 still redraws";
    EXPECT_EQ(u16(b.ultimo_frame(), 12), 3);
}

TEST(Sessioni, Ridimensiona) {
    Banco b;
    auto id = b.apri();
    EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, 120, 40, 9, 18)));
    EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, 120, 40, 5, 5)));
    b.dati("\x1b[14t");
    EXPECT_TRUE(prove::attendi_che([&] { return !b.trasporto->testo_scritto().empty(); }));
    EXPECT_EQ(b.trasporto->testo_scritto(), "\x1b[4;720;1080t") << "the second resize changed nothing";
    EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, 1, 0, 9, 18)));
    EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, 2, 1, 9, 18)));
    std::lock_guard lock(b.trasporto->mutex_);
    // 1 × 0 makes the model 2 × 1, but the remote side is told what was asked; 2 × 1 is then no change at all.
    EXPECT_EQ(b.trasporto->dimensioni,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{120, 40}, {1, 0}}));
    auto& t = b.terminale(id);
    std::lock_guard l2(t.mutex);
    EXPECT_EQ(t.terminale.colonne(), 2);
    EXPECT_EQ(t.terminale.righe(), 1);
}

// A resize that memory cannot carry leaves the session and its model as they were and answers the session error.
TEST(Sessioni, RidimensionaSenzaMemoria) {
    Banco b;
    auto id = b.apri(Trasporto::Tipo::Ssh, true, 10, 3);
    b.dati("ciao");
    ASSERT_TRUE(b.canale->attendi(1));
    limite_allocazione = 64 * 1024;
    auto esito = b.esegui(ridimensiona_sessione(b.registro, id, 1000, 500, 9, 18));
    limite_allocazione = 0;
    EXPECT_EQ(esito, EsitoSessione(memoria_esaurita));
    {
        auto& t = b.terminale(id);
        std::lock_guard lock(t.mutex);
        EXPECT_EQ(t.terminale.colonne(), 10);
        EXPECT_EQ(t.terminale.righe(), 3);
        EXPECT_EQ(t.terminale.riga_schermo(0).celle[0][0], std::uint32_t('c'));
    }
    {
        std::lock_guard lock(b.trasporto->mutex_);
        EXPECT_TRUE(b.trasporto->dimensioni.empty()) << "the remote side is not told a size the model lacks";
    }
    EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, 100, 50, 9, 18)));
}

// A resize is held to the limits of an open (2 to 1000 columns, 1 to 500 rows) in the model; the remote side is
// told the requested size, held only below the 1000 × 500 that the model can carry.
TEST(Sessioni, RidimensionaEntroILimiti) {
    struct Caso {
        std::uint16_t colonne, righe;
        std::pair<std::uint16_t, std::uint16_t> modello, remoto;
    };
    const Caso casi[] = {
        {1000, 500, {1000, 500}, {1000, 500}}, {1001, 501, {1000, 500}, {1000, 500}},
        {2000, 1000, {1000, 500}, {1000, 500}}, {65535, 65535, {1000, 500}, {1000, 500}},
        {0, 0, {2, 1}, {0, 0}},                 {3, 2, {3, 2}, {3, 2}},
        {1, 5, {2, 5}, {1, 5}},                 {7, 0, {7, 1}, {7, 0}},
    };
    Banco b;
    auto id = b.apri();
    for (const auto& c : casi) {
        EXPECT_TRUE(b.esegui(ridimensiona_sessione(b.registro, id, c.colonne, c.righe, 9, 18)));
        auto& t = b.terminale(id);
        std::pair<std::uint16_t, std::uint16_t> modello, remoto;
        {
            std::lock_guard lock(t.mutex);
            modello = {t.terminale.colonne(), t.terminale.righe()};
        }
        {
            std::lock_guard lock(b.trasporto->mutex_);
            remoto = b.trasporto->dimensioni.back();
        }
        EXPECT_EQ(modello, c.modello) << c.colonne << "x" << c.righe;
        EXPECT_EQ(remoto, c.remoto) << c.colonne << "x" << c.righe;
    }
}

TEST(Sessioni, CanaleCadutoFermaIlCompito) {
    Banco b;
    b.canale->rotto = true;
    b.apri();
    b.dati("x");
    EXPECT_TRUE(prove::attendi_che([&] { return !b.mittente.invia({MessaggioSessione::Ridisegna{}}); }))
        << "the screen task has let its queue go";
}

// A page that has not taken the last frame gets no other: what changes meanwhile leaves in one frame once it has.
TEST(Sessioni, UnaPaginaIndietroNonAccumulaFrame) {
    Banco b;
    b.apri();
    ASSERT_TRUE(b.canale->attendi(1));
    b.canale->preso = false;
    const std::string testo = "abcde";
    for (const char c : testo) {
        const int prima = b.canale->domande;
        b.dati(std::string(1, c));
        // Until a frame left, or the task asked twice since the byte went in (the frame was due and held back).
        const auto fatto = [&] { return b.canale->messaggi().size() > 1 || b.canale->domande >= prima + 2; };
        ASSERT_TRUE(prove::attendi_che(fatto));
        ASSERT_EQ(b.canale->messaggi().size(), 1u) << "no frame while the page is behind";
    }
    b.canale->preso = true;
    ASSERT_TRUE(b.canale->attendi(2));
    const auto frame = b.canale->messaggi()[1];
    ASSERT_EQ(frame[0], 1);
    ASSERT_EQ(u16(frame, 12), 1) << "one changed line";
    EXPECT_EQ(testo_riga(frame, 0, testo.size()), testo) << "every change made while held back";
}

// A channel that says when the page has taken its frame: the held frame waits on that notice, not on a clock. It
// leaves as soon as the page takes the last one; a channel that goes quiet meanwhile ends the task.
TEST(Sessioni, UnaPaginaIndietroSvegliaIlCompitoQuandoPrende) {
    for (const bool tace : {false, true}) {
        SCOPED_TRACE(tace ? "the channel goes quiet" : "the page takes the frame");
        Banco b;
        b.canale->avvisa = true;
        b.apri();
        ASSERT_TRUE(b.canale->attendi(1));
        b.canale->preso = false;
        b.dati("abc");
        ASSERT_TRUE(prove::attendi_che([&] { return b.canale->avvisi_in_attesa() == 1; })) << "the task asked to hear";
        // A task that polled would ask again every few milliseconds; one that waits for the notice asks no more.
        const int domande = b.canale->domande;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(b.canale->domande, domande) << "asked again without a notice";
        ASSERT_EQ(b.canale->messaggi().size(), 1u) << "no frame while the page is behind";
        b.canale->prendi(tace);
        if (tace) {
            EXPECT_TRUE(prove::attendi_che([&] { return !b.mittente.invia({MessaggioSessione::Ridisegna{}}); }))
                << "the screen task has let its queue go";
            continue;
        }
        ASSERT_TRUE(b.canale->attendi(2));
        const auto frame = b.canale->messaggi()[1];
        ASSERT_EQ(u16(frame, 12), 1) << "one changed line";
        EXPECT_EQ(testo_riga(frame, 0, 3), "abc");
    }
}

// Output queued while the task is busy goes in as one batch before the frame: the frame carries every chunk, not
// the first one alone with the rest a frame interval later.
TEST(Sessioni, CioCheEInCodaEntraTuttoNelFrame) {
    Banco b;
    const auto id = b.apri();
    ASSERT_TRUE(b.canale->attendi(1));
    const auto primo = std::chrono::steady_clock::now();
    ASSERT_TRUE(prove::attendi_che([&] { return std::chrono::steady_clock::now() - primo > 2 * intervallo_frame; }));
    {
        // The task may take the first chunk but cannot feed it while the terminal is held: the others queue up.
        std::lock_guard tenuto(b.terminale(id).mutex);
        for (const char* pezzo : {"a", "b", "c"}) b.dati(pezzo);
    }
    ASSERT_TRUE(b.canale->attendi(2));
    const auto frame = b.canale->messaggi()[1];
    ASSERT_EQ(u16(frame, 12), 1) << "one changed line";
    EXPECT_EQ(testo_riga(frame, 0, 3), "abc");
}

TEST(Sessioni, IlTrasportoAttendeQuandoLoSchermoERestaIndietro) {
    runtime::Runtime rt(2);
    auto [m, r] = nuova_coda_messaggi();
    ASSERT_TRUE(m.invia({MessaggioSessione::Dati{std::vector<std::uint8_t>(limite_byte_messaggi)}},
                        limite_byte_messaggi));
    auto inviato = asio::co_spawn(rt.executor(), invia_dati(m, {1, 2, 3}), asio::use_future);
    EXPECT_EQ(inviato.wait_for(50ms), std::future_status::timeout) << "the reader stops while the queue is full";
    ASSERT_TRUE(r.prova_ricevi());
    ASSERT_EQ(inviato.wait_for(prove::guardia_attesa), std::future_status::ready);
    EXPECT_TRUE(inviato.get());
    auto secondo = r.prova_ricevi();
    ASSERT_TRUE(secondo) << "nothing is dropped";
    EXPECT_EQ(std::get<MessaggioSessione::Dati>(secondo->valore).byte.size(), 3u);
    m.invia({MessaggioSessione::Dati{std::vector<std::uint8_t>(limite_byte_messaggi)}}, limite_byte_messaggi);
    std::atomic<bool> finito = false;
    std::thread lettore([&] {
        EXPECT_FALSE(invia_dati_bloccante(m, {1}));
        finito = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(finito) << "a reader thread waits too";
    r = RicevitoreMessaggi();  // the session is gone: the waiting reader is released
    lettore.join();
    rt.ferma();
}

TEST(Sessioni, AvvioChiudeOgniSessione) {
    Banco b;
    StatoApp s(b.rt);
    std::vector<std::shared_ptr<TrasportoProva>> trasporti;
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_shared<TrasportoProva>(Trasporto::Tipo::Telnet);
        auto [m, r] = nuova_coda_messaggi();
        registra_sessione(s.registro_sessioni, b.rt.nuovo_filo(), t, 10, 3, std::move(m), std::move(r), b.canale);
        trasporti.push_back(t);
    }
    b.esegui(avvio(s));
    for (auto& t : trasporti) EXPECT_EQ(t->chiusure, 1);
    EXPECT_TRUE(s.registro_sessioni.svuota().empty());
    auto [m, r] = nuova_coda_messaggi();
    EXPECT_EQ(registra_sessione(s.registro_sessioni, b.rt.nuovo_filo(), trasporti[0], 10, 3, std::move(m), std::move(r),
                                b.canale),
              4u);
    s.registro_sessioni.svuota();
}

// A part's state as the core holds it: one per type, closed by every page load.
template <int>
struct ParteDiProva final : StatoParte {
    std::atomic<int> chiusure{0};
    asio::awaitable<void> chiudi_tutto() override {
        ++chiusure;
        co_return;
    }
};

TEST(Sessioni, AvvioChiudeCioCheOgniParteTieneAperto) {
    Banco b;
    StatoApp s(b.rt);
    auto& parte = s.parti.di<ParteDiProva<1>>();
    EXPECT_EQ(&s.parti.di<ParteDiProva<1>>(), &parte);
    auto& altra = s.parti.di<ParteDiProva<2>>();
    b.esegui(avvio(s));
    b.esegui(avvio(s));
    EXPECT_EQ(parte.chiusure, 2);
    EXPECT_EQ(altra.chiusure, 2);
}

}  // namespace
}  // namespace tessivar::nucleo
