#pragma once
// The SSH client settings of one hop: fixed limits and the algorithm lists offered, with the host-key algorithms of
// the key kinds already pinned for the hop moved to the front.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::ssh {

struct ConfigurazioneClient {
    std::vector<std::string> scambio_chiavi;
    std::vector<std::string> chiavi_host;
    std::vector<std::string> cifrari;
    std::vector<std::string> mac;
    std::vector<std::string> compressione;
    std::uint64_t rekey_byte = 1ull << 30;
    std::chrono::seconds rekey_tempo{3600};
    std::chrono::milliseconds keepalive_intervallo{30000};
    unsigned keepalive_massimo = 3;
};

// The lists in offering order, as the client would like them; `offerti` drops what the SSH library cannot speak.
const std::vector<std::string>& scambio_chiavi_base();
const std::vector<std::string>& chiavi_host_base();
const std::vector<std::string>& cifrari_base();
const std::vector<std::string>& mac_base();
const std::vector<std::string>& compressione_base();

// "rsa" for the three RSA names, the text itself otherwise; an empty text has no kind.
std::string tipo_di_chiave(std::string_view tipo);

// Entries of `predefiniti` whose kind is among `tipi_host`, then the others, each list in `predefiniti` order.
std::pair<std::vector<std::string>, std::vector<std::string>> preferenza_chiavi_host(
    const std::vector<std::string>& predefiniti, const std::vector<std::string>& tipi_host);

// `tipi_host`: the key types pinned for the hop's host and port (any order, repeats and empty texts allowed).
std::shared_ptr<const ConfigurazioneClient> configurazione_client(const std::vector<std::string>& tipi_host);

// The names of `voluti` that the SSH library accepts for the given option kind, in order.
enum class ListaAlgoritmi { ScambioChiavi, ChiaviHost, Cifrari, Mac, Compressione };
std::vector<std::string> offerti(ListaAlgoritmi lista, const std::vector<std::string>& voluti);

}  // namespace tessivar::ssh
