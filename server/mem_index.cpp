/*
 * Maps a term's 64-bit key to the positions in `texts_` of the texts that contain it, and scores
 * texts against a weighted query. `add` posts into `loose_`, which `seal` turns into a sorted
 * block once it is large; `load` gathers pairs in `loading_` for `sealLoading`, and `loaded` must
 * follow the last `load`, since searches do not read `loading_`. Removed texts keep their position
 * and postings, so a caller first filters with `select`, then passes that same vector to `weigh`
 * and `hits`, with no text added in between.
 */
#include "server/mem_index.h"

#include <algorithm>
#include <cmath>

namespace norv::server::mem {

namespace {

// Loose postings are sealed into a block of their own beyond this many.
constexpr size_t kBlockPostings = size_t(1) << 20;

} // namespace

TermIndex::Key TermIndex::keyOf(std::string_view term) {
    // FNV-1a, then a strong final mix so that keys of similar terms are far apart.
    uint64_t h = 1469598103934665603ull;
    // Hashes bytes, not characters. The cast matters where `char` is signed: a byte above 127
    // would otherwise be sign-extended and flip the upper bits of `h`.
    for (const char c : term) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    // Spreading the keys evenly also keeps the groups in `sealLoading`, chosen by the top bits,
    // about equal in size.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

std::vector<TermIndex::Key> TermIndex::keysOf(const std::vector<std::string>& terms) {
    std::vector<Key> keys;
    keys.reserve(terms.size());
    for (const std::string& term : terms)
        keys.push_back(keyOf(term));
    // `score` and `weigh` use binary search on this result, and `std::unique` drops only
    // neighbouring duplicates, so the sort has to come first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

uint32_t TermIndex::place(Text text) {
    // Must run before `bySeq_` is overwritten, because `remove` finds the older text of this row
    // through that entry. Positions are not reused, so postings stay valid.
    remove(text.seq);
    const auto index = static_cast<uint32_t>(texts_.size());
    bySeq_[text.seq] = index;
    texts_.push_back(std::move(text));
    return index;
}

void TermIndex::post(Key key, uint32_t index) {
    loose_[key].push_back(index);
    // A seal can fall in the middle of one text, leaving its postings spread over two blocks. That
    // is harmless, as `forEachText` reads them all.
    if (++loosePostings_ >= kBlockPostings) seal();
}

void TermIndex::add(Text text, const std::vector<std::string>& sortedTerms) {
    const uint32_t index = place(std::move(text));
    for (const Key key : keysOf(sortedTerms))
        post(key, index);
}

// Empty pieces are skipped, but repeated terms are not merged here: a term listed twice would be
// posted twice and count double in `weigh` and `hits`.
void TermIndex::add(Text text, std::string_view joinedTerms) {
    const uint32_t index = place(std::move(text));
    size_t start = 0;
    while (start < joinedTerms.size()) {
        size_t end = joinedTerms.find('\n', start);
        if (end == std::string_view::npos) end = joinedTerms.size();
        if (end > start) post(keyOf(joinedTerms.substr(start, end - start)), index);
        start = end + 1;
    }
}

void TermIndex::load(Text text, std::string_view joinedTerms) {
    const uint32_t index = place(std::move(text));
    // The extra 65536 leaves room for the text that crosses the limit, since the size is checked
    // only after a whole text has been gathered.
    if (loading_.capacity() == 0) loading_.reserve(kBlockPostings + 65536);
    size_t start = 0;
    while (start < joinedTerms.size()) {
        size_t end = joinedTerms.find('\n', start);
        if (end == std::string_view::npos) end = joinedTerms.size();
        if (end > start) loading_.emplace_back(keyOf(joinedTerms.substr(start, end - start)), index);
        start = end + 1;
    }
    if (loading_.size() >= kBlockPostings) sealLoading();
}

void TermIndex::loaded() {
    sealLoading();
    loading_ = {};
    grouped_ = {};
}

void TermIndex::sealLoading() {
    if (loading_.empty()) return;
    // Grouped by the key's top 12 bits in one counting pass, then each small group sorted: far faster than
    // sorting millions of postings at once. (No order is needed within a key.)
    {
        // For group sizes 2, 0 and 3 the counts, stored one place up, sum to starts 0, 2, 2, 5:
        // group b occupies starts[b] up to starts[b + 1].
        constexpr int kShift = 64 - 12;
        std::vector<uint32_t> starts((size_t(1) << 12) + 1, 0);
        for (const auto& p : loading_)
            ++starts[(p.first >> kShift) + 1];
        for (size_t b = 1; b < starts.size(); ++b)
            starts[b] += starts[b - 1];
        // `grouped_` is kept between blocks and may be longer than this load, so entries from
        // `count` on are stale and must not be read.
        if (grouped_.size() < loading_.size()) grouped_.resize(loading_.capacity());
        // A copy, because scattering advances these cursors while `starts` is still needed as the
        // group bounds.
        std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
        for (const auto& p : loading_)
            grouped_[next[p.first >> kShift]++] = p;
        for (size_t b = 0; b + 1 < starts.size(); ++b)
            std::sort(grouped_.begin() + starts[b], grouped_.begin() + starts[b + 1]);
    }
    const size_t count = loading_.size();
    Block block;
    block.postings.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 || grouped_[i].first != grouped_[i - 1].first) {
            block.keys.push_back(grouped_[i].first);
            block.offsets.push_back(static_cast<uint32_t>(block.postings.size()));
        }
        block.postings.push_back(grouped_[i].second);
    }
    // The closing offset lets `forEachText` read offsets[k + 1] for the last key too.
    block.offsets.push_back(static_cast<uint32_t>(block.postings.size()));
    block.keys.shrink_to_fit();
    block.offsets.shrink_to_fit();
    blocks_.push_back(std::move(block));
    loading_.clear();
}

void TermIndex::seal() {
    if (loose_.empty()) return;
    Block block;
    block.keys.reserve(loose_.size());
    for (const auto& [key, list] : loose_)
        block.keys.push_back(key);
    std::sort(block.keys.begin(), block.keys.end());
    block.offsets.reserve(block.keys.size() + 1);
    block.postings.reserve(loosePostings_);
    for (const Key key : block.keys) {
        block.offsets.push_back(static_cast<uint32_t>(block.postings.size()));
        // The keys were just taken from `loose_`, so this lookup inserts nothing.
        const auto& list = loose_[key];
        block.postings.insert(block.postings.end(), list.begin(), list.end());
    }
    block.offsets.push_back(static_cast<uint32_t>(block.postings.size()));
    blocks_.push_back(std::move(block));
    loose_.clear();
    loose_.rehash(0);
    loosePostings_ = 0;
}

void TermIndex::remove(int64_t seq) {
    const auto it = bySeq_.find(seq);
    if (it == bySeq_.end()) return;
    // Its postings stay; the flag leaves it out of every search.
    texts_[it->second].removed = true;
    bySeq_.erase(it);
    ++removed_;
}

// The pointer goes into `texts_` and lasts until the next text is placed, which may move the
// vector.
TermIndex::Text* TermIndex::find(int64_t seq) {
    const auto it = bySeq_.find(seq);
    return it == bySeq_.end() ? nullptr : &texts_[it->second];
}

size_t TermIndex::bytes() const {
    size_t total = texts_.capacity() * sizeof(Text) + bySeq_.size() * 32;
    for (const Block& b : blocks_)
        total += b.keys.capacity() * sizeof(Key) + (b.offsets.capacity() + b.postings.capacity()) * sizeof(uint32_t);
    total += loose_.size() * 64 + loosePostings_ * sizeof(uint32_t);
    return total;
}

template <typename Visit>
void TermIndex::forEachText(Key key, Visit&& visit) const {
    // One key may occur in several blocks and in `loose_` as well. Removed texts are visited too,
    // so each visitor has to apply `takesPart`.
    for (const Block& b : blocks_) {
        const auto it = std::lower_bound(b.keys.begin(), b.keys.end(), key);
        if (it == b.keys.end() || *it != key) continue;
        const size_t k = static_cast<size_t>(it - b.keys.begin());
        for (uint32_t p = b.offsets[k]; p < b.offsets[k + 1]; ++p)
            visit(b.postings[p]);
    }
    if (const auto it = loose_.find(key); it != loose_.end())
        for (const uint32_t i : it->second)
            visit(i);
}

TermIndex::Weights TermIndex::weigh(const std::vector<std::string>& query, const std::vector<char>& takesPart,
                                    const std::vector<const std::vector<Key>*>& extra) const {
    const auto n = static_cast<double>(std::count(takesPart.begin(), takesPart.end(), 1) + extra.size());
    Weights w;
    w.terms.reserve(query.size());
    w.idf.reserve(query.size());
    for (const std::string& term : query) {
        const Key key = keyOf(term);
        double df = 0;
        // Adds the flag itself, so `takesPart` must hold exactly 0 or 1, as `select` writes it.
        forEachText(key, [&](uint32_t i) { df += takesPart[i]; });
        for (const auto* keys : extra)
            if (std::binary_search(keys->begin(), keys->end(), key)) df += 1;
        // As Scorer does, term by term in the query's order, so that the sums come out the same.
        const double idf = 1.0 + std::log((n + 1.0) / (df + 1.0));
        w.terms.push_back(key);
        w.idf.push_back(idf);
        w.total += idf;
    }
    return w;
}

std::vector<std::pair<double, uint32_t>> TermIndex::hits(const Weights& weights, const std::vector<char>& takesPart,
                                                         double threshold) const {
    std::vector<std::pair<double, uint32_t>> out;
    if (weights.total <= 0) return out;
    std::vector<double> found(texts_.size(), 0.0);
    std::vector<uint32_t> touched;
    for (size_t t = 0; t < weights.terms.size(); ++t) {
        const double idf = weights.idf[t];
        forEachText(weights.terms[t], [&](uint32_t i) {
            if (!takesPart[i]) return;
            // A zero sum therefore means "not seen yet", and each text enters `touched` once. The
            // result follows that order, not the score.
            if (found[i] == 0.0) touched.push_back(i); // every weight is at least 1
            found[i] += idf;
        });
    }
    for (const uint32_t i : touched) {
        // With weights 1.693 and 1, a text holding only the first term scores 1.693 / 2.693, about
        // 0.629.
        const double score = std::clamp(found[i] / weights.total, 0.0, 1.0);
        if (score > 0 && score >= threshold) out.emplace_back(score, i);
    }
    return out;
}

double TermIndex::score(const Weights& weights, const std::vector<Key>& sortedKeys) {
    if (weights.total <= 0) return 0;
    double found = 0;
    for (size_t t = 0; t < weights.terms.size(); ++t)
        if (std::binary_search(sortedKeys.begin(), sortedKeys.end(), weights.terms[t])) found += weights.idf[t];
    return std::clamp(found / weights.total, 0.0, 1.0);
}

} // namespace norv::server::mem
