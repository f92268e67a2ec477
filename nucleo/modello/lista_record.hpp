#pragma once
// The synchronised records of the archive, in stored order. They can be read freely but changed only through the
// operations below, so that the archive writer may keep the JSON text of every record that did not change since
// the last save: with thousands of records, writing them all again is most of the cost of a save.
#include "motori/cassaforte/record_chiaro.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessivar::nucleo {

using cassaforte::RecordChiaro;

class ListaRecord {
public:
    using const_iterator = std::vector<RecordChiaro>::const_iterator;

    ListaRecord() = default;
    ListaRecord(std::vector<RecordChiaro> record);
    ListaRecord(std::initializer_list<RecordChiaro> record) : ListaRecord(std::vector<RecordChiaro>(record)) {}
    ListaRecord(const ListaRecord& altra) : ListaRecord(altra.record_) {}
    ListaRecord(ListaRecord&& altra) noexcept = default;
    ListaRecord& operator=(const ListaRecord& altra);
    ListaRecord& operator=(ListaRecord&& altra) noexcept;
    ~ListaRecord();

    const_iterator begin() const { return record_.begin(); }
    const_iterator end() const { return record_.end(); }
    std::size_t size() const { return record_.size(); }
    bool empty() const { return record_.empty(); }
    const RecordChiaro& operator[](std::size_t i) const { return record_[i]; }
    const RecordChiaro& front() const { return record_.front(); }
    const RecordChiaro& back() const { return record_.back(); }

    void push_back(RecordChiaro record);
    void sostituisci(std::size_t posizione, RecordChiaro record);
    template <class P>
    std::size_t erase_if(P togli) {
        std::size_t scritti = 0;
        for (std::size_t i = 0; i < record_.size(); ++i) {
            if (togli(std::as_const(record_[i]))) {
                cancella_testo(i);
                continue;
            }
            if (scritti != i) {
                record_[scritti] = std::move(record_[i]);
                testi_[scritti].swap(testi_[i]);
            }
            ++scritti;
        }
        const std::size_t tolti = record_.size() - scritti;
        riduci(scritti);
        return tolti;
    }
    void clear() { riduci(0); }

    bool operator==(const ListaRecord& altra) const { return record_ == altra.record_; }

    // The JSON array of the records, each as RecordChiaro's writer gives it; unchanged records reuse their text.
    void scrivi(std::string& uscita) const;

private:
    void cancella_testo(std::size_t i) const;
    void riduci(std::size_t quanti);

    std::vector<RecordChiaro> record_;
    // The JSON text of each record, empty when it must be written again. It holds secrets as the records do, so
    // it is wiped whenever it is dropped.
    mutable std::vector<std::string> testi_;
};

}  // namespace tessivar::nucleo
