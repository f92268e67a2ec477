/*
 * Keeps two parallel vectors, the records and their JSON texts, at the same length and in the same
 * order. An empty text means the record must be written again; scrivi fills it and later saves
 * append it as it is. Every change therefore has to empty or move the matching text too.
 */
#include "nucleo/modello/lista_record.hpp"

#include <sodium.h>

namespace tessivar::nucleo {

namespace {

void cancella_tutto(std::string& testo) {
    // Growing to the full capacity lets the wipe also reach bytes left behind by an earlier,
    // longer text.
    testo.resize(testo.capacity());
    sodium_memzero(testo.data(), testo.size());
    testo.clear();
}

}  // namespace

ListaRecord::ListaRecord(std::vector<RecordChiaro> record) : record_(std::move(record)), testi_(record_.size()) {}

ListaRecord& ListaRecord::operator=(const ListaRecord& altra) {
    if (this != &altra) *this = ListaRecord(altra);
    return *this;
}

ListaRecord& ListaRecord::operator=(ListaRecord&& altra) noexcept {
    if (this != &altra) {
        // Wipes the old texts first, because the vector move below would free them as they are.
        riduci(0);
        record_ = std::move(altra.record_);
        testi_ = std::move(altra.testi_);
        altra.record_.clear();
        altra.testi_.clear();
    }
    return *this;
}

ListaRecord::~ListaRecord() { riduci(0); }

void ListaRecord::push_back(RecordChiaro record) {
    record_.push_back(std::move(record));
    testi_.emplace_back();
}

void ListaRecord::sostituisci(std::size_t posizione, RecordChiaro record) {
    record_.at(posizione) = std::move(record);
    cancella_testo(posizione);
}

void ListaRecord::cancella_testo(std::size_t i) const { cancella_tutto(testi_[i]); }

void ListaRecord::riduci(std::size_t quanti) {
    for (std::size_t i = quanti; i < testi_.size(); ++i) cancella_tutto(testi_[i]);
    testi_.resize(std::min(quanti, testi_.size()));
    record_.erase(record_.begin() + static_cast<std::ptrdiff_t>(std::min(quanti, record_.size())), record_.end());
}

void ListaRecord::scrivi(std::string& uscita) const {
    uscita.push_back('[');
    for (std::size_t i = 0; i < record_.size(); ++i) {
        if (i > 0) uscita.push_back(',');
        // Writes the text only once per change.
        if (testi_[i].empty()) cassaforte::scrivi_record_chiaro(record_[i], testi_[i]);
        uscita.append(testi_[i]);
    }
    uscita.push_back(']');
}

}  // namespace tessivar::nucleo
