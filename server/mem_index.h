// The search index of the memory service: one account's texts of one kind (its memories, or its
// documents' chunks) by term, kept in memory. A search costs the lengths of its terms' lists, not a pass over
// every text with every term, and gives the scores of mem::Scorer over the same texts.
//
// Terms are kept as 64-bit hashes, in sorted blocks (a term's texts found by binary search in each block),
// so that an account with millions of distinct terms (Han bigrams) costs a few bytes per term and per
// occurrence. Two terms of one account with the same hash would count as one; at 64 bits that takes
// billions of distinct terms to become likely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norv::server::mem {

class TermIndex {
public:
    struct Text {
        int64_t seq = 0;      // the row
        int64_t order = 0;    // chunks: their document's row (newer documents first)
        int64_t position = 0; // chunks: the chunk's index in its document
        std::string type;     // memories: memory_type
        bool superseded = false;
        std::optional<int64_t> expiresAt;
        bool removed = false;
    };

    using Key = uint64_t;
    static Key keyOf(std::string_view term);
    // The keys of a term set, sorted (what a text outside the index is compared with).
    static std::vector<Key> keysOf(const std::vector<std::string>& terms);

    // The term weights of one query over the texts taking part (see Scorer for the formula). `extra` are
    // texts that count in the corpus without being in the index (a memory being created).
    struct Weights {
        std::vector<Key> terms;
        std::vector<double> idf;
        double total = 0;
    };

    // Adds a text with its terms (sorted and distinct), or with its terms as the store keeps them (joined
    // by "\n"); a text of the same row is replaced.
    void add(Text text, const std::vector<std::string>& sortedTerms);
    void add(Text text, std::string_view joinedTerms);
    // The same for building an index from the store's texts: postings are gathered in bulk and sorted into
    // blocks, far faster for millions of them; `loaded()` ends the building before the first search.
    void load(Text text, std::string_view joinedTerms);
    void loaded();
    void remove(int64_t seq);
    // Nothing when the row is not in the index.
    Text* find(int64_t seq);
    const Text& text(uint32_t index) const { return texts_[index]; }
    size_t size() const { return texts_.size(); }
    size_t removed() const { return removed_; }
    // Memory held, roughly.
    size_t bytes() const;

    // Which texts take part, by position: the caller's filter applied once per request.
    template <typename Filter>
    std::vector<char> select(Filter&& takesPart) const {
        std::vector<char> out(texts_.size(), 0);
        for (size_t i = 0; i < texts_.size(); ++i)
            out[i] = !texts_[i].removed && takesPart(texts_[i]) ? 1 : 0;
        return out;
    }

    Weights weigh(const std::vector<std::string>& query, const std::vector<char>& takesPart,
                  const std::vector<const std::vector<Key>*>& extra) const;
    // The texts taking part whose score is above 0 and at least `threshold`, with their scores.
    std::vector<std::pair<double, uint32_t>> hits(const Weights& weights, const std::vector<char>& takesPart,
                                                  double threshold) const;
    // The score of a text outside the index (its sorted keys) under the same weights.
    static double score(const Weights& weights, const std::vector<Key>& sortedKeys);

private:
    // Postings sorted by key: the texts of keys[i] are postings[offsets[i] .. offsets[i + 1]).
    struct Block {
        std::vector<Key> keys;
        std::vector<uint32_t> offsets;
        std::vector<uint32_t> postings;
    };
    uint32_t place(Text text);
    void post(Key key, uint32_t index);
    // The postings not yet in a block become one.
    void seal();
    template <typename Visit>
    void forEachText(Key key, Visit&& visit) const;

    std::vector<Text> texts_;
    std::unordered_map<int64_t, uint32_t> bySeq_;
    std::vector<Block> blocks_;
    std::unordered_map<Key, std::vector<uint32_t>> loose_; // postings added since, not yet in a block
    size_t loosePostings_ = 0;
    std::vector<std::pair<Key, uint32_t>> loading_;       // postings being loaded, not yet sorted
    std::vector<std::pair<Key, uint32_t>> grouped_;       // room to sort them in
    void sealLoading();
    size_t removed_ = 0;
};

} // namespace norv::server::mem
